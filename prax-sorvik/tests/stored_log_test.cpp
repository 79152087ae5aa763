/*
 * Pins down how a stored log record is decoded from JSON text: its object and array forms, the
 * accepted values of its fields, the refusal texts and the limits on nesting and surrounding text.
 * Most tests start from the sample record, change its tree or splice text into its dump, decode
 * the result, and compare the record or the message from error_of. The array form is derived from
 * the same sample by dropping its keys, so the sample's key order must match the decoder's field
 * table. Each test builds its own payload and shares no state with the others.
 */
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "prax_sorvik/stored_log.hpp"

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
  // Removes index 18, the event_name value, which leaves 18 elements. Parsing into a plain json
  // does no harm because arrays keep their order.
  fields.erase(fields.size() - 1);
  EXPECT_EQ(error_of(decode_stored_log(fields.dump())), "invalid length 18, expected struct StoredLog with 19 elements");
  EXPECT_EQ(error_of(decode_stored_log("[]")), "invalid length 0, expected struct StoredLog with 19 elements");
  auto longer = json::parse(as_array(sample_log()));
  // With twenty elements the record is refused: a surplus element is not skipped the way an
  // unknown member of the object form is. Only the refusal is checked, not its text.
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
  // The field is spliced in as text because the tree keeps one value per key. Position 1 is just
  // after the opening brace, and the trailing comma joins the insert to the first member, so the
  // sample's own trace_id becomes the second occurrence.
  payload.insert(1, R"("trace_id":"0af7651916cd43dd8448eb211c80319c",)");
  EXPECT_EQ(error_of(decode_stored_log(payload)), "duplicate field `trace_id`");
}

TEST(StoredLogTest, FirstMissingFieldInTableOrderIsNamed) {
  auto log = sample_log();
  log.erase("event_name");
  EXPECT_EQ(error_of(decode_stored_log(log.dump())), "missing field `event_name`");
  // Both fields are absent now. dropped_attributes_count stands before event_name in the table, so
  // it is the one named, although it was erased later.
  log.erase("dropped_attributes_count");
  EXPECT_EQ(error_of(decode_stored_log(log.dump())), "missing field `dropped_attributes_count`");
  EXPECT_EQ(error_of(decode_stored_log("{}")), "missing field `schema_version`");
}

// The key must name a field the sample already has. A new key would be appended as a twentieth
// element, and the array form would then fail on its length.
struct FieldValueCase {
  const char* key;
  const char* value;  // JSON text
  const char* error;  // nullptr: accepted
};

TEST(StoredLogTest, FieldFormsAndRanges) {
  // For i32, 2147483647 is the largest value accepted and 2147483648 the first refused. A whole
  // number out of range gives "invalid value", while a wrong kind gives "invalid type", even for
  // 1.0. The last rows show that body, attributes, resource and scope also take values that are
  // not objects.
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
    // Assigning to an existing key keeps its position, so the array form stays aligned. The value
    // is parsed and dumped again, so 1e3 reaches the decoder as 1000.0, the number its expected
    // message shows.
    log[c.key] = nlohmann::ordered_json::parse(c.value);
    const Result<StoredLog> object_form = decode_stored_log(log.dump());
    const Result<StoredLog> array_form = decode_stored_log(as_array(log));
    if (c.error == nullptr) {
      EXPECT_TRUE(object_form) << c.key << "=" << c.value << ": " << error_of(object_form);
      EXPECT_TRUE(array_form) << c.key << "=" << c.value << ": " << error_of(array_form);
    } else {
      // The messages do not name the field, so the key and value are streamed to identify the
      // failing row.
      EXPECT_EQ(error_of(object_form), c.error) << c.key << "=" << c.value;
      EXPECT_EQ(error_of(array_form), c.error) << c.key << "=" << c.value;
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
  // The numbers sit at the edges of the 64-bit types and of double. 9007199254740993 is 2^53 + 1,
  // which a double cannot hold exactly, so a detour through floating point would change its last
  // digit.
  const char* const cases[] = {
      "null", "true", "false", "0", "-1", "18446744073709551615", "-9223372036854775808", "9223372036854775808",
      "1.5", "-0.0", "1e300", "5e-324", R"("")", R"("\u00e9\ud83d\ude00 \" \\ \n \u0000")", "[]", "{}",
      R"([[],{},[[1]],{"a":[]}])", R"({"b":1,"a":2,"c":{"z":1,"y":[3,{"k":null}]}})",
      R"({"a":1,"a":2,"b":{"x":1,"x":{"y":true}},"a":3})", R"({"\u00e9":1,"e":2,"":3,"E":4,"\u0000":5})",
      R"({"type":"map","value":{"k":{"type":"integer","value":9007199254740993}}})",
  };
  for (const char* text : cases) {
    std::string payload = sample_log().dump();
    payload.erase(payload.find("\"body\":"), sample_log()["body"].dump().size() + 8);
    payload.insert(1, std::string("\"body\":") + text + ",");
    const Result<StoredLog> log = decode_stored_log(payload);
    ASSERT_TRUE(log) << text << ": " << log.error().message();
    const json expected = json::parse(text);
    EXPECT_EQ(log->body.to_json().dump(), expected.dump()) << text;
    // The dump alone cannot tell a signed 1 from an unsigned 1, since both print the same, so the
    // stored kind is compared as well.
    EXPECT_EQ(log->body.to_json().type(), expected.type()) << text;
    EXPECT_EQ(log->body, StoredJson(expected)) << text;
  }
}

TEST(StoredLogTest, RootMustBeAnObjectOrArray) {
  EXPECT_EQ(error_of(decode_stored_log("5")), "invalid type: integer `5`, expected struct StoredLog");
  EXPECT_EQ(error_of(decode_stored_log("\"log\"")), "invalid type: string \"log\", expected struct StoredLog");
  EXPECT_EQ(error_of(decode_stored_log("null")), "invalid type: null, expected struct StoredLog");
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
