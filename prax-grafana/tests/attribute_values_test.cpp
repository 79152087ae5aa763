/*
 * Pins how typed attribute values become plain JSON and how a collection of them becomes a list of
 * tags. The parameterized cases send JSON text through attribute_value_json, and the tag tests
 * show attribute_tags applying the same conversion to its entries. Results are compared as compact
 * text, which makes the JSON writer's own number and key forms part of the expectations; the last
 * test fixes those forms.
 */
#include "prax_grafana/resources/attribute_values.hpp"

#include <string>

#include <gtest/gtest.h>

namespace prax::grafana {
namespace {

using Json = nlohmann::json;

struct ValueCase {
  std::string typed;     // the typed attribute value, as JSON text
  std::string expected;  // the plain value, as compact JSON text
};

class AttributeValueJsonTest : public ::testing::TestWithParam<ValueCase> {};

TEST_P(AttributeValueJsonTest, ConvertsTypedValue) {
  const auto& [typed, expected] = GetParam();
  // Comparing dumps is stricter than comparing Json values: nlohmann's equality treats 2 and 2.0
  // as equal, while their texts differ.
  EXPECT_EQ(attribute_value_json(prax::sorvik::StoredJson(Json::parse(typed))).dump(), expected) << typed;
}

// The integer cases straddle 2^53. 9007199254740991 is 2^53 - 1 and stays a number, while
// 9007199254740992 becomes a string, and the negative side mirrors this. From 9223372036854775808,
// one past the int64 maximum, the parser stores an unsigned integer, and such values stay numbers.
INSTANTIATE_TEST_SUITE_P(
    Cases, AttributeValueJsonTest,
    ::testing::Values(
        // Integers beyond what a double holds exactly become digit strings.
        ValueCase{R"({"type":"integer","value":9007199254740991})", "9007199254740991"},
        ValueCase{R"({"type":"integer","value":9007199254740992})", R"("9007199254740992")"},
        ValueCase{R"({"type":"integer","value":-9007199254740991})", "-9007199254740991"},
        ValueCase{R"({"type":"integer","value":-9007199254740992})", R"("-9007199254740992")"},
        ValueCase{R"({"type":"integer","value":-9223372036854775808})", R"("-9223372036854775808")"},
        ValueCase{R"({"type":"integer","value":9223372036854775807})", R"("9223372036854775807")"},
        ValueCase{R"({"type":"integer","value":9223372036854775808})", "9223372036854775808"},
        ValueCase{R"({"type":"integer","value":18446744073709551615})", "18446744073709551615"},
        ValueCase{R"({"type":"integer","value":2.5})", "2.5"},
        ValueCase{R"({"type":"integer","value":"12"})", R"("12")"},
        // Maps and arrays always give their container, converting each entry.
        ValueCase{R"({"type":"map"})", "{}"}, ValueCase{R"({"type":"map","value":[1]})", "{}"},
        ValueCase{R"({"type":"array","value":"x"})", "[]"},
        ValueCase{R"({"type":"map","value":{"a":{"type":"integer","value":1},"b":7}})", R"({"a":1,"b":null})"},
        ValueCase{
            R"({"type":"array","value":[{"type":"string","value":"s"},{"type":"integer","value":9007199254740993},3]})",
            R"(["s","9007199254740993",null])"},
        ValueCase{R"({"type":"map","value":{"m":{"type":"map","value":{"x":{"value":true}}}}})", R"({"m":{"x":true}})"},
        // Every other kind, or none, passes the value through.
        ValueCase{R"({"value":5})", "5"}, ValueCase{R"({"type":"string"})", "null"},
        ValueCase{R"({"type":7,"value":[1,{"b":2,"a":1}]})", R"([1,{"a":1,"b":2}])"},
        ValueCase{R"({"type":"double","value":2.0})", "2.0"}, ValueCase{"{}", "null"}, ValueCase{"[1,2]", "null"},
        ValueCase{R"("text")", "null"}));

// The input names b before a, yet a comes first in the list. A missing type is reported as null
// instead of the key being left out.
TEST(AttributeTagsTest, ListsTagsInKeyOrderWithStoredType) {
  const prax::sorvik::StoredJson collection = Json::parse(R"({"b":{"type":"string","value":"x"},"a":{"value":true}})");
  EXPECT_EQ(Json(attribute_tags(collection)).dump(),
            R"([{"key":"a","type":null,"value":true},{"key":"b","type":"string","value":"x"}])");
}

// A type that is not a string, here [1], is copied unchanged. The entry "plain" is a bare 3 rather
// than an object, and it still gives a tag, with null for both type and value.
TEST(AttributeTagsTest, KeepsTypeAsStoredAndConvertsValue) {
  const prax::sorvik::StoredJson collection =
      Json::parse(R"({"n":{"type":"integer","value":9007199254740992},"odd":{"type":[1],"value":1},"plain":3})");
  EXPECT_EQ(Json(attribute_tags(collection)).dump(),
            R"([{"key":"n","type":"integer","value":"9007199254740992"},)"
            R"({"key":"odd","type":[1],"value":1},{"key":"plain","type":null,"value":null}])");
}

TEST(AttributeTagsTest, AbsentOrNonObjectCollectionGivesNoTags) {
  EXPECT_TRUE(attribute_tags(prax::sorvik::JsonView()).empty());
  for (const char* text : {"null", "[]", R"("a")", "{}", "1"}) {
    const prax::sorvik::StoredJson collection = Json::parse(text);
    EXPECT_TRUE(attribute_tags(collection).empty()) << text;
  }
}

// The JSON writer's float and key forms that the frames rely on.
TEST(JsonTextTest, FloatsKeepAPointOrExponentAndKeysAreByteOrdered) {
  EXPECT_EQ(Json(2.0).dump(), "2.0");
  EXPECT_EQ(Json(-0.0).dump(), "-0.0");
  EXPECT_EQ(Json(1.5).dump(), "1.5");
  EXPECT_EQ(Json(1e21).dump(), "1e+21");
  EXPECT_EQ(Json(0.1).dump(), "0.1");
  EXPECT_EQ(Json::parse(R"({"b":1,"B":2,"\u00e9":3,"a":4})").dump(), "{\"B\":2,\"a\":4,\"b\":1,\"\xc3\xa9\":3}");
}

}  // namespace
}  // namespace prax::grafana
