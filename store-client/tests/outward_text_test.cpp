#include "store_client/outward_text.hpp"

#include <cstdint>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace store_client {
namespace {

TEST(OutwardTextTest, StatesNumberFindsOnlyTheWholeNumber) {
  struct Case {
    std::string_view text;
    std::uint64_t number;
    bool stated;
  };
  const std::vector<Case> cases = {
      {"at most 32 query targets are permitted", 32, true},
      {"at most 32 query targets are permitted", 3, false},
      {"at most 32 query targets are permitted", 2, false},
      {"at most 32 query targets are permitted", 33, false},
      {"at most 320 query targets", 32, false},
      {"at most 132 query targets", 32, false},
      {"record limit must be 1..=1000", 1000, true},
      {"record limit must be 1..=1000", 1, true},
      {"record limit must be 1..=1000", 100, false},
      {"32", 32, true},
      {"limit 0", 0, true},
      {"limit 10", 0, false},
      {"no number here", 7, false},
      {"", 0, false},
      {"18446744073709551615", 18'446'744'073'709'551'615ULL, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(states_number(c.text, c.number), c.stated) << '"' << c.text << "\" " << c.number;
  }
  static_assert(states_number("at most 32 query targets are permitted", 32));
  static_assert(!states_number("at most 320 query targets are permitted", 32));
}

}  // namespace
}  // namespace store_client
