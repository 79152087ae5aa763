/*
 * Checks how stored log and span rows turn into Grafana frames, by building rows in memory,
 * passing them to logs_frame or trace_frame and comparing the columns, the metadata or the error.
 * A helper for each kind of row supplies a valid baseline, and a test changes just the members it
 * is about. Successful results are unwrapped into a single frame, whose columns are then read by
 * position and exact type, so both the order and the types of the fields are part of what is
 * checked. Failure tests look at the result itself, since a refused row yields an error and no
 * frame. Two tests carry the frame on through the Arrow encoder and read the bytes back, which
 * covers nulls and metadata in encoded form.
 */
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "prax_grafana/logs/logs_frame.hpp"
#include "prax_grafana/traces/trace_frame.hpp"
#include <backend/arrow_ipc.hpp>
#include <testing/arrow/read_frame.hpp>

namespace prax::grafana {
namespace {

using Json = nlohmann::json;
using platform::backend::Float64Column;
using platform::backend::Frame;
using platform::backend::Int32Column;
using platform::backend::NullableTimeColumn;
using platform::backend::StringColumn;
using platform::backend::TimeNs;
using prax::sorvik::StoredLog;
using prax::sorvik::StoredSpan;

// Both steps throw when the frame is not as expected: at() for a missing field, std::get for a
// column of another type. GoogleTest reports that as a failed test, so a type change in the
// builder cannot pass unnoticed. The reference points into the frame, which must outlive it.
template <typename Column>
const Column& column(const Frame& frame, std::size_t index) {
  return std::get<Column>(frame.fields.at(index).values);
}

std::vector<std::string> field_names(const Frame& frame) {
  std::vector<std::string> names;
  for (const auto& field : frame.fields) names.push_back(field.name);
  return names;
}

// The default time ends in 123 ms, so losing the milliseconds would show. Resource, scope and
// attributes start as empty objects, which leaves the collector id as the one label of an
// unchanged row.
StoredLog log_row(std::int64_t timestamp_ms = 1'700'000'000'123) {
  StoredLog row;
  row.record_id = "r1";
  row.collector_id = "c1";
  row.timestamp_ms = timestamp_ms;
  row.severity_number = 9;
  row.body_text = "hello";
  row.trace_id = "t1";
  row.span_id = "s1";
  row.resource = Json::object();
  row.scope = Json::object();
  row.attributes = Json::object();
  return row;
}

// Takes the result by value so that the frame can be moved out. It uses EXPECT because ASSERT
// needs a function that returns void. After an error, or with a frame count other than one, the
// caller gets a default frame and its own field checks then fail.
Frame only_frame(prax::Result<std::vector<Frame>> frames) {
  EXPECT_TRUE(frames.has_value()) << (frames ? "" : frames.error().message());
  if (!frames || frames->size() != 1) return {};
  return std::move(frames->front());
}

// ---------------------------------------------------------------------------------------
// Logs frame

TEST(LogsFrameTest, FieldsMetadataAndRowValues) {
  StoredLog row = log_row();
  row.resource = Json::parse(R"({"attributes":{"service.name":{"type":"string","value":"api"}}})");
  row.scope = Json::parse(R"({"name":"lib","attributes":{"lang":{"type":"string","value":"c++"}}})");
  // 9007199254740993 is 2^53 + 1, the first positive integer a double cannot hold. If the value
  // passed through a double, the label would end in 992.
  row.attributes = Json::parse(
      R"({"retry":{"type":"integer","value":3},"ok":{"type":"boolean","value":true},)"
      R"("m":{"type":"map","value":{"k":{"type":"double","value":1.5}}},"big":{"type":"integer","value":9007199254740993}})");
  const Frame frame = only_frame(logs_frame({row}, {}));

  EXPECT_EQ(frame.name, "Logs");
  EXPECT_EQ(field_names(frame),
            (std::vector<std::string>{"timestamp", "body", "severity", "id", "labels", "traceID", "spanID"}));
  // These are the labels of the frame's fields, not those of the log row. Row labels travel as
  // JSON text in column 4.
  for (const auto& field : frame.fields) EXPECT_TRUE(field.labels.empty());
  EXPECT_EQ(column<NullableTimeColumn>(frame, 0),
            NullableTimeColumn{TimeNs(std::chrono::milliseconds(1'700'000'000'123))});
  EXPECT_EQ(column<StringColumn>(frame, 1), StringColumn{"hello"});
  EXPECT_EQ(column<StringColumn>(frame, 2), StringColumn{"info"});
  EXPECT_EQ(column<StringColumn>(frame, 3), StringColumn{"r1"});
  // The comparison is on text, so key order counts: the names come out sorted with their
  // attributes, resource or scope prefix. Scalars become strings (3 gives "3", true gives "true"),
  // and the map becomes JSON text inside a string, hence the escaped quotes. The scope's name
  // "lib" gives no label.
  EXPECT_EQ(column<StringColumn>(frame, 4),
            StringColumn{R"({"attributes.big":"9007199254740993","attributes.m":"{\"k\":1.5}","attributes.ok":"true",)"
                         R"("attributes.retry":"3","prax.collector.id":"c1","resource.service.name":"api",)"
                         R"("scope.lang":"c++"})"});
  EXPECT_EQ(column<StringColumn>(frame, 5), StringColumn{"t1"});
  EXPECT_EQ(column<StringColumn>(frame, 6), StringColumn{"s1"});

  ASSERT_TRUE(frame.meta && frame.meta->custom);
  // Comparing the whole dump also catches an added or renamed key. The empty token shows up twice:
  // as an empty nextPageToken and as hasMore false.
  EXPECT_EQ(
      frame.meta->custom->dump(),
      R"({"completeTrace":false,"hasMore":false,"nextPageToken":[],"praxJsonFields":["labels"],"praxSignal":"logs"})");
  EXPECT_TRUE(frame.meta->notices.empty());
}

// Floats in the label texts: the shortest form that reads back as the same number, in
// the writer's layout (a point or an exponent always). nlohmann's writer alone gives
// 169328.91644019051 and 9.999999999999999e+22 for the first two.
struct ShortestFloat {
  const char* json;  // as stored
  const char* text;  // as shown
};
// The rows cover both layouts and the change between them: 123456789012345.6 keeps its point,
// while 1e15 and 0.00001 take an exponent. 2.0 must keep its fraction and -0.0 its sign.
const ShortestFloat kShortestFloats[] = {
    {"169328.9164401905", "169328.9164401905"},
    {"1e23", "1e+23"},
    {"2.0", "2.0"},
    {"-0.0", "-0.0"},
    {"0.00001", "1e-05"},
    {"1e15", "1e+15"},
    {"123456789012345.6", "123456789012345.6"},
};

// The number is spliced into the JSON as raw text, so the parser sees the stored spelling. It sits
// in three places, a plain resource value, a map member and an array element, because a scalar
// label and nested JSON text must agree on the form.
TEST(LogsFrameTest, FloatLabelValuesTakeTheirShortestForm) {
  for (const ShortestFloat& number : kShortestFloats) {
    SCOPED_TRACE(number.json);
    StoredLog row = log_row();
    row.resource = Json::parse(std::string(R"({"attributes":{"load":{"type":"double","value":)") + number.json + "}}}");
    row.attributes =
        Json::parse(std::string(R"({"m":{"type":"map","value":{"k":{"type":"double","value":)") + number.json +
                    R"(}}},"a":{"type":"array","value":[{"type":"double","value":)" + number.json + "}]}}");
    const Frame frame = only_frame(logs_frame({row}, {}));
    EXPECT_EQ(column<StringColumn>(frame, 4),
              StringColumn{std::string(R"({"attributes.a":"[)") + number.text + R"(]","attributes.m":"{\"k\":)" +
                           number.text + R"(}","prax.collector.id":"c1","resource.load":")" + number.text + R"("})"});
  }
}

TEST(LogsFrameTest, SeverityTable) {
  // The named severities are bands of four numbers, from 1 to 4 for trace up to 21 to 24 for
  // critical. The table holds both ends of each band, the neighbours 0 and 25, and the limits of
  // the 32-bit type.
  const std::vector<std::pair<std::int32_t, std::string>> cases{
      {0, "unknown"},        {1, "trace"},    {4, "trace"},    {5, "debug"},
      {8, "debug"},          {9, "info"},     {12, "info"},    {13, "warn"},
      {16, "warn"},          {17, "error"},   {20, "error"},   {21, "critical"},
      {24, "critical"},      {25, "unknown"}, {-1, "unknown"}, {INT32_MIN, "unknown"},
      {INT32_MAX, "unknown"}};
  std::vector<StoredLog> rows;
  // All cases go into one frame, so row i of the column must answer to cases[i].
  for (const auto& [number, text] : cases) {
    rows.push_back(log_row());
    rows.back().severity_number = number;
  }
  const Frame frame = only_frame(logs_frame(std::move(rows), {}));
  const auto& severities = column<StringColumn>(frame, 2);
  // Must stop the test on a mismatch, as the loop below indexes the column by the size of the case
  // table.
  ASSERT_EQ(severities.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(severities[i], cases[i].second) << cases[i].first;
}

// A source of the wrong JSON kind, or one without usable attributes, adds no labels and does not
// fail the frame. A bad entry inside a usable collection is treated differently: its key stays,
// with the text null.
TEST(LogsFrameTest, IllFormedSourcesOnlyMeanFewerLabels) {
  std::vector<StoredLog> rows(4, log_row());
  rows[0].resource = Json::parse(R"({"other":1})");
  rows[1].resource = Json::parse(R"({"attributes":[1,2]})");
  rows[1].scope = Json::parse(R"("scope")");
  rows[1].attributes = nullptr;
  rows[2].resource = nullptr;
  rows[2].attributes = Json::parse("[]");
  // An empty collector id still gives its label, with an empty text, so that label is present in
  // all four rows.
  rows[3].collector_id = "";
  rows[3].attributes = Json::parse(R"({"x":5})");  // not a typed value: its plain value is null
  const Frame frame = only_frame(logs_frame(std::move(rows), {}));
  EXPECT_EQ(column<StringColumn>(frame, 4),
            (StringColumn{R"({"prax.collector.id":"c1"})", R"({"prax.collector.id":"c1"})",
                          R"({"prax.collector.id":"c1"})", R"({"attributes.x":"null","prax.collector.id":""})"}));
}

// -1 ms must stay -1'000'000 ns. A conversion that rounded toward zero would move the record to
// the epoch itself.
TEST(LogsFrameTest, TimeBeforeEpochRoundsDown) {
  const Frame frame = only_frame(logs_frame({log_row(-1)}, {}));
  // 1969-12-31T23:59:59.999Z
  EXPECT_EQ(column<NullableTimeColumn>(frame, 0), NullableTimeColumn{TimeNs(std::chrono::milliseconds(-1))});
}

// The signed 64-bit limit is about 9.22e18 ns, and this time is 10'413'792'000'000 ms * 1'000'000
// = about 1.04e19 ns. Both signs are tried, since the range can be left at either end. The result
// is a null time in a frame that otherwise succeeds.
TEST(LogsFrameTest, CalendarTimeBeyondFrameNanosecondsIsNull) {
  // Year 2300: a valid date, but beyond signed 64-bit nanoseconds.
  const std::int64_t year_2300_ms = 10'413'792'000'000;
  const Frame frame = only_frame(logs_frame({log_row(year_2300_ms), log_row(-year_2300_ms)}, {}));
  EXPECT_EQ(column<NullableTimeColumn>(frame, 0), (NullableTimeColumn{std::nullopt, std::nullopt}));
}

// There are two limits, and they act differently. Past the nanosecond range a time becomes null,
// as in the test above; past the much wider calendar range the builder returns an error.
TEST(LogsFrameTest, TimeOutsideCalendarRangeFailsTheWholeFrame) {
  // The last and first representable days: +262142-12-31 and -262143-01-01.
  const std::int64_t last_day_end_ms = 8'210'266'876'799'999;
  const std::int64_t first_day_start_ms = -8'334'601'228'800'000;
  // The limits are inclusive: the last and the first accepted millisecond still give a frame.
  EXPECT_TRUE(logs_frame({log_row(last_day_end_ms), log_row(first_day_start_ms)}, {}).has_value());

  // One step past either limit fails, and so do the extremes of the 64-bit type, where careless
  // arithmetic in the conversion could overflow.
  for (std::int64_t ms : {last_day_end_ms + 1, first_day_start_ms - 1, INT64_MAX, INT64_MIN}) {
    // The good row comes first to show that a single bad time refuses the whole result instead of
    // dropping its row.
    auto frames = logs_frame({log_row(), log_row(ms)}, {});
    ASSERT_FALSE(frames.has_value()) << ms;
    EXPECT_EQ(frames.error().message(), "Log timestamp is outside Grafana's supported range");
    EXPECT_EQ(frames.error().cause(), nullptr);
  }
}

TEST(LogsFrameTest, NoRowsStillCarriesFieldsAndNotice) {
  // The token is handled as bytes, not as text. Control bytes make that visible: they come out as
  // the numbers 1 and 2 in a JSON array.
  const std::string token("\x01\x02");
  const Frame frame = only_frame(logs_frame({}, token));
  // An empty page keeps its seven columns, each of length zero, so the shape of the frame does not
  // depend on the data.
  ASSERT_EQ(frame.fields.size(), 7u);
  for (const auto& field : frame.fields) EXPECT_EQ(field.size(), 0u) << field.name;
  ASSERT_TRUE(frame.meta && frame.meta->custom);
  EXPECT_EQ((*frame.meta->custom)["nextPageToken"].dump(), "[1,2]");
  EXPECT_EQ((*frame.meta->custom)["hasMore"], true);
  // The notice goes with the token: the first test passes an empty one and expects no notice.
  EXPECT_EQ(frame.meta->notices.size(), 1u);
}

TEST(LogsFrameTest, EncodesAsArrowWithNullTime) {
  const std::string token = "abc";
  // The second row's time lies beyond the nanosecond range, which puts a null next to a real time
  // in the same encoded column.
  const Frame frame = only_frame(logs_frame({log_row(), log_row(10'413'792'000'000)}, token));
  auto bytes = platform::backend::encode_arrow_ipc(frame, "A");
  ASSERT_TRUE(bytes.has_value()) << bytes.error();
  auto decoded = testing::arrow::read_frame(*bytes);
  ASSERT_TRUE(decoded.has_value()) << decoded.error();
  EXPECT_EQ(decoded->name, "Logs");
  EXPECT_EQ(decoded->row_count, 2u);
  ASSERT_EQ(decoded->fields.size(), 7u);
  EXPECT_TRUE(decoded->fields[0].nullable);
  // 1'700'000'000'123 ms * 1'000'000 gives this count of nanoseconds.
  EXPECT_EQ(decoded->fields[0].values[0], testing::arrow::Value(std::int64_t{1'700'000'000'123'000'000}));
  // The reader represents a null as std::monostate, so a null encoded as zero would not match.
  EXPECT_EQ(decoded->fields[0].values[1], testing::arrow::Value(std::monostate{}));
  EXPECT_EQ(decoded->fields[4].values[0], testing::arrow::Value(std::string(R"({"prax.collector.id":"c1"})")));
  ASSERT_TRUE(decoded->meta.has_value());
  // The bytes of "abc" are 97, 98 and 99. In the encoded metadata the builder's own keys sit under
  // "custom", while the preferred visualisation is a key beside it.
  EXPECT_EQ((*decoded->meta)["custom"]["nextPageToken"].dump(), "[97,98,99]");
  EXPECT_EQ((*decoded->meta)["preferredVisualisationType"], "logs");
}

// ---------------------------------------------------------------------------------------
// Trace frame

StoredSpan span_row() {
  StoredSpan row;
  row.trace_id = "0123456789abcdef0123456789abcdef";
  row.span_id = "s1";
  row.parent_span_id = "";
  row.name = "GET /";
  row.kind = "server";
  row.trace_state = "ts";
  // The start is decimal text and the duration a number, but both count nanoseconds and are shown
  // as milliseconds: 1'500'000 / 1'000'000 = 1.5.
  row.start_ns = "1500000";
  row.duration_ns = 1'500'000;
  row.status = Json::object();
  row.resource = Json::object();
  row.scope = Json::object();
  row.attributes = Json::object();
  return row;
}

// The order here is the column order the tests below rely on when they read by number, for example
// 4 for serviceName, 9 for logs, 11 for tags and 13 for statusCode. Moving a name means changing
// those indexes too.
const std::vector<std::string> kTraceFieldNames{"traceID",
                                                "spanID",
                                                "parentSpanID",
                                                "operationName",
                                                "serviceName",
                                                "serviceNamespace",
                                                "serviceTags",
                                                "startTime",
                                                "duration",
                                                "logs",
                                                "references",
                                                "tags",
                                                "kind",
                                                "statusCode",
                                                "statusMessage",
                                                "instrumentationLibraryName",
                                                "instrumentationLibraryVersion",
                                                "traceState"};

TEST(TraceFrameTest, FullSpanGivesEveryField) {
  StoredSpan row = span_row();
  row.resource = Json::parse(R"({"attributes":{"service.name":{"type":"string","value":"checkout"},)"
                             R"("service.namespace":{"type":"string","value":"shop"}}})");
  row.scope = Json::parse(
      R"({"name":"otel-lib","version":"1.2","attributes":{"library.language":{"type":"string","value":"cpp"}}})");
  row.attributes = Json::parse(R"({"http.method":{"type":"string","value":"GET"}})");
  row.status = Json::parse(R"({"code":"error","message":"boom"})");
  // The first event has no attributes and the second has one, to show that the event's name is
  // added to its fields in both cases. The plus sign in the second timestamp is accepted.
  row.events.push_back(Json::parse(R"({"name":"retry","timestamp_ns":"1500000"})"));
  row.events.push_back(Json::parse(
      R"({"name":"cache","timestamp_ns":"+2000000","attributes":{"hit":{"type":"boolean","value":false}}})"));
  row.links.push_back(
      Json::parse(R"({"trace_id":"t2","span_id":"s2","attributes":{"n":{"type":"integer","value":1}}})"));
  // A link without a trace id or attributes is kept, with a null traceID and an empty tag list.
  row.links.push_back(Json::parse(R"({"span_id":"s3"})"));
  row.start_ns = "1000000000000000000";

  const Frame frame = only_frame(trace_frame({row}, {}, true));
  EXPECT_EQ(frame.name, "Trace");
  EXPECT_EQ(field_names(frame), kTraceFieldNames);
  EXPECT_EQ(column<StringColumn>(frame, 0), StringColumn{"0123456789abcdef0123456789abcdef"});
  EXPECT_EQ(column<StringColumn>(frame, 1), StringColumn{"s1"});
  EXPECT_EQ(column<StringColumn>(frame, 2), StringColumn{""});
  EXPECT_EQ(column<StringColumn>(frame, 3), StringColumn{"GET /"});
  EXPECT_EQ(column<StringColumn>(frame, 4), StringColumn{"checkout"});
  EXPECT_EQ(column<StringColumn>(frame, 5), StringColumn{"shop"});
  EXPECT_EQ(column<StringColumn>(frame, 6),
            StringColumn{R"([{"key":"service.name","type":"string","value":"checkout"},)"
                         R"({"key":"service.namespace","type":"string","value":"shop"}])"});
  // 1e18 ns / 1e6 = 1e12 ms.
  EXPECT_EQ(column<Float64Column>(frame, 7), Float64Column{1e12});
  EXPECT_EQ(column<Float64Column>(frame, 8), Float64Column{1.5});
  // The event's name appears twice: as "name", and as a last entry in "fields" with the key
  // "event" and no type.
  EXPECT_EQ(column<StringColumn>(frame, 9),
            StringColumn{R"([{"fields":[{"key":"event","value":"retry"}],"name":"retry","timestamp":1.5},)"
                         R"({"fields":[{"key":"hit","type":"boolean","value":false},{"key":"event","value":"cache"}],)"
                         R"("name":"cache","timestamp":2.0}])"});
  EXPECT_EQ(column<StringColumn>(frame, 10),
            StringColumn{R"([{"spanID":"s2","tags":[{"key":"n","type":"integer","value":1}],"traceID":"t2"},)"
                         R"({"spanID":"s3","tags":[],"traceID":null}])"});
  // Tags are joined in a fixed order: the span's own attributes, then an error tag because the
  // status code is "error", then the scope's attributes under the prefix otel.scope.
  EXPECT_EQ(column<StringColumn>(frame, 11),
            StringColumn{R"([{"key":"http.method","type":"string","value":"GET"},)"
                         R"({"key":"error","type":"boolean","value":true},)"
                         R"({"key":"otel.scope.library.language","type":"string","value":"cpp"}])"});
  EXPECT_EQ(column<StringColumn>(frame, 12), StringColumn{"server"});
  EXPECT_EQ(column<Int32Column>(frame, 13), Int32Column{2});
  EXPECT_EQ(column<StringColumn>(frame, 14), StringColumn{"boom"});
  EXPECT_EQ(column<StringColumn>(frame, 15), StringColumn{"otel-lib"});
  EXPECT_EQ(column<StringColumn>(frame, 16), StringColumn{"1.2"});
  EXPECT_EQ(column<StringColumn>(frame, 17), StringColumn{"ts"});

  ASSERT_TRUE(frame.meta && frame.meta->custom);
  // completeTrace repeats the third argument of trace_frame. praxJsonFields names the four columns
  // whose strings hold JSON.
  EXPECT_EQ(frame.meta->custom->dump(),
            R"({"completeTrace":true,"hasMore":false,"nextPageToken":[],)"
            R"("praxJsonFields":["serviceTags","tags","logs","references"],"praxSignal":"traces"})");
  EXPECT_TRUE(frame.meta->notices.empty());
}

// The four JSON texts of the trace frame write floats as the log labels do.
TEST(TraceFrameTest, FloatsInTheJsonTextsTakeTheirShortestForm) {
  for (const ShortestFloat& number : kShortestFloats) {
    SCOPED_TRACE(number.json);
    // The stored form uses the number's original spelling and the expected form its shortest one.
    // The same attribute goes into the resource, the span, an event and a link, so the four
    // columns are checked against one text.
    const std::string typed = std::string(R"({"x":{"type":"double","value":)") + number.json + "}}";
    const std::string tag = std::string(R"([{"key":"x","type":"double","value":)") + number.text + "}]";
    StoredSpan row = span_row();
    row.resource = Json::parse(R"({"attributes":)" + typed + "}");
    row.attributes = Json::parse(typed);
    row.events.push_back(Json::parse(R"({"name":"e","timestamp_ns":"1500000","attributes":)" + typed + "}"));
    row.links.push_back(Json::parse(R"({"trace_id":"t2","span_id":"s2","attributes":)" + typed + "}"));
    const Frame frame = only_frame(trace_frame({row}, {}, true));
    EXPECT_EQ(column<StringColumn>(frame, 6), StringColumn{tag});
    // The baseline span has an empty status and scope, so no error or scope tag is added and the
    // tags equal the service tags.
    EXPECT_EQ(column<StringColumn>(frame, 11), StringColumn{tag});
    EXPECT_EQ(column<StringColumn>(frame, 9),
              StringColumn{std::string(R"([{"fields":[{"key":"x","type":"double","value":)") + number.text +
                           R"(},{"key":"event","value":"e"}],"name":"e","timestamp":1.5}])"});
    EXPECT_EQ(column<StringColumn>(frame, 10),
              StringColumn{R"([{"spanID":"s2","tags":)" + tag + R"(,"traceID":"t2"}])"});
  }
}

TEST(TraceFrameTest, BareSpanGivesEmptyTextsAndLists) {
  StoredSpan row = span_row();
  row.resource = nullptr;
  row.scope = Json::parse("[1]");
  // The word "error" as a bare string is not a status object. It must give code 0 below and no
  // error tag.
  row.status = Json::parse(R"("error")");
  row.attributes = Json::parse(R"("x")");
  row.duration_ns = 0;
  const Frame frame = only_frame(trace_frame({row}, {}, true));
  EXPECT_EQ(column<StringColumn>(frame, 4), StringColumn{""});
  EXPECT_EQ(column<StringColumn>(frame, 5), StringColumn{""});
  EXPECT_EQ(column<StringColumn>(frame, 6), StringColumn{"[]"});
  EXPECT_EQ(column<Float64Column>(frame, 8), Float64Column{0.0});
  EXPECT_EQ(column<StringColumn>(frame, 9), StringColumn{"[]"});
  EXPECT_EQ(column<StringColumn>(frame, 10), StringColumn{"[]"});
  EXPECT_EQ(column<StringColumn>(frame, 11), StringColumn{"[]"});
  EXPECT_EQ(column<Int32Column>(frame, 13), Int32Column{0});
  EXPECT_EQ(column<StringColumn>(frame, 14), StringColumn{""});
  EXPECT_EQ(column<StringColumn>(frame, 15), StringColumn{""});
}

// Only the exact lower-case texts "ok" and "error" count. "ERROR" and the number 2 both give 0,
// although 2 is the code that "error" produces.
TEST(TraceFrameTest, StatusCodeIsExact) {
  const std::vector<std::pair<std::string, std::int32_t>> cases{
      {R"({"code":"ok"})", 1},    {R"({"code":"error","message":7})", 2},
      {R"({"code":"ERROR"})", 0}, {R"({"code":"unset"})", 0},
      {R"({"message":"m"})", 0},  {R"({"code":2})", 0}};
  std::vector<StoredSpan> rows;
  for (const auto& [status, code] : cases) {
    rows.push_back(span_row());
    rows.back().status = Json::parse(status);
  }
  const Frame frame = only_frame(trace_frame(std::move(rows), {}, true));
  const auto& codes = column<Int32Column>(frame, 13);
  const auto& tags = column<StringColumn>(frame, 11);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(codes[i], cases[i].second) << cases[i].first;
    // The error tag must follow the code: present for 2, absent for 0 and 1.
    EXPECT_EQ(tags[i], cases[i].second == 2 ? R"([{"key":"error","type":"boolean","value":true}])" : "[]")
        << cases[i].first;
  }
  EXPECT_EQ(column<StringColumn>(frame, 14)[1], "");  // a message that is not text
}

// One broken row and the error it must cause. The event and the start time can both be bad in one
// case, which is how the order of the checks is tested.
struct TimestampFailure {
  std::string event;  // JSON text of the event, or empty for none
  std::string start_ns;
  std::string message;
  std::string cause;  // empty for no cause
};

class TraceFrameFailureTest : public ::testing::TestWithParam<TimestampFailure> {};

TEST_P(TraceFrameFailureTest, FailsTheWholeFrame) {
  const auto& param = GetParam();
  // The first row stays valid and the second is broken, so the failure must be found past the
  // first row and must refuse the good one as well.
  std::vector<StoredSpan> rows(2, span_row());
  if (!param.event.empty()) rows[1].events.push_back(Json::parse(param.event));
  rows[1].start_ns = param.start_ns;
  auto frames = trace_frame(std::move(rows), {}, true);
  ASSERT_FALSE(frames.has_value());
  EXPECT_EQ(frames.error().message(), param.message);
  if (param.cause.empty()) {
    EXPECT_EQ(frames.error().cause(), nullptr);
  } else {
    // Has to stop the test on null, because the next line reads through the pointer.
    ASSERT_NE(frames.error().cause(), nullptr);
    EXPECT_EQ(frames.error().cause()->message(), param.cause);
  }
}

// A timestamp that is absent or not a string, or an event that is not an object, counts as missing
// and has no cause. A string that does not parse is invalid, with the parser's message as the
// cause. 18446744073709551616 is 2^64, one more than the type holds. The "+42" case passes the
// event check and fails on its start time "12a".
INSTANTIATE_TEST_SUITE_P(
    Cases, TraceFrameFailureTest,
    ::testing::Values(TimestampFailure{R"({"timestamp_ns":1500000})", "1", "Span event timestamp missing", ""},
                      TimestampFailure{R"({"name":"x"})", "1", "Span event timestamp missing", ""},
                      TimestampFailure{R"("event")", "1", "Span event timestamp missing", ""},
                      TimestampFailure{R"({"timestamp_ns":""})", "1", "Invalid span event timestamp",
                                       "cannot parse integer from empty string"},
                      TimestampFailure{R"({"timestamp_ns":"-1"})", "1", "Invalid span event timestamp",
                                       "invalid digit found in string"},
                      TimestampFailure{R"({"timestamp_ns":"+"})", "1", "Invalid span event timestamp",
                                       "invalid digit found in string"},
                      TimestampFailure{R"({"timestamp_ns":"18446744073709551616"})", "1",
                                       "Invalid span event timestamp", "number too large to fit in target type"},
                      // Events are checked for every row before any start time.
                      TimestampFailure{R"({"timestamp_ns":" 1"})", "x", "Invalid span event timestamp",
                                       "invalid digit found in string"},
                      TimestampFailure{R"({"timestamp_ns":"+42"})", "12a", "Invalid span start timestamp",
                                       "invalid digit found in string"},
                      TimestampFailure{"", "", "Invalid span start timestamp",
                                       "cannot parse integer from empty string"}));

// 42 ns / 1e6 = 4.2e-05 ms, and the largest unsigned 64-bit value is accepted both for an event
// and for the start. A missing name and a null name both come out as null.
TEST(TraceFrameTest, EventTimestampsReadAsUnsignedDecimal) {
  StoredSpan row = span_row();
  row.events.push_back(Json::parse(R"({"timestamp_ns":"+42"})"));
  row.events.push_back(Json::parse(R"({"timestamp_ns":"18446744073709551615","name":null})"));
  row.start_ns = "18446744073709551615";
  const Frame frame = only_frame(trace_frame({row}, {}, true));
  EXPECT_EQ(column<StringColumn>(frame, 9),
            StringColumn{R"([{"fields":[{"key":"event","value":null}],"name":null,"timestamp":4.2e-05},)"
                         R"({"fields":[{"key":"event","value":null}],"name":null,"timestamp":18446744073709.55}])"});
  // The expected value is worked out in doubles, where the literal rounds to 2^64, so the two
  // sides can be compared exactly.
  EXPECT_EQ(column<Float64Column>(frame, 7), Float64Column{18446744073709551615.0 / 1e6});
}

// With no spans the columns are still there, and completeTrace still comes from the argument,
// since there are no rows to derive it from.
TEST(TraceFrameTest, NoRowsStillCarriesFieldsAndMetadata) {
  const Frame frame = only_frame(trace_frame({}, {}, true));
  EXPECT_EQ(field_names(frame), kTraceFieldNames);
  for (const auto& field : frame.fields) EXPECT_EQ(field.size(), 0u) << field.name;
  ASSERT_TRUE(frame.meta && frame.meta->custom);
  EXPECT_EQ((*frame.meta->custom)["completeTrace"], true);
}

TEST(TraceFrameTest, EncodesAsArrow) {
  std::vector<StoredSpan> rows(3, span_row());
  // Gives the last row a non-zero status code, so the check on row 2 below cannot pass on a column
  // of zeros.
  rows[2].status = Json::parse(R"({"code":"ok"})");
  const Frame frame = only_frame(trace_frame(std::move(rows), {}, true));
  auto bytes = platform::backend::encode_arrow_ipc(frame, "B");
  ASSERT_TRUE(bytes.has_value()) << bytes.error();
  auto decoded = testing::arrow::read_frame(*bytes);
  ASSERT_TRUE(decoded.has_value()) << decoded.error();
  EXPECT_EQ(decoded->name, "Trace");
  EXPECT_EQ(decoded->row_count, 3u);
  ASSERT_EQ(decoded->fields.size(), 18u);
  EXPECT_EQ(decoded->fields[7].type.name(), "Float64");
  EXPECT_EQ(decoded->fields[7].values[0], testing::arrow::Value(1.5));
  // The column is 32-bit in the frame, but the reader hands integers back as 64-bit values, so the
  // expected value needs that type to match.
  EXPECT_EQ(decoded->fields[13].values[2], testing::arrow::Value(std::int64_t{1}));
  ASSERT_TRUE(decoded->meta.has_value());
  EXPECT_EQ((*decoded->meta)["preferredVisualisationType"], "trace");
  EXPECT_EQ((*decoded->meta)["custom"]["completeTrace"], true);
}

}  // namespace
}  // namespace prax::grafana
