/*
 * Builds one complete span record as JSON and checks how decoding treats it as an object and as a
 * bare array of values. Most tests start from that sample, change it as a JSON tree or as raw
 * text, then compare the decoded fields or the exact refusal. Both forms must accept and refuse
 * the same field values. Refusal texts end in a line and column, which some tests compute from the
 * payload and the field-value table strips off. The last test covers reading a service name out of
 * a resource value.
 */
#include "prax_sorvik/stored_span.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "json_position_support.hpp"

namespace prax::sorvik {
namespace {

using nlohmann::json;

// Insertion order matters: the array form is made from these values by position, so a new field
// must go in at its place in the table. The three dropped counts differ (1, 2, 3), so swapped
// fields would show. The times agree with each other: the nanosecond end minus start is 250000001,
// the stated duration. The extra brace level in events makes an array holding one object; without
// it the pairs would become a plain object.
nlohmann::ordered_json sample_span() {
  return nlohmann::ordered_json{
      {"schema_version", 1},
      {"signal", "span"},
      {"collector_id", "collector-b"},
      {"trace_id", "0af7651916cd43dd8448eb211c80319c"},
      {"span_id", "b7ad6b7169203331"},
      {"parent_span_id", "00f067aa0ba902b7"},
      {"trace_state", "vendor=1"},
      {"name", "GET /orders"},
      {"kind", "server"},
      {"start_ms", 1700000000000},
      {"end_ms", 1700000000250},
      {"start_ns", "1700000000000000001"},
      {"end_ns", "1700000000250000002"},
      {"duration_ns", 250000001},
      {"status", {{"code", "error"}, {"message", "timeout"}}},
      {"resource", {{"attributes", {{"service.name", {{"type", "string"}, {"value", "orders"}}}}}}},
      {"scope", {{"name", "http"}, {"version", "0.9"}}},
      {"attributes", {{"http.status_code", {{"type", "int"}, {"value", 504}}}}},
      {"events", {{{"name", "retry"}, {"timestamp_ns", "1700000000100000000"}, {"attributes", json::object()}}}},
      {"links", {{{"trace_id", "11"}, {"span_id", "22"}}, "not an object"}},
      {"flags", 256},
      {"dropped_attributes_count", 1},
      {"dropped_events_count", 2},
      {"dropped_links_count", 3},
  };
}

// Drops the keys and keeps the values in insertion order, which is why the parameter is
// ordered_json: a plain json object would iterate its keys sorted and put values in the wrong
// slots.
std::string as_array(const nlohmann::ordered_json& object) {
  nlohmann::ordered_json array = nlohmann::ordered_json::array();
  for (const auto& [key, value] : object.items()) array.push_back(value);
  return array.dump();
}

// A decoded result gives a marker text instead of an error, so comparing it with an expected
// refusal fails readably rather than reading an error that is not there.
std::string error_of(const Result<StoredSpan>& result) { return result ? "<decoded>" : result.error().message(); }

// The reader's text of a refusal without its position, which must be there.
std::string message_of(const Result<StoredSpan>& result) {
  if (result) return "<decoded>";
  const PlacedMessage placed = split_position(result.error().message());
  // A non-fatal check, since gtest's fatal assertions cannot be used in a function that returns a
  // value; the message is still returned and compared.
  EXPECT_GT(placed.line, 0u) << result.error().message();
  return placed.message;
}

TEST(StoredSpanTest, DecodesEveryFieldOfTheObjectForm) {
  const Result<StoredSpan> span = decode_stored_span(sample_span().dump());
  ASSERT_TRUE(span) << span.error().message();
  EXPECT_EQ(span->schema_version, 1u);
  EXPECT_EQ(span->signal, "span");
  EXPECT_EQ(span->collector_id, "collector-b");
  EXPECT_EQ(span->trace_id, "0af7651916cd43dd8448eb211c80319c");
  EXPECT_EQ(span->span_id, "b7ad6b7169203331");
  EXPECT_EQ(span->parent_span_id, "00f067aa0ba902b7");
  EXPECT_EQ(span->trace_state, "vendor=1");
  EXPECT_EQ(span->name, "GET /orders");
  EXPECT_EQ(span->kind, "server");
  EXPECT_EQ(span->start_ms, 1700000000000);
  EXPECT_EQ(span->end_ms, 1700000000250);
  EXPECT_EQ(span->start_ns, "1700000000000000001");
  EXPECT_EQ(span->end_ns, "1700000000250000002");
  EXPECT_EQ(span->duration_ns, 250000001u);
  EXPECT_EQ(span->status, json({{"code", "error"}, {"message", "timeout"}}));
  EXPECT_EQ(span_service_name(span->resource), "orders");
  EXPECT_EQ(span->scope.to_json()["version"], "0.9");
  EXPECT_EQ(span->attributes.to_json()["http.status_code"]["value"], 504);
  // Fatal, because the next line indexes the first element.
  ASSERT_EQ(span->events.size(), 1u);
  EXPECT_EQ(span->events[0].to_json()["name"], "retry");
  ASSERT_EQ(span->links.size(), 2u);
  EXPECT_EQ(span->links[0].to_json()["span_id"], "22");
  // Elements of a sequence field may be any JSON value, so a bare string is kept as it came.
  EXPECT_EQ(span->links[1].to_json(), "not an object");
  EXPECT_EQ(span->flags, 256u);
  EXPECT_EQ(span->dropped_attributes_count, 1u);
  EXPECT_EQ(span->dropped_events_count, 2u);
  EXPECT_EQ(span->dropped_links_count, 3u);
}

TEST(StoredSpanTest, ArrayFormOf24ValuesDecodesAnd23IsTooShort) {
  const Result<StoredSpan> from_array = decode_stored_record<StoredSpan>(as_array(sample_span()));
  ASSERT_TRUE(from_array) << from_array.error().message();
  EXPECT_EQ(*from_array, *decode_stored_span(sample_span().dump()));

  auto fields = json::parse(as_array(sample_span()));
  // Removes the last value, leaving 23. The refusal is placed at the closing bracket, the last
  // byte, so its column counted from 1 equals the text's length.
  fields.erase(fields.size() - 1);
  EXPECT_EQ(error_of(decode_stored_span(fields.dump())),
            "invalid length 23, expected struct StoredSpan with 24 elements at line 1 column " +
                std::to_string(fields.dump().size()));
}

TEST(StoredSpanTest, FieldFormsAndRanges) {
  struct Case {
    const char* key;
    const char* value;
    const char* error;  // nullptr: accepted
  };
  // Ranges are probed at their edges: 18446744073709551615 is the largest u64, and 4294967296 is
  // one past the largest u32. Null is refused for a string or sequence field but accepted where
  // the field holds any JSON value.
  const std::vector<Case> cases = {
      {"parent_span_id", "null", "invalid type: null, expected a string"},
      {"parent_span_id", "\"\"", nullptr},
      {"duration_ns", "18446744073709551615", nullptr},
      {"duration_ns", "-1", "invalid value: integer `-1`, expected u64"},
      {"duration_ns", "2.5", "invalid type: floating point `2.5`, expected u64"},
      {"start_ms", "1.5", "invalid type: floating point `1.5`, expected i64"},
      {"end_ms", "-5", nullptr},
      {"dropped_links_count", "4294967296", "invalid value: integer `4294967296`, expected u32"},
      {"events", "{}", "invalid type: map, expected a sequence"},
      {"events", "null", "invalid type: null, expected a sequence"},
      {"links", "[]", nullptr},
      {"attributes", "null", nullptr},
      {"attributes", "\"text\"", nullptr},
      {"status", "[]", nullptr},
  };
  for (const Case& c : cases) {
    auto span = sample_span();
    // Assigning to an existing key keeps its position, so the array form built from this span is
    // still in table order.
    span[c.key] = nlohmann::ordered_json::parse(c.value);
    const Result<StoredSpan> object_form = decode_stored_span(span.dump());
    const Result<StoredSpan> array_form = decode_stored_span(as_array(span));
    if (c.error == nullptr) {
      EXPECT_TRUE(object_form) << c.key << "=" << c.value << ": " << error_of(object_form);
      EXPECT_TRUE(array_form) << c.key << "=" << c.value << ": " << error_of(array_form);
    } else {
      // The same value sits at different columns in the two forms, so only the text without its
      // position can be compared with one expected string.
      EXPECT_EQ(message_of(object_form), c.error) << c.key << "=" << c.value;
      EXPECT_EQ(message_of(array_form), c.error) << c.key << "=" << c.value;
    }
  }
}

TEST(StoredSpanTest, DuplicateAndMissingFields) {
  std::string payload = sample_span().dump();
  // Edited as text because a JSON tree cannot hold the same key twice. Offset 1 is just after the
  // opening brace, so the inserted key comes first and the sample's own key is the repeat.
  payload.insert(1, R"("kind":"server",)");
  // Searching from offset 2 skips the inserted key, whose quote is at offset 1. Offsets count from
  // 0 and columns from 1, hence the added one below.
  const std::size_t second = payload.find("\"kind\"", 2);
  EXPECT_EQ(error_of(decode_stored_span(payload)),
            "duplicate field `kind` at line 1 column " + std::to_string(second + 1));
  auto span = sample_span();
  span.erase("dropped_links_count");
  // Two fields are now missing, and the one earlier in the table is named, although it was erased
  // last.
  span.erase("links");
  EXPECT_EQ(error_of(decode_stored_span(span.dump())),
            "missing field `links` at line 1 column " + std::to_string(span.dump().size()));
  EXPECT_EQ(error_of(decode_stored_span("true")),
            "invalid type: boolean `true`, expected struct StoredSpan at line 1 column 1");
}

TEST(StoredSpanTest, TrailingRecordIsRefused) {
  const std::string payload = sample_span().dump();
  // Trailing white space is accepted, but a second record after the newline is not, so a payload
  // holds exactly one record.
  EXPECT_TRUE(decode_stored_span(payload + "\n"));
  EXPECT_FALSE(decode_stored_span(payload + "\n" + payload));
}

TEST(SpanServiceNameTest, ReadsOnlyAStringAtTheServiceNamePath) {
  // Every step of the path must be an object and the final value a string; anything else gives an
  // empty name. A service name that is present but empty therefore reads the same as none.
  const std::vector<std::pair<const char*, std::string>> cases = {
      {R"({"attributes":{"service.name":{"type":"string","value":"checkout"}}})", "checkout"},
      {R"({"attributes":{"service.name":{"type":"string","value":""}}})", ""},
      {R"({"attributes":{"service.name":{"type":"int","value":7}}})", ""},
      {R"({"attributes":{"service.name":"checkout"}})", ""},
      {R"({"attributes":{"host.name":{"value":"web-1"}}})", ""},
      {R"({"attributes":[{"service.name":{"value":"x"}}]})", ""},
      {R"({"other":{"service.name":{"value":"x"}}})", ""},
      {R"("checkout")", ""},
      {R"(null)", ""},
      {R"([])", ""},
  };
  for (const auto& [resource, name] : cases)
    EXPECT_EQ(span_service_name(StoredJson(json::parse(resource))), name) << resource;
}

}  // namespace
}  // namespace prax::sorvik
