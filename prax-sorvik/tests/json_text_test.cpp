// The JSON text users see: nlohmann's dump() except for floats, which take the shortest
// form that reads back as the same number, laid out as dump() lays them out.

#include "prax_sorvik/json_text.hpp"

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "prax_sorvik/json_number_text.hpp"

namespace prax::sorvik {
namespace {

using Json = nlohmann::json;

TEST(JsonTextTest, FloatsTakeTheirShortestFormInDumpsLayout) {
  struct Case {
    double value;
    const char* text;
  };
  const Case cases[] = {
      {169328.9164401905, "169328.9164401905"},  // dump(): 169328.91644019051
      {1e23, "1e+23"},                           // dump(): 9.999999999999999e+22
      {2.0, "2.0"},
      {-2.5, "-2.5"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {0.1, "0.1"},
      {0.30000000000000004, "0.30000000000000004"},
      {0.0001, "0.0001"},
      {0.00012, "0.00012"},
      {1e-5, "1e-05"},
      {1.5e-5, "1.5e-05"},
      {123456789012345.0, "123456789012345.0"},
      {12345678901234.5, "12345678901234.5"},
      {1e15, "1e+15"},
      {1234567890123456.0, "1.234567890123456e+15"},
      {1e100, "1e+100"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {-std::numeric_limits<double>::min(), "-2.2250738585072014e-308"},
      {std::numeric_limits<double>::quiet_NaN(), "null"},
      {-std::numeric_limits<double>::infinity(), "null"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(compact_json_text(Json(c.value)), c.text) << c.text;
    EXPECT_EQ(compact_json_text(nlohmann::ordered_json(c.value)), c.text) << c.text;
  }
}

TEST(JsonTextTest, EverythingButFloatsIsDumpsOwnText) {
  const Json value = Json::parse(R"({"b":[1,-7,18446744073709551615,true,null,"1.0000000000000002e5"],)"
                                 R"("a":{"x":169328.9164401905,"y":[1e23,"e\"1.50\\"]},"c":"\u0001é"})");
  EXPECT_EQ(compact_json_text(value),
            "{\"a\":{\"x\":169328.9164401905,\"y\":[1e+23,\"e\\\"1.50\\\\\"]},"
            "\"b\":[1,-7,18446744073709551615,true,null,\"1.0000000000000002e5\"],\"c\":\"\\u0001é\"}");
  // Members keep the order of an ordered_json, and bytes that are not UTF-8 become U+FFFD.
  nlohmann::ordered_json ordered = nlohmann::ordered_json::object();
  ordered["z"] = 1e23;
  ordered["a"] = std::string("\xff");
  EXPECT_EQ(compact_json_text(ordered), "{\"z\":1e+23,\"a\":\"\xef\xbf\xbd\"}");
}

TEST(JsonTextTest, TokensThatAreNoFiniteDoubleStayAsWritten) {
  EXPECT_EQ(with_shortest_floats(R"([1e400,-1e400,1.50,7])"), R"([1e400,-1e400,1.5,7])");
  EXPECT_EQ(with_shortest_floats(""), "");
  EXPECT_EQ(with_shortest_floats(R"("unterminated 1.50)"), R"("unterminated 1.50)");
}

// A number carried as its own text is written as it stood, beside floats in their shortest
// form, in either kind of value.
TEST(JsonTextTest, NumbersHeldAsTextStayAsWrittenBesideShortestFloats) {
  Json value = Json::array({json_number_text<Json>("18446744073709551616"), 169328.9164401905,
                            json_number_text<Json>("-1e400"), Json::object({{"k", 1e23}})});
  EXPECT_EQ(compact_json_text(value), "[18446744073709551616,169328.9164401905,-1e400,{\"k\":1e+23}]");
  nlohmann::ordered_json ordered = nlohmann::ordered_json::object();
  ordered["z"] = json_number_text<nlohmann::ordered_json>("123456789012345678901234567890");
  ordered["a"] = 0.30000000000000004;
  EXPECT_EQ(compact_json_text(ordered), "{\"z\":123456789012345678901234567890,\"a\":0.30000000000000004}");
}

// Over many doubles of every magnitude: the text reads back as the same number, is never
// longer than dump()'s, and has dump()'s layout (sign, point and exponent in the same
// places) when it is as long. Of equally short digits std::to_chars takes those nearest
// the number, which dump()'s need not be (90310416804476.38, not ...37).
TEST(JsonTextTest, RandomDoublesReadBackWithNoMoreDigitsThanDump) {
  std::mt19937_64 random(1914);
  std::uniform_real_distribution<double> fraction(0.0, 1.0);
  int shorter = 0;
  for (int round = 0; round < 200'000; ++round) {
    // Any bit pattern (mostly exponent form), or a number around the fixed-notation range.
    const double value = round % 2 == 0 ? std::bit_cast<double>(random())
                                        : fraction(random) * std::pow(10.0, static_cast<int>(random() % 24) - 6);
    if (!std::isfinite(value)) continue;
    const std::string dumped = Json(value).dump();
    const std::string shortest = compact_json_text(Json(value));
    double read = 0;
    const auto parsed = std::from_chars(shortest.data(), shortest.data() + shortest.size(), read);
    ASSERT_EQ(parsed.ptr, shortest.data() + shortest.size()) << shortest;
    ASSERT_EQ(std::bit_cast<std::uint64_t>(read), std::bit_cast<std::uint64_t>(value)) << shortest;
    ASSERT_LE(shortest.size(), dumped.size()) << shortest << " / " << dumped;
    if (shortest.size() < dumped.size()) ++shorter;
    if (shortest.size() == dumped.size()) {
      for (std::size_t i = 0; i < shortest.size(); ++i) {
        const bool digit = shortest[i] >= '0' && shortest[i] <= '9';
        ASSERT_EQ(digit, dumped[i] >= '0' && dumped[i] <= '9') << shortest << " / " << dumped;
        if (!digit) {
          ASSERT_EQ(shortest[i], dumped[i]) << shortest << " / " << dumped;
        }
      }
    }
  }
  // dump() has a digit too many for a small share of doubles; the run must have met some.
  EXPECT_GT(shorter, 0);
}

}  // namespace
}  // namespace prax::sorvik
