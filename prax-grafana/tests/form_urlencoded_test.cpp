#include "prax_grafana/resources/form_urlencoded.hpp"

#include <gtest/gtest.h>

namespace prax::grafana {
namespace {

TEST(DecodeFormComponentTest, DecodesPlusAndPercentEscapes) {
  const struct {
    std::string_view encoded;
    std::string_view decoded;
  } cases[] = {
      {"", ""},
      {"cpu", "cpu"},
      {"a+b", "a b"},
      {"a%20b", "a b"},
      {"a%2Bb", "a+b"},  // an escaped plus stays a plus
      {"%2f%2F", "//"},  // both letter cases of hex digits
      {"%25", "%"},      // an escaped percent is not decoded twice
      {"%2525", "%25"},
      {"%C3%BC", "\xC3\xBC"},  // UTF-8 written as escapes
      {"\xC3\xBC", "\xC3\xBC"},
      {"%", "%"},  // malformed escapes stay as written
      {"%4", "%4"},
      {"%zz", "%zz"},
      {"%4g", "%4g"},
      {"100%", "100%"},
      {"%%41", "%A"},
      {"%00", std::string_view("\0", 1)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decode_form_component(c.encoded), c.decoded) << c.encoded;
  }
}

TEST(DecodeFormComponentTest, ReplacesBytesThatAreNotUtf8) {
  const std::string replacement = "\xEF\xBF\xBD";
  const struct {
    std::string_view encoded;
    std::string decoded;
  } cases[] = {
      {"%FF", std::string(replacement)},
      {"a%C3", "a" + std::string(replacement)},                             // cut short at the end
      {"%C3a", std::string(replacement) + "a"},                             // cut short mid-text
      {"%E2%82", std::string(replacement)},                                 // one unit for the prefix
      {"%C0%80", std::string(replacement) + std::string(replacement)},      // overlong NUL
      {"%ED%A0%80", std::string(replacement) + replacement + replacement},  // a surrogate
      {"%F4%90%80%80", std::string(replacement) + replacement + replacement + replacement},
      {"%F0%9F%98%80", "\xF0\x9F\x98\x80"},  // four-byte characters are kept
      {"%E2%82%AC", "\xE2\x82\xAC"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decode_form_component(c.encoded), c.decoded) << c.encoded;
  }
}

TEST(ParseFormUrlencodedTest, ReadsPairsIntoAMapSortedByName) {
  const FormParameters expected = {{"label", "host.name"}, {"metric", "cpu"}};
  EXPECT_EQ(parse_form_urlencoded("metric=cpu&label=host.name"), expected);
}

TEST(ParseFormUrlencodedTest, LastOccurrenceWins) {
  const FormParameters expected = {{"label", "service.name"}, {"metric", "cpu"}};
  EXPECT_EQ(parse_form_urlencoded("metric=cpu&label=host.name&label=service.name"), expected);
  // Names are compared after decoding.
  EXPECT_EQ(parse_form_urlencoded("a+b=1&a%20b=2"), (FormParameters{{"a b", "2"}}));
}

TEST(ParseFormUrlencodedTest, EdgeShapes) {
  const struct {
    std::string_view query;
    FormParameters expected;
  } cases[] = {
      {"", {}},
      {"&&&", {}},
      {"flag", {{"flag", ""}}},
      {"flag=", {{"flag", ""}}},
      {"=value", {{"", "value"}}},
      {"a=1=2", {{"a", "1=2"}}},  // split at the first "=" only
      {"a=x+y&&b=%3D", {{"a", "x y"}, {"b", "="}}},
      {"metric=a%26b", {{"metric", "a&b"}}},  // an escaped "&" does not split
      {"x=1&metric=a+b", {{"metric", "a b"}, {"x", "1"}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_form_urlencoded(c.query), c.expected) << c.query;
  }
}

}  // namespace
}  // namespace prax::grafana
