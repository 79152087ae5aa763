// Every reader of the host's JSON documents refuses a document nested deeper than its
// parser allows, wherever the nesting sits, instead of recursing once per level.

#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "prax_grafana/host/query.hpp"
#include "prax_grafana/host/settings.hpp"

namespace prax::grafana {
namespace {

std::string nested_arrays(std::size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); }

TEST(NestingBoundTest, HostDocumentsNestedTooDeepAreRefusedWithTheReadersError) {
  const std::string too_deep = "invalid JSON: The JSON document was too deep (too many nested objects and arrays)";
  const struct {
    const char* reader;
    std::function<std::string(std::string_view)> read;
  } readers[] = {
      {"query",
       [](std::string_view json) {
         auto r = read_query(json);
         return r ? "<read>" : r.error().message();
       }},
      {"settings",
       [](std::string_view json) {
         auto r = read_settings(json);
         return r ? "<read>" : r.error().message();
       }},
      {"secrets",
       [](std::string_view json) {
         auto r = read_secrets_json(json);
         return r ? "<read>" : r.error().message();
       }},
  };
  const std::string deep = nested_arrays(100'000);
  for (const auto& reader : readers) {
    // Placed at the first bracket one level too deep.
    EXPECT_EQ(reader.read(deep), too_deep + " at line 1 column 1025") << reader.reader;
    // Under a key the reader skips, the bound holds just the same.
    EXPECT_EQ(reader.read(R"({"unknown":)" + deep + "}"), too_deep + " at line 1 column 1035") << reader.reader;
    // A small document (read by the thread's reused parser) is bound just the same.
    EXPECT_EQ(reader.read(nested_arrays(2'000)), too_deep + " at line 1 column 1025") << reader.reader;
    // Nesting the parser allows is skipped with its key.
    EXPECT_EQ(reader.read(R"({"unknown":)" + nested_arrays(1'000) + "}"), "<read>") << reader.reader;
  }
}

}  // namespace
}  // namespace prax::grafana
