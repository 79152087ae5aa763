#include "prax_sorvik/stored_log.hpp"

#include <memory>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "json_position_support.hpp"
#include "prax_sorvik/json_number_text.hpp"
#include "prax_sorvik/json_text.hpp"

namespace prax::sorvik {
namespace {

using nlohmann::json;

// A log record with every field set to a distinct value. ordered_json keeps the keys in
// table order so the array form can be derived from it.
nlohmann::ordered_json sample_log() {
  return nlohmann::ordered_json{
      {"schema_version", 3},
      {"signal", "log"},
      {"record_id", "rec-0001"},
      {"collector_id", "collector-a"},
      {"timestamp_ms", 1700000000123},
      {"timestamp_ns", "1700000000123456789"},
      {"observed_timestamp_ns", "1700000000200000000"},
      {"severity_number", 17},
      {"severity_text", "ERROR"},
      {"body_text", "disk full on /var"},
      {"body", {{"message", "disk full"}, {"path", "/var"}}},
      {"trace_id", "0af7651916cd43dd8448eb211c80319c"},
      {"span_id", "b7ad6b7169203331"},
      {"flags", 1},
      {"resource", {{"attributes", {{"host.name", {{"type", "string"}, {"value", "web-1"}}}}}}},
      {"scope", {{"name", "app.logger"}, {"version", "1.2.0"}}},
      {"attributes", {{"retry", {{"type", "int"}, {"value", 3}}}}},
      {"dropped_attributes_count", 2},
      {"event_name", "disk.full"},
  };
}

// Once the keys are gone, only position says which value belongs to which field. A plain json
// object would iterate its keys sorted, so the "attributes" value would land in the first slot,
// where schema_version is expected.
std::string as_array(const nlohmann::ordered_json& object) {
  nlohmann::ordered_json array = nlohmann::ordered_json::array();
  for (const auto& [key, value] : object.items()) array.push_back(value);
  return array.dump();
}

// Success yields a marker text, so an input that is wrongly accepted shows up as a mismatch in
// EXPECT_EQ instead of a call to error() on a result that holds none.
std::string error_of(const Result<StoredLog>& result) { return result ? "<decoded>" : result.error().message(); }

// The reader's text of a refusal without its position, which must be there.
std::string message_of(const Result<StoredLog>& result) {
  if (result) return "<decoded>";
  const PlacedMessage placed = split_position(result.error().message());
  EXPECT_GT(placed.line, 0u) << result.error().message();
  return placed.message;
}

TEST(StoredLogTest, DecodesEveryFieldOfTheObjectForm) {
  const Result<StoredLog> log = decode_stored_log(sample_log().dump());
  ASSERT_TRUE(log) << log.error().message();
  EXPECT_EQ(log->schema_version, 3u);
  EXPECT_EQ(log->signal, "log");
  EXPECT_EQ(log->record_id, "rec-0001");
  EXPECT_EQ(log->collector_id, "collector-a");
  EXPECT_EQ(log->timestamp_ms, 1700000000123);
  EXPECT_EQ(log->timestamp_ns, "1700000000123456789");
  EXPECT_EQ(log->observed_timestamp_ns, "1700000000200000000");
  EXPECT_EQ(log->severity_number, 17);
  EXPECT_EQ(log->severity_text, "ERROR");
  EXPECT_EQ(log->body_text, "disk full on /var");
  EXPECT_EQ(log->body, json({{"message", "disk full"}, {"path", "/var"}}));
  EXPECT_EQ(log->trace_id, "0af7651916cd43dd8448eb211c80319c");
  EXPECT_EQ(log->span_id, "b7ad6b7169203331");
  EXPECT_EQ(log->flags, 1u);
  // The sample is an ordered_json, so its text is parsed again to get a plain json to compare
  // with; key order no longer matters after that.
  EXPECT_EQ(log->resource, json::parse(sample_log()["resource"].dump()));
  EXPECT_EQ(log->scope, json({{"name", "app.logger"}, {"version", "1.2.0"}}));
  EXPECT_EQ(log->attributes.to_json()["retry"]["value"], 3);
  EXPECT_EQ(log->dropped_attributes_count, 2u);
  EXPECT_EQ(log->event_name, "disk.full");
  // Non-negative whole numbers inside JSON values read as unsigned, as nlohmann's reader does.
  EXPECT_TRUE(log->attributes.to_json()["retry"]["value"].is_number_unsigned());
}

TEST(StoredLogTest, ArrayFormInTableOrderDecodesToTheSameRecord) {
  const Result<StoredLog> from_object = decode_stored_log(sample_log().dump());
  // The array goes through the decode_stored_record template here, while the length and range
  // tests pass arrays to decode_stored_log, so both entry points see this form.
  const Result<StoredLog> from_array = decode_stored_record<StoredLog>(as_array(sample_log()));
  ASSERT_TRUE(from_object);
  ASSERT_TRUE(from_array) << from_array.error().message();
  EXPECT_EQ(*from_array, *from_object);
}

TEST(StoredLogTest, ArrayFormNeedsExactlyNineteenElements) {
  auto fields = json::parse(as_array(sample_log()));
  fields.erase(fields.size() - 1);
  // Placed at the closing bracket.
  EXPECT_EQ(error_of(decode_stored_log(fields.dump())),
            "invalid length 18, expected struct StoredLog with 19 elements at line 1 column " +
                std::to_string(fields.dump().size()));
  EXPECT_EQ(error_of(decode_stored_log("[]")),
            "invalid length 0, expected struct StoredLog with 19 elements at line 1 column 2");
  auto longer = json::parse(as_array(sample_log()));
  longer.push_back("extra");
  EXPECT_FALSE(decode_stored_log(longer.dump()));
}

TEST(StoredLogTest, UnknownMembersAreSkipped) {
  auto log = sample_log();
  // The value nests arrays, an object, literals and a string, so skipping it means consuming it up
  // to its matching bracket before the record's closing brace can be read.
  log["extra"] = json::parse(R"([1, [2, {"deep": [null, true]}], "x"])");
  const Result<StoredLog> decoded = decode_stored_log(log.dump());
  ASSERT_TRUE(decoded) << decoded.error().message();
  EXPECT_EQ(*decoded, *decode_stored_log(sample_log().dump()));
}

TEST(StoredLogTest, RepeatedFieldIsRefusedEvenWithTheSameValue) {
  std::string payload = sample_log().dump();
  payload.insert(1, R"("trace_id":"0af7651916cd43dd8448eb211c80319c",)");
  // Placed at the second key, the one refused.
  const std::size_t second = payload.find("\"trace_id\"", 2);
  EXPECT_EQ(error_of(decode_stored_log(payload)),
            "duplicate field `trace_id` at line 1 column " + std::to_string(second + 1));
}

TEST(StoredLogTest, FirstMissingFieldInTableOrderIsNamed) {
  auto log = sample_log();
  log.erase("event_name");
  // Placed at the closing brace.
  EXPECT_EQ(error_of(decode_stored_log(log.dump())),
            "missing field `event_name` at line 1 column " + std::to_string(log.dump().size()));
  log.erase("dropped_attributes_count");
  EXPECT_EQ(error_of(decode_stored_log(log.dump())),
            "missing field `dropped_attributes_count` at line 1 column " + std::to_string(log.dump().size()));
  EXPECT_EQ(error_of(decode_stored_log("{}")), "missing field `schema_version` at line 1 column 2");
}

// The key must name a field the sample already has. A new key would be appended as a twentieth
// element, and the array form would then fail on its length.
struct FieldValueCase {
  const char* key;
  const char* value;  // JSON text
  const char* error;  // nullptr: accepted
};

TEST(StoredLogTest, FieldFormsAndRanges) {
  const std::vector<FieldValueCase> cases = {
      {"severity_number", "-1", nullptr},
      {"severity_number", "-2147483648", nullptr},
      {"severity_number", "2147483647", nullptr},
      {"severity_number", "2147483648", "invalid value: integer `2147483648`, expected i32"},
      {"severity_number", "-2147483649", "invalid value: integer `-2147483649`, expected i32"},
      {"flags", "4294967295", nullptr},
      {"flags", "0", nullptr},
      {"flags", "-1", "invalid value: integer `-1`, expected u32"},
      {"flags", "4294967296", "invalid value: integer `4294967296`, expected u32"},
      {"flags", "18446744073709551615", "invalid value: integer `18446744073709551615`, expected u32"},
      {"schema_version", "\"3\"", "invalid type: string \"3\", expected u32"},
      {"timestamp_ms", "9223372036854775807", nullptr},
      {"timestamp_ms", "-9223372036854775808", nullptr},
      {"timestamp_ms", "9223372036854775808", "invalid value: integer `9223372036854775808`, expected i64"},
      {"timestamp_ms", "1.5", "invalid type: floating point `1.5`, expected i64"},
      {"timestamp_ms", "1.0", "invalid type: floating point `1.0`, expected i64"},
      {"timestamp_ms", "1e3", "invalid type: floating point `1000.0`, expected i64"},
      {"timestamp_ms", "true", "invalid type: boolean `true`, expected i64"},
      {"signal", "null", "invalid type: null, expected a string"},
      {"signal", "\"\"", nullptr},
      {"body_text", "7", "invalid type: integer `7`, expected a string"},
      {"trace_id", "[]", "invalid type: sequence, expected a string"},
      {"event_name", "{}", "invalid type: map, expected a string"},
      {"body", "null", nullptr},
      {"attributes", "null", nullptr},
      {"attributes", "\"plain\"", nullptr},
      {"resource", "-12.5", nullptr},
      {"scope", "[1,2]", nullptr},
  };
  for (const FieldValueCase& c : cases) {
    auto log = sample_log();
    log[c.key] = nlohmann::ordered_json::parse(c.value);
    const Result<StoredLog> object_form = decode_stored_log(log.dump());
    const Result<StoredLog> array_form = decode_stored_log(as_array(log));
    if (c.error == nullptr) {
      EXPECT_TRUE(object_form) << c.key << "=" << c.value << ": " << error_of(object_form);
      EXPECT_TRUE(array_form) << c.key << "=" << c.value << ": " << error_of(array_form);
    } else {
      EXPECT_EQ(message_of(object_form), c.error) << c.key << "=" << c.value;
      EXPECT_EQ(message_of(array_form), c.error) << c.key << "=" << c.value;
    }
  }
}

TEST(StoredLogTest, JsonValueFieldsKeepTheDocumentWithLastRepeatedKey) {
  std::string payload = sample_log().dump();
  const std::string body = R"("body":{"b":[1,-2,2.5,"s",null,false],"a":1,"a":{"z":true}},)";
  // The closing quote in the search text keeps it from matching "body_text". The erased length is
  // the dumped value plus 8: seven characters for the quoted key with its colon and one for the
  // comma that follows the value.
  payload.erase(payload.find("\"body\":"), sample_log()["body"].dump().size() + 8);
  payload.insert(1, body);
  const Result<StoredLog> log = decode_stored_log(payload);
  ASSERT_TRUE(log) << log.error().message();
  // Keys come back sorted and "a" holds its second value. A repeated key is thus accepted inside a
  // JSON value, although a repeated field of the record is refused.
  EXPECT_EQ(log->body.to_json().dump(), R"({"a":{"z":true},"b":[1,-2,2.5,"s",null,false]})");
  EXPECT_TRUE(log->body.to_json()["b"][1].is_number_integer());
}

// A JSON field holds what a nlohmann tree read from the same text holds: every kind, keys
// in byte order, a repeated key's last value, nesting, escapes and empty containers.
TEST(StoredLogTest, JsonValueFieldsHoldWhatAJsonReaderReads) {
  const char* const cases[] = {
      "null",
      "true",
      "false",
      "0",
      "-1",
      "18446744073709551615",
      "-9223372036854775808",
      "9223372036854775808",
      "1.5",
      "-0.0",
      "1e300",
      "5e-324",
      R"("")",
      R"("\u00e9\ud83d\ude00 \" \\ \n \u0000")",
      "[]",
      "{}",
      R"([[],{},[[1]],{"a":[]}])",
      R"({"b":1,"a":2,"c":{"z":1,"y":[3,{"k":null}]}})",
      R"({"a":1,"a":2,"b":{"x":1,"x":{"y":true}},"a":3})",
      R"({"\u00e9":1,"e":2,"":3,"E":4,"\u0000":5})",
      R"({"type":"map","value":{"k":{"type":"integer","value":9007199254740993}}})",
      // Out of order only after an ordered, nested part has been written.
      R"({"a":{"b":{"c":[1,2,{"d":"e","f":{}}]}},"b":[{"x":1,"y":[]}],"a0":true,"c":{"b":1,"a":2}})",
      R"({"k1":1,"k2":2,"k3":{"z":0,"a":[{"q":1,"p":2}]},"k3":"last","k0":null})",
  };
  for (const char* text : cases) {
    std::string payload = sample_log().dump();
    payload.erase(payload.find("\"body\":"), sample_log()["body"].dump().size() + 8);
    payload.insert(1, std::string("\"body\":") + text + ",");
    const Result<StoredLog> log = decode_stored_log(payload);
    ASSERT_TRUE(log) << text << ": " << log.error().message();
    const json expected = json::parse(text);
    EXPECT_EQ(log->body.to_json().dump(), expected.dump()) << text;
    EXPECT_EQ(log->body.to_json().type(), expected.type()) << text;
    EXPECT_EQ(log->body, StoredJson(expected)) << text;
  }
}

// Values far larger than the writer's reused room read back whole, as do the values
// written after them.
TEST(StoredLogTest, LargeJsonValuesHoldWhatAJsonReaderReads) {
  json large = json::object();
  for (int i = 0; i < 6000; ++i)
    large[fmt::format("key.{:05}", (i * 7919) % 6000)] = {{"type", "integer"}, {"value", i}};
  auto log = sample_log();
  log["attributes"] = large;
  const Result<StoredLog> decoded = decode_stored_log(log.dump());
  ASSERT_TRUE(decoded) << decoded.error().message();
  EXPECT_EQ(decoded->attributes.to_json(), large);
  EXPECT_EQ(decoded->resource.to_json(), sample_log()["resource"]);
  const Result<StoredLog> next = decode_stored_log(sample_log().dump());
  ASSERT_TRUE(next);
  EXPECT_EQ(next->attributes.to_json(), sample_log()["attributes"]);
}

TEST(StoredLogTest, RootMustBeAnObjectOrArray) {
  EXPECT_EQ(error_of(decode_stored_log("5")),
            "invalid type: integer `5`, expected struct StoredLog at line 1 column 1");
  EXPECT_EQ(error_of(decode_stored_log("\"log\"")),
            "invalid type: string \"log\", expected struct StoredLog at line 1 column 1");
  EXPECT_EQ(error_of(decode_stored_log("\n null")), "invalid type: null, expected struct StoredLog at line 2 column 2");
  EXPECT_FALSE(decode_stored_log(""));
  EXPECT_FALSE(decode_stored_log("   \n"));
}

TEST(StoredLogTest, OnlyWhiteSpaceMaySurroundTheRecord) {
  const std::string payload = sample_log().dump();
  EXPECT_TRUE(decode_stored_log(" \t\r\n" + payload + " \n\t\r "));
  // One call decodes one record; a second one directly after it counts as trailing text.
  EXPECT_FALSE(decode_stored_log(payload + payload));
  EXPECT_FALSE(decode_stored_log(payload + " x"));
  EXPECT_FALSE(decode_stored_log(payload + ","));
}

TEST(StoredLogTest, NestingIsLimitedTo127LevelsCountingTheRecord) {
  const auto with_extra_depth = [](int levels) {
    auto log = sample_log();
    std::string payload = log.dump();
    // The brackets go into an unknown member, so the limit is shown to hold for skipped values
    // too.
    payload.insert(1, "\"extra\":" + std::string(levels, '[') + std::string(levels, ']') + ",");
    return payload;
  };
  // The record itself is one level: 126 arrays inside it make 127, which is accepted, and 127
  // arrays make 128, which is refused.
  EXPECT_TRUE(decode_stored_log(with_extra_depth(126)));
  EXPECT_FALSE(decode_stored_log(with_extra_depth(127)));
  EXPECT_FALSE(decode_stored_log(with_extra_depth(100000)));
}

// The edge itself, in a skipped member and in a JSON value field, with an empty innermost
// container and with one that holds a value: 127 levels pass, 128 are refused at the
// bracket that opens the 128th.
TEST(StoredLogTest, ExactlyOneHundredTwentySevenLevelsPassWhateverTheInnermostHolds) {
  const auto nested = [](std::size_t levels, std::string_view innermost) {
    return std::string(levels, '[') + std::string(innermost) + std::string(levels, ']');
  };
  const std::string too_deep = "The JSON document was too deep (too many nested objects and arrays)";
  for (const std::string_view innermost : {"", "1", "{\"k\":null}"}) {
    // The record is level 1 and the object form of an innermost {"k":null} adds one more.
    const std::size_t arrays = innermost.starts_with("{") ? 125 : 126;
    for (const std::string_view key : {"extra", "body"}) {
      auto log = sample_log();
      log.erase(std::string(key));
      std::string payload = log.dump();
      const std::string member = "\"" + std::string(key) + "\":";
      const std::string at_edge = std::string(payload).insert(1, member + nested(arrays, innermost) + ",");
      const Result<StoredLog> decoded = decode_stored_log(at_edge);
      EXPECT_TRUE(decoded) << key << " " << innermost << ": " << error_of(decoded);

      const std::string beyond = std::string(payload).insert(1, member + nested(arrays + 1, innermost) + ",");
      const std::size_t opening = 1 + member.size() + 126;  // the record and 126 containers before it
      EXPECT_EQ(error_of(decode_stored_log(beyond)), too_deep + " at line 1 column " + std::to_string(opening + 1))
          << key << " " << innermost;
    }
  }
}

// Whole numbers outside [-2^63, 2^64) and numbers beyond the double range are JSON like
// any other: JSON value fields hold them as written and a skipped member may carry them.
TEST(StoredLogTest, NumbersBeyondTheReadersTypesAreHeldAsWritten) {
  const char* const numbers[] = {"18446744073709551616", "-9223372036854775809", "123456789012345678901234567890",
                                 "1e400", "-2.5E+309"};
  for (const char* number : numbers) {
    auto log = sample_log();
    log.erase("body");
    std::string payload = log.dump();
    payload.insert(1, fmt::format(R"("body":{0},"skipped":[{0},{{"n":{0}}}],"attributes_extra":{0},)", number));
    const Result<StoredLog> decoded = decode_stored_log(payload);
    ASSERT_TRUE(decoded) << number << ": " << error_of(decoded);
    EXPECT_EQ(decoded->body.view().kind(), JsonKind::number_text) << number;
    EXPECT_EQ(decoded->body.view().number_text(), number);
    EXPECT_EQ(compact_json_text(decoded->body.to_json()), number);
    // The rest of the record reads as without the numbers.
    auto plain = *decode_stored_log(sample_log().dump());
    plain.body = decoded->body;
    EXPECT_EQ(*decoded, plain) << number;

    // Inside a nested value, next to numbers the reader holds itself.
    auto nested = sample_log();
    nested.erase("attributes");
    std::string with_attributes = nested.dump();
    with_attributes.insert(
        1, fmt::format(R"("attributes":{{"b":{{"type":"integer","value":{0}}},"a":[1.5,{0},-3,{0}]}},)", number));
    const Result<StoredLog> in_attributes = decode_stored_log(with_attributes);
    ASSERT_TRUE(in_attributes) << number << ": " << error_of(in_attributes);
    EXPECT_EQ(compact_json_text(in_attributes->attributes.to_json()),
              fmt::format(R"({{"a":[1.5,{0},-3,{0}],"b":{{"type":"integer","value":{0}}}}})", number));
    EXPECT_EQ(in_attributes->attributes.view().member("b").member("value").number_text(), number);
  }
}

TEST(StoredLogTest, TypedIntegerFieldsRefuseNumbersBeyondTheirRange) {
  const std::vector<FieldValueCase> cases = {
      {"timestamp_ms", "18446744073709551616", "invalid value: integer `18446744073709551616`, expected i64"},
      {"timestamp_ms", "-9223372036854775809", "invalid value: integer `-9223372036854775809`, expected i64"},
      {"flags", "100000000000000000000000", "invalid value: integer `100000000000000000000000`, expected u32"},
      {"schema_version", "-18446744073709551616", "invalid value: integer `-18446744073709551616`, expected u32"},
      {"severity_number", "1e400", "invalid type: floating point `1e400`, expected i32"},
      {"dropped_attributes_count", "-1E999", "invalid type: floating point `-1E999`, expected u32"},
  };
  for (const FieldValueCase& c : cases) {
    auto log = sample_log();
    log.erase(c.key);
    std::string payload = log.dump();
    const std::string member = fmt::format(R"("{}":)", c.key);
    payload.insert(1, member + c.value + ",");
    // Placed at the refused value.
    EXPECT_EQ(error_of(decode_stored_log(payload)),
              std::string(c.error) + " at line 1 column " + std::to_string(1 + member.size() + 1))
        << c.key << "=" << c.value;
  }
}

// Every refusal names the line and column (both from 1) of the part of the document it
// is about; columns count bytes within the line.
TEST(StoredLogTest, RefusalsNameTheirPosition) {
  const std::string record = sample_log().dump();
  const std::string tail = record.substr(1);  // the members and the closing brace
  const struct {
    std::string payload;
    std::string error;
  } cases[] = {
      // Syntax: the byte where the document stops being JSON, keeping the reader's text.
      {"{\n  \"schema_version\": 1,\n  \"signal\" \"log\"\n}",
       "The JSON document has an improper structure: missing or superfluous commas, braces, missing keys, etc. "
       "at line 3 column 12"},
      {"{\"a\":\n [1, 2,\n\ttru]}", "Problem while parsing an atom starting with the letter 't' at line 3 column 2"},
      {"{\"a\":\"\\x\"}", "Problem while parsing a string at line 1 column 8"},
      {"{\"a\":01}", "Problem while parsing a number at line 1 column 7"},
      {"{\"a\":\n\"open", "A string is opened, but never closed. at line 2 column 6"},
      {"{\"a\":\"\xff\"}", "The input is not valid UTF-8 at line 1 column 7"},
      {"", "Empty: no JSON found at line 1 column 1"},
      {" \n ", "Empty: no JSON found at line 2 column 2"},
      {record + "\n x",
       "The JSON document has an improper structure: missing or superfluous commas, braces, "
       "missing keys, etc. at line 2 column 2"},
      // A big number before the fault does not change the reader's word for it.
      {"{\"a\":18446744073709551616,\n\"b\":[1,,2]}",
       "The JSON document has an improper structure: missing or superfluous commas, braces, missing keys, etc. "
       "at line 2 column 8"},
      // Record rules: the value, key or bracket the refusal is about.
      {"{\n\"signal\":\n   7,\n" + tail, "invalid type: integer `7`, expected a string at line 3 column 4"},
      {"{\"trace_id\":\"t\",\r\n \"trace_id\":\"t\"," + tail, "duplicate field `trace_id` at line 2 column 2"},
      {"{\"x\":1\n\n}", "missing field `schema_version` at line 3 column 1"},
      {"[1,\n \"log\"]", "invalid length 2, expected struct StoredLog with 19 elements at line 2 column 7"},
      {"[\"1\"]", "invalid type: string \"1\", expected u32 at line 1 column 2"},
      {"\n\n  true", "invalid type: boolean `true`, expected struct StoredLog at line 3 column 3"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(decode_stored_log(c.payload)), c.error) << c.payload;

  // The array form: the first element beyond the 19th.
  auto elements = json::parse(as_array(sample_log()));
  elements.push_back("extra");
  const std::string longer = elements.dump();
  EXPECT_EQ(error_of(decode_stored_log(longer)),
            "trailing characters at line 1 column " + std::to_string(longer.rfind(",\"extra\"") + 2));
}

TEST(StoredLogTest, LargeRecordsBeyondTheReusedParserDecode) {
  auto log = sample_log();
  // 3 << 20 is 3,145,728 characters, so this one field makes the record larger than 3 MiB.
  log["body_text"] = std::string(3 << 20, 'x');
  const Result<StoredLog> large = decode_stored_log(log.dump());
  ASSERT_TRUE(large) << large.error().message();
  EXPECT_EQ(large->body_text.size(), std::size_t{3} << 20);
  // A small record decoded after it is unaffected.
  const Result<StoredLog> small = decode_stored_log(sample_log().dump());
  ASSERT_TRUE(small);
  EXPECT_EQ(small->body_text, "disk full on /var");
}

// Decoding a payload handed over: a body text that fills nearly all of the payload is
// written into the payload's own buffer (one copy of the bytes, held by the row); a shorter
// body gets a buffer of its own, so the rest of the payload is not kept. The record is the
// same either way, escapes and the array form included.
TEST(StoredLogTest, InPlaceDecodingKeepsTheBufferOnlyForABodyThatFillsIt) {
  // JSON text of a body: mostly plain, as bodies are, with escapes and text outside ASCII.
  const std::string escaped_text = R"(request served in 12 ms, \"quoted\" \u00e9\nnext line )";
  const struct {
    std::size_t repeats;  // of the escaped text in the body
    bool array_form;
    bool keeps_buffer;
  } cases[] = {
      {0, false, false},   {4, false, false}, {400, false, true},
      {4000, false, true}, {4, true, false},  {400, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.repeats << (c.array_form ? " array" : " object"));
    std::string body_json;
    for (std::size_t i = 0; i < c.repeats; ++i) body_json += escaped_text;
    auto log = sample_log();
    log["body_text"] = json::parse("\"" + body_json + "\"");
    std::string payload = c.array_form ? as_array(log) : log.dump();
    payload.shrink_to_fit();
    const Result<StoredLog> copied = decode_stored_log(payload);
    ASSERT_TRUE(copied) << copied.error().message();

    const std::size_t payload_size = payload.size();
    const char* const buffer = payload.data();
    const Result<StoredLog> in_place = decode_stored_log_in_place(std::move(payload));
    ASSERT_TRUE(in_place) << in_place.error().message();
    EXPECT_EQ(*in_place, *copied);
    EXPECT_EQ(in_place->body_text, log["body_text"].get<std::string>());
    EXPECT_EQ(in_place->body_text.data() == buffer, c.keeps_buffer);
    if (!c.keeps_buffer) {
      EXPECT_LT(in_place->body_text.capacity(), payload_size - payload_size / 8);
    }
  }
}

// Refusals are placed in the payload as it came, whatever the body's size: the same text
// and position as when decoding a view of the payload.
TEST(StoredLogTest, InPlaceDecodingRefusesAsDecodingAView) {
  const std::string long_body(20'000, 'b');
  auto with_long_body = [&](nlohmann::ordered_json log) {
    log["body_text"] = long_body;
    return log;
  };
  auto without = [](nlohmann::ordered_json log, const char* key) {
    log.erase(key);
    return log;
  };
  auto with = [](nlohmann::ordered_json log, const char* key, nlohmann::ordered_json value) {
    log[key] = std::move(value);
    return log;
  };
  std::string duplicate_body = with_long_body(sample_log()).dump();
  duplicate_body.insert(duplicate_body.size() - 1, ",\n\"body_text\":\"again\"");
  const std::string payloads[] = {
      with_long_body(without(sample_log(), "event_name")).dump(),
      with(with_long_body(sample_log()), "flags", -1).dump(),
      with(with_long_body(sample_log()), "body_text", 5).dump(),
      duplicate_body,
      with_long_body(sample_log()).dump() + "\n x",
      as_array(without(with_long_body(sample_log()), "event_name")),
  };
  for (const std::string& payload : payloads) {
    const std::string expected = error_of(decode_stored_log(payload));
    ASSERT_NE(expected, "<decoded>") << payload.substr(0, 80);
    EXPECT_EQ(error_of(decode_stored_log_in_place(payload)), expected);
  }
}

// A stored JSON value is a value: copies read alike and outlive the original, and a moved
// value leaves JSON null behind.
TEST(StoredLogTest, JsonValuesCopyAndMoveAsValues) {
  const Result<StoredLog> log = decode_stored_log(sample_log().dump());
  ASSERT_TRUE(log);
  const json expected = sample_log()["resource"];
  auto original = std::make_unique<StoredJson>(log->resource);
  StoredJson copy = *original;
  StoredJson assigned;
  assigned = copy;
  original.reset();
  EXPECT_EQ(copy.to_json(), expected);
  EXPECT_EQ(assigned.to_json(), expected);
  EXPECT_EQ(copy.view().member("attributes").member("host.name").member("value").text(), "web-1");

  StoredJson moved = std::move(copy);
  EXPECT_EQ(moved.to_json(), expected);
  EXPECT_TRUE(copy.to_json().is_null());  // NOLINT(bugprone-use-after-move): a moved value is null
  EXPECT_FALSE(copy.view().member("attributes"));
  assigned = std::move(moved);
  EXPECT_EQ(assigned.to_json(), expected);
  EXPECT_TRUE(moved.to_json().is_null());  // NOLINT(bugprone-use-after-move)
}

TEST(StoredLogTest, MalformedInputGivesErrorValues) {
  const std::string payload = sample_log().dump();
  // The closing brace is the last byte, so each shorter prefix, including the empty one, is
  // incomplete. The rest of the record still lies behind the end of the view, so the decoder has
  // to respect the view's length.
  for (std::size_t length = 0; length < payload.size(); ++length) {
    EXPECT_FALSE(decode_stored_log(std::string_view(payload).substr(0, length))) << length;
  }
  std::string bad_utf8 = payload;
  // The longer search text finds body_text, not the "disk full" inside body. Four bytes replace
  // the four of "disk", and 0xff can never occur in UTF-8.
  bad_utf8.replace(bad_utf8.find("disk full on"), 4, "\xff\xfe\x80x");
  EXPECT_FALSE(decode_stored_log(bad_utf8));
  std::string raw_control = payload;
  // Offset 4 is the space after "disk". JSON allows a control character in a string only in
  // escaped form, so the raw zero byte must be refused.
  raw_control[raw_control.find("disk full on") + 4] = '\0';
  EXPECT_FALSE(decode_stored_log(raw_control));
  std::string lone_surrogate = payload;
  // The doubled backslash puts the six-character escape itself into the text: a high surrogate
  // with no low surrogate after it.
  lone_surrogate.replace(lone_surrogate.find("disk full on"), 4, "\\ud800");
  EXPECT_FALSE(decode_stored_log(lone_surrogate));

  // Random mutations of a valid record: every outcome is a value, none a crash.
  std::mt19937 random(20240611);
  for (int round = 0; round < 2000; ++round) {
    std::string mutated = payload;
    // Makes one to four edits: round 0 makes one, round 3 four, and round 4 starts again at one.
    for (int edit = 0; edit < 1 + round % 4; ++edit) {
      mutated[random() % mutated.size()] = static_cast<char>(random() % 256);
    }
    const Result<StoredLog> result = decode_stored_log(mutated);
    // A mutation may leave the record valid, for example by changing a letter inside a text, so
    // success is allowed and only a failure is checked further, for a message that is not empty.
    if (!result) {
      EXPECT_FALSE(result.error().message().empty());
    }
  }
}

}  // namespace
}  // namespace prax::sorvik
