/*
 * Checks the two ways a store answer becomes metric series: decode_metric_result reads a generated
 * QueryRecordsResponse, decode_metric_answer_bytes reads the serialized bytes. Small builders
 * compose an answer from the inside out (metric result, time bucket, series entry, answer), and
 * plan_for supplies the plan it is decoded against. The first tests pin labels, points, limits and
 * error texts on the message decoder. The later ones use that decoder, run behind the strict wire
 * decoding, as the reference whose outcome the byte decoder must match, down to the refusal text.
 * The table of broken answers is shared by both halves, and its entries address results and
 * children by position, so the order in which the builders append them matters.
 */
#include "prax_grafana/metrics/metric_series.hpp"

#include <functional>
#include <optional>
#include <random>
#include <string>

#include <fmt/format.h>
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <gtest/gtest.h>

#include "prax_grafana/common/aggregation_result.hpp"
#include "store_client/wire_decode.hpp"

namespace prax::grafana {
namespace {

using ::sorvik::v1::IndexAggregationEntry;
using ::sorvik::v1::IndexAggregationResult;
using ::sorvik::v1::QueryRecordsResponse;

// Nanoseconds in a millisecond. Time bucket keys are written in milliseconds while decoded points
// carry nanoseconds, so key "1000" is expected as 1000 * kMs.
constexpr std::uint64_t kMs = 1'000'000;

// value_json is JSON text, not a plain string: a string value has to bring its own quotes. Passing
// nullopt leaves the field unset, which the decoder tells apart from an empty text. The metric
// variant is selected even when there is no value, so the result still counts as scalar.
IndexAggregationResult metric_result(std::string name, std::optional<std::string> value_json,
                                     std::uint64_t contributing = 0, std::vector<std::string> top_values = {}) {
  IndexAggregationResult result;
  result.set_name(std::move(name));
  auto* metric = result.mutable_metric();
  if (value_json) metric->set_value_json(*value_json);
  metric->set_contributing_count(contributing);
  for (auto& top : top_values) {
    auto* value = metric->add_top_values();
    value->set_value_json(top);
    value->set_document_count(1);
  }
  return result;
}

// Builds a bucket with one child per numeric type. Child 0 belongs to the type the series does not
// have and carries no value and a contributing count of 0; child 1 holds the real value. The
// contributing count equals the document count because the decoder refuses a bucket where the two
// differ.
IndexAggregationEntry time_bucket(std::string key, std::uint64_t count, std::optional<std::string> value,
                                  std::string value_type = "double") {
  IndexAggregationEntry bucket;
  bucket.add_key_json(std::move(key));
  bucket.set_document_count(count);
  *bucket.add_children() = metric_result(value_type == "double" ? "integer" : "double", std::nullopt, 0);
  *bucket.add_children() = metric_result(value_type, std::move(value), count);
  return bucket;
}

// A series bucket as the store answers the plan of a target without groupBy.
IndexAggregationEntry series_entry(std::string series_id, std::vector<IndexAggregationEntry> buckets,
                                   std::string value_type = "double",
                                   std::vector<std::string> host_top = {"\"host-a\""}) {
  // The key is unit, kind, temporality, value type and series id, in that order; tests replace
  // single parts by index, for example 3 for the value type and 4 for the series id. series_id is
  // already JSON text, so a caller can pass "null" or a number as well as a quoted string.
  IndexAggregationEntry entry;
  for (std::string key : {std::string("\"ms\""), std::string("\"gauge\""), std::string("\"cumulative\""),
                          "\"" + value_type + "\"", std::move(series_id)}) {
    entry.add_key_json(key);
  }
  // The series count is the sum of its bucket counts, which keeps the total that answer() derives
  // consistent. The count has to be read before the bucket is moved away.
  std::uint64_t count = 0;
  IndexAggregationResult time;
  time.set_name("time");
  for (auto& bucket : buckets) {
    count += bucket.document_count();
    *time.mutable_bucket()->add_entries() = std::move(bucket);
  }
  // With no buckets the loop never touches the bucket variant, so it is selected here. Otherwise
  // "time" would have neither variant set and would be refused as a non-bucket aggregation instead
  // of being read as empty.
  if (buckets.empty()) time.mutable_bucket();
  entry.set_document_count(count);
  *entry.add_children() = time;
  *entry.add_children() = metric_result("host_name", std::nullopt, 0, std::move(host_top));
  *entry.add_children() = metric_result("node_id", std::nullopt, 0, {"7"});
  *entry.add_children() = metric_result("service_name", std::nullopt, 0, {});
  *entry.add_children() = metric_result("collector_id", std::nullopt, 0, {"\"c1\""});
  return entry;
}

// Puts "matched" at index 0 and "series" at index 1, the positions the mutations rely on. Without
// an explicit matched count the sum over the entries is used, so the answer is consistent; passing
// another number simulates observations that no series accounts for, as answer({}, 5) does.
QueryRecordsResponse answer(std::vector<IndexAggregationEntry> entries, std::optional<std::uint64_t> matched = {}) {
  QueryRecordsResponse response;
  std::uint64_t count = 0;
  for (const auto& entry : entries) count += entry.document_count();
  *response.add_aggregation_results() = metric_result("matched", std::to_string(matched.value_or(count)), 0);
  auto* series = response.add_aggregation_results();
  series->set_name("series");
  // Taking the mutable bucket before the loop selects the variant even for an empty entry list, so
  // an answer without series is still a bucket aggregation.
  auto* buckets = series->mutable_bucket();
  for (auto& entry : entries) *buckets->add_entries() = std::move(entry);
  return response;
}

// The plan covers the first hour after the epoch (3,600,000 ms) with an interval of 1,000 ms. The
// aggregation and the grouping are what the tests vary: grouping changes the key shape expected of
// a series, and latest adds its own uniqueness rule.
MetricQueryPlan plan_for(Aggregation aggregation = Aggregation::mean, std::vector<std::string> group_by = {}) {
  Query target;
  target.metric = "cpu";
  target.operation = aggregation;
  target.group_by = std::move(group_by);
  auto plan = build_metric_query(target, {EpochNanos(), EpochNanos(Nanos(3'600'000 * kMs))}, Nanos(1'000 * kMs));
  EXPECT_TRUE(plan);
  return std::move(*plan);
}

// The baseline that mutations start from. The matched count is 2 + 1 + 1 = 4. The first series
// sends its buckets newest first, so sorting is exercised, and the second has integer values, a
// null id and no host name.
QueryRecordsResponse typical_answer() {
  return answer({series_entry("\"s1\"", {time_bucket("2000", 2, "1.5"), time_bucket("1000", 1, "-3")}),
                 series_entry("null", {time_bucket("1000", 1, "7", "integer")}, "integer", {})});
}

// The label map is compared whole, so an extra label fails the test as well as a missing one.
// service_name has no top values in this answer, which is why the first series has no
// resource.service.name entry.
TEST(DecodeMetricResultTest, SeriesCarryKeyAndResourceLabelsAndSortedPoints) {
  auto series = decode_metric_result(plan_for(), typical_answer());
  ASSERT_TRUE(series) << series.error().message();
  ASSERT_EQ(series->size(), 2u);
  const MetricSeries& first = (*series)[0];
  EXPECT_EQ(first.points, (std::vector<MetricPoint>{{1000 * kMs, -3.0}, {2000 * kMs, 1.5}}));
  EXPECT_EQ(first.labels, (std::map<std::string, std::string>{
                              {"prax.metric.unit", "ms"},
                              {"prax.metric.kind", "gauge"},
                              {"prax.metric.temporality", "cumulative"},
                              {"prax.value.type", "double"},
                              {"prax.series.id", "s1"},
                              {"resource.host.name", "host-a"},
                              {"resource.node.id", "7"},
                              {"prax.collector.id", "c1"},
                          }));
  const MetricSeries& second = (*series)[1];
  EXPECT_EQ(second.points, (std::vector<MetricPoint>{{1000 * kMs, 7.0}}));
  // a JSON null key prints as "null"; a resource without top values gives no label
  EXPECT_EQ(second.labels.at("prax.series.id"), "null");
  EXPECT_EQ(second.labels.count("resource.host.name"), 0u);
  EXPECT_EQ(second.labels.count("resource.service.name"), 0u);
}

TEST(DecodeMetricResultTest, GroupByLabelsComeFromTheKeyAsWritten) {
  // Grouped series have no series id: the key is the four fixed parts followed by one value per
  // groupBy name, in plan order. The entry below has no resource children at all, yet it must
  // decode, and the label count of 6 (four fixed plus two grouped) shows that nothing else is
  // added.
  auto plan = plan_for(Aggregation::sum, {"resource.host.name", "attributes.shard"});
  IndexAggregationEntry entry;
  // The blanks around "h1" are legal JSON whitespace and must not end up in the label.
  for (const char* key : {"\"ms\"", "\"gauge\"", "\"delta\"", "\"integer\"", " \"h1\" ", "42"}) {
    entry.add_key_json(key);
  }
  entry.set_document_count(1);
  IndexAggregationResult time;
  time.set_name("time");
  *time.mutable_bucket()->add_entries() = time_bucket("5", 1, "12", "integer");
  *entry.add_children() = time;
  auto series = decode_metric_result(plan, answer({entry}));
  ASSERT_TRUE(series) << series.error().message();
  ASSERT_EQ(series->size(), 1u);
  EXPECT_EQ((*series)[0].labels.at("resource.host.name"), "h1");
  EXPECT_EQ((*series)[0].labels.at("attributes.shard"), "42");
  EXPECT_EQ((*series)[0].labels.size(), 6u);
  EXPECT_EQ((*series)[0].points, (std::vector<MetricPoint>{{5 * kMs, 12.0}}));
}

TEST(DecodeMetricResultTest, KeyValuesPrintAsTheirTextOrCompactJson) {
  // Seven groupBy names give a key of 4 + 7 = 11 parts, and the values after the fourth are
  // matched to these names by position.
  auto plan = plan_for(Aggregation::mean, {"state", "shard", "stall", "method", "device", "outcome", "protocol"});
  IndexAggregationEntry entry;
  for (const char* key : {"\"ms\"", "\"gauge\"", "\"delta\"", "\"double\"", "{\"b\":1,\"a\":[true,1.0,\"\\u00e9\"]}",
                          "-5", "\"a\\nb\"", "1.50", "-0", "-9223372036854775808", "\"\""}) {
    entry.add_key_json(key);
  }
  // A count of 0 with an empty time bucket, matched by the 0 passed to answer(), is a valid series
  // without points for a mean. The same shape is refused for latest.
  entry.set_document_count(0);
  IndexAggregationResult time;
  time.set_name("time");
  time.mutable_bucket();
  *entry.add_children() = time;
  auto series = decode_metric_result(plan, answer({entry}, 0));
  ASSERT_TRUE(series) << series.error().message();
  const auto& labels = (*series)[0].labels;
  EXPECT_EQ(labels.at("state"), "{\"a\":[true,1.0,\"\xc3\xa9\"],\"b\":1}");
  EXPECT_EQ(labels.at("shard"), "-5");
  EXPECT_EQ(labels.at("stall"), "a\nb");
  EXPECT_EQ(labels.at("method"), "1.5");
  // The integer -0 loses its sign, while the next key, the smallest signed 64-bit integer, has to
  // survive without passing through a double.
  EXPECT_EQ(labels.at("device"), "0");
  EXPECT_EQ(labels.at("outcome"), "-9223372036854775808");
  // An empty string is a value of its own: the label is present and empty, not left out.
  EXPECT_EQ(labels.at("protocol"), "");
  EXPECT_TRUE((*series)[0].points.empty());
}

// Float keys and top values print in the shortest form that reads back as the same
// number, on both readings of an answer.
TEST(DecodeMetricResultTest, FloatLabelsTakeTheirShortestForm) {
  // Pairs of JSON text and expected label. The last two show that 2 and 2.0 remain different
  // labels, because shortening does not turn a float into an integer.
  const std::pair<const char*, const char*> numbers[] = {
      {"169328.9164401905", "169328.9164401905"}, {"1e23", "1e+23"}, {"[1e23]", "[1e+23]"}, {"2", "2"}, {"2.0", "2.0"}};
  for (const auto& [json, text] : numbers) {
    SCOPED_TRACE(json);
    // The same text serves as the series id and as the host name top value, since those labels
    // come from different places in the answer and have to print alike.
    IndexAggregationEntry entry = series_entry(json, {time_bucket("1000", 1, "7")}, "double", {json});
    const QueryRecordsResponse response = answer({entry});
    auto series = decode_metric_result(plan_for(), response);
    ASSERT_TRUE(series) << series.error().message();
    EXPECT_EQ((*series)[0].labels.at("prax.series.id"), text);
    EXPECT_EQ((*series)[0].labels.at("resource.host.name"), text);
    auto from_bytes = decode_metric_answer_bytes(plan_for(), response.SerializeAsString());
    ASSERT_TRUE(from_bytes) << from_bytes.error().message();
    EXPECT_EQ(*from_bytes, *series);
  }
}

TEST(DecodeMetricResultTest, NoSeries) {
  auto none = decode_metric_result(plan_for(), answer({}, 0));
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  // The series add up to 0 documents but the store reports 5 matches, so an empty list would hide
  // data. It is refused with the same text as a partial shortfall.
  auto missing = decode_metric_result(plan_for(), answer({}, 5));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "Metric grouping omitted observations: a requested dimension is missing or the series limit was reached");
}

using Mutation = std::function<void(QueryRecordsResponse&)>;

// Only usable while result 1 still holds a bucket: asking for a mutable variant replaces whichever
// other variant was set and drops its content.
IndexAggregationEntry& first_series(QueryRecordsResponse& a) {
  return *a.mutable_aggregation_results(1)->mutable_bucket()->mutable_entries(0);
}
// In typical_answer() this is the 2000 ms bucket with 2 documents, the first sent but the second
// point after sorting.
IndexAggregationEntry& first_bucket(QueryRecordsResponse& a) {
  return *first_series(a).mutable_children(0)->mutable_bucket()->mutable_entries(0);
}
// Child 1 is the value matching the series type. Child 0 is the empty result of the other numeric
// type.
IndexAggregationResult& first_value(QueryRecordsResponse& a) { return *first_bucket(a).mutable_children(1); }

// Each inconsistency an answer can have, with the text it fails with.
std::vector<std::pair<Mutation, std::string_view>> inconsistencies() {
  // Each mutation breaks a fresh typical answer in one place, and the numbers depend on it.
  // Matched "5" disagrees with the 4 documents present; UINT64_MAX plus the second series' 1
  // wraps; contributing counts of 1 and 3 sit on either side of the first bucket's 2 documents;
  // time key "1000" collides with the other bucket. Time key 18446744073710 becomes
  // 18446744073710000000 ns, just above the 64-bit maximum of 18446744073709551615. "4.0" is
  // refused although it equals 4, as the count must be written as an integer.
  return {
      {[](auto& a) { a.mutable_aggregation_results(0)->set_name("Matched"); }, "Sorvik omitted aggregate matched"},
      {[](auto& a) { a.mutable_aggregation_results(0)->mutable_metric()->clear_value_json(); },
       "Sorvik omitted the matching document count"},
      {[](auto& a) { a.mutable_aggregation_results(0)->mutable_metric()->set_value_json("-3"); },
       "Sorvik omitted the matching document count"},
      {[](auto& a) { a.mutable_aggregation_results(0)->mutable_metric()->set_value_json("4.0"); },
       "Sorvik omitted the matching document count"},
      {[](auto& a) { a.mutable_aggregation_results(0)->mutable_metric()->set_value_json("\"4\""); },
       "Sorvik omitted the matching document count"},
      {[](auto& a) { a.mutable_aggregation_results(0)->mutable_bucket(); },
       "Sorvik returned a non-scalar aggregation for matched"},
      {[](auto& a) { a.mutable_aggregation_results(1)->set_name("other"); }, "Sorvik omitted aggregate series"},
      {[](auto& a) { a.mutable_aggregation_results(1)->mutable_metric(); },
       "Sorvik returned a non-bucket aggregation for series"},
      {[](auto& a) { a.mutable_aggregation_results(1)->mutable_bucket()->set_next_page_token("x"); },
       "Metric series result is incomplete"},
      {[](auto& a) { a.mutable_aggregation_results(0)->mutable_metric()->set_value_json("5"); },
       "Metric grouping omitted observations: a requested dimension is missing or the series limit was reached"},
      {[](auto& a) { first_series(a).set_document_count(UINT64_MAX); }, "Metric document count overflow"},
      {[](auto& a) { first_series(a).mutable_key_json()->RemoveLast(); }, "Unexpected metric group key shape"},
      {[](auto& a) { first_series(a).set_key_json(4, "\"s1"); }, "Invalid metric group key"},
      {[](auto& a) { first_series(a).set_key_json(3, "\"float\""); },
       "Native scalar aggregation cannot evaluate metric value type float"},
      {[](auto& a) { first_series(a).set_key_json(3, "1"); },
       "Native scalar aggregation cannot evaluate metric value type 1"},
      {[](auto& a) { first_series(a).mutable_children(1)->set_name("host"); }, "Sorvik omitted aggregate host_name"},
      {[](auto& a) { first_series(a).mutable_children(0)->set_name("times"); }, "Sorvik omitted aggregate time"},
      {[](auto& a) { first_series(a).mutable_children(0)->mutable_metric(); },
       "Sorvik returned a non-bucket aggregation for time"},
      {[](auto& a) { first_series(a).mutable_children(0)->mutable_bucket()->set_next_page_token("x"); },
       "Metric time buckets are incomplete"},
      {[](auto& a) { first_bucket(a).add_key_json("1"); }, "Unexpected metric time bucket key"},
      {[](auto& a) { first_bucket(a).clear_key_json(); }, "Unexpected metric time bucket key"},
      {[](auto& a) { first_bucket(a).set_key_json(0, "18446744073710"); }, "Metric time overflow"},
      {[](auto& a) { first_bucket(a).set_key_json(0, "1000"); }, "Duplicate native metric time bucket"},
      {[](auto& a) { first_value(a).set_name("value"); }, "Sorvik omitted aggregate double"},
      {[](auto& a) { first_value(a).mutable_metric()->set_contributing_count(1); },
       "Native numeric aggregation encountered non-finite or missing metric values"},
      {[](auto& a) { first_value(a).mutable_metric()->set_contributing_count(3); },
       "Native numeric aggregation encountered non-finite or missing metric values"},
      {[](auto& a) { first_value(a).mutable_bucket(); }, "Sorvik returned a non-scalar aggregation for double"},
      {[](auto& a) { first_value(a).mutable_metric()->clear_value_json(); },
       "Sorvik omitted a scalar metric aggregate"},
      {[](auto& a) { first_value(a).mutable_metric()->set_value_json("\"1.5\""); },
       "Sorvik metric aggregate is not numeric"},
      {[](auto& a) { first_value(a).mutable_metric()->set_value_json("null"); },
       "Sorvik metric aggregate is not numeric"},
  };
}

TEST(DecodeMetricResultTest, EveryInconsistencyFailsWithItsText) {
  for (const auto& [mutate, text] : inconsistencies()) {
    // Built anew for each case so that damage does not pile up and an earlier fault cannot hide
    // the one under test.
    QueryRecordsResponse a = typical_answer();
    mutate(a);
    auto decoded = decode_metric_result(plan_for(), a);
    ASSERT_FALSE(decoded) << text;
    EXPECT_EQ(decoded.error().message(), text);
  }
}

TEST(DecodeMetricResultTest, ValueTypeIsJudgedBeforeResourceLabelsAreRead) {
  // A string series whose bucket lacks its host_name child: the value type is what is refused.
  QueryRecordsResponse a = typical_answer();
  // Two faults at once fix the order of the checks: the type error must win, since it tells the
  // user what the query cannot do, while a missing child would mislead.
  first_series(a).set_key_json(3, "\"string\"");
  // Child 1 is host_name; removing it moves the later children down by one, so positions past it
  // no longer match those of series_entry.
  first_series(a).mutable_children()->DeleteSubrange(1, 1);
  auto decoded = decode_metric_result(plan_for(), a);
  ASSERT_FALSE(decoded);
  EXPECT_EQ(decoded.error().message(), "Native scalar aggregation cannot evaluate metric value type string");
  // With an evaluable type the same bucket is refused for the missing child.
  first_series(a).set_key_json(3, "\"double\"");
  decoded = decode_metric_result(plan_for(), a);
  ASSERT_FALSE(decoded);
  EXPECT_EQ(decoded.error().message(), "Sorvik omitted aggregate host_name");
}

TEST(DecodeMetricResultTest, MalformedJsonFailsWithTheReadersError) {
  // The time keys cover a fraction, a negative number, a quoted number and one above the unsigned
  // 64-bit range. The values cover broken syntax, empty text and 1e400, which exceeds the range of
  // a double. The last two put a broken top value under node_id and trailing text after the
  // matched count.
  const Mutation kCases[] = {
      [](auto& a) { first_bucket(a).set_key_json(0, "1.5"); },
      [](auto& a) { first_bucket(a).set_key_json(0, "-1"); },
      [](auto& a) { first_bucket(a).set_key_json(0, "\"1000\""); },
      [](auto& a) { first_bucket(a).set_key_json(0, "99999999999999999999"); },
      [](auto& a) { first_value(a).mutable_metric()->set_value_json("1.5.2"); },
      [](auto& a) { first_value(a).mutable_metric()->set_value_json(""); },
      [](auto& a) { first_value(a).mutable_metric()->set_value_json("1e400"); },
      [](auto& a) {
        first_series(a).mutable_children(2)->mutable_metric()->mutable_top_values(0)->set_value_json("{");
      },
      [](auto& a) { a.mutable_aggregation_results(0)->mutable_metric()->set_value_json("3 4"); },
  };
  for (const auto& mutate : kCases) {
    QueryRecordsResponse a = typical_answer();
    mutate(a);
    auto decoded = decode_metric_result(plan_for(), a);
    ASSERT_FALSE(decoded);
    // The exact wording is left open, only "invalid" has to appear. The search is case-sensitive,
    // so the fixed text "Invalid metric group key" would not satisfy it.
    EXPECT_NE(decoded.error().message().find("invalid"), std::string::npos) << decoded.error().message();
  }
  // a deeply nested key is refused by the reader's depth bound rather than recursed into
  {
    QueryRecordsResponse deep = typical_answer();
    // The 100,000 brackets are balanced, so the text is well-formed JSON and nesting depth is the
    // only ground for refusing it.
    first_series(deep).set_key_json(4, std::string(100000, '[') + std::string(100000, ']'));
    auto refused = decode_metric_result(plan_for(), deep);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "Invalid metric group key");
  }
  // the group key keeps the reader's error as its cause
  QueryRecordsResponse a = typical_answer();
  first_series(a).set_key_json(0, "[1,");
  auto decoded = decode_metric_result(plan_for(), a);
  ASSERT_FALSE(decoded);
  EXPECT_EQ(decoded.error().message(), "Invalid metric group key");
  ASSERT_NE(decoded.error().cause(), nullptr);
}

TEST(DecodeMetricResultTest, AcceptedValueForms) {
  // Metric values may be any JSON number, unlike time keys and the matched count. Integers beyond
  // 64 bits are read as doubles, and 18446744073709551615 rounds to the nearest one, as the
  // expected literal does. The "-0" case does not check the sign, because -0.0 and 0.0 compare
  // equal.
  const std::pair<std::string_view, double> kValues[] = {{"-3", -3.0},
                                                         {"0", 0.0},
                                                         {"-0", 0.0},
                                                         {" 2.5e3 ", 2500.0},
                                                         {"18446744073709551615", 18446744073709551615.0},
                                                         {"123456789012345678901234", 123456789012345678901234.0},
                                                         {"1E-2", 0.01}};
  for (auto [json, expected] : kValues) {
    QueryRecordsResponse a = typical_answer();
    first_value(a).mutable_metric()->set_value_json(std::string(json));
    auto decoded = decode_metric_result(plan_for(), a);
    ASSERT_TRUE(decoded) << json << ": " << decoded.error().message();
    // the first bucket sent (2000 ms) is the second point after sorting
    EXPECT_EQ((*decoded)[0].points[1].value, expected) << json;
  }
  // the largest time key that still fits in nanoseconds
  QueryRecordsResponse a = typical_answer();
  // 18446744073709 ms is 18446744073709000000 ns, 551,615 below the 64-bit maximum. One
  // millisecond more is the "Metric time overflow" case of the inconsistency table.
  first_bucket(a).set_key_json(0, "18446744073709");
  auto decoded = decode_metric_result(plan_for(), a);
  ASSERT_TRUE(decoded);
  EXPECT_EQ((*decoded)[0].points[1].time, 18446744073709u * kMs);
}

TEST(DecodeMetricResultTest, DuplicateTimesAreFoundOutOfOrderToo) {
  // The two buckets at 3 ms are first and last, so a check that compares only neighbours in the
  // order sent would miss them.
  auto duplicate = answer({series_entry("\"s\"", {time_bucket("3", 1, "1"), time_bucket("1", 1, "1"),
                                                  time_bucket("2", 1, "1"), time_bucket("3", 1, "1")})});
  auto decoded = decode_metric_result(plan_for(), duplicate);
  ASSERT_FALSE(decoded);
  EXPECT_EQ(decoded.error().message(), "Duplicate native metric time bucket");

  auto shuffled = answer({series_entry("\"s\"", {time_bucket("3", 1, "3"), time_bucket("1", 1, "1"),
                                                 time_bucket("4", 1, "4"), time_bucket("2", 1, "2")})});
  auto sorted = decode_metric_result(plan_for(), shuffled);
  ASSERT_TRUE(sorted);
  EXPECT_EQ((*sorted)[0].points, (std::vector<MetricPoint>{{1 * kMs, 1}, {2 * kMs, 2}, {3 * kMs, 3}, {4 * kMs, 4}}));
}

TEST(DecodeMetricResultTest, LatestNeedsOneObservationInTheNewestMillisecond) {
  const std::string_view kText =
      "Latest requires a unique observation per group at the newest millisecond. Add grouping dimensions or filter "
      "to a single series";
  // For latest, a series must come down to exactly one bucket holding exactly one document; the
  // point is then decoded like any other.
  auto plan = plan_for(Aggregation::latest);
  auto unique = decode_metric_result(plan, answer({series_entry("\"s\"", {time_bucket("9", 1, "4")})}));
  ASSERT_TRUE(unique) << unique.error().message();
  EXPECT_EQ((*unique)[0].points, (std::vector<MetricPoint>{{9 * kMs, 4.0}}));

  // The three ways to break the rule: two documents in the newest millisecond, no bucket at all,
  // and a second, older bucket. The counts agree in each, so nothing but the latest rule can
  // refuse them.
  for (auto entry : {series_entry("\"s\"", {time_bucket("9", 2, "4")}), series_entry("\"s\"", {}),
                     series_entry("\"s\"", {time_bucket("9", 1, "4"), time_bucket("8", 1, "4")})}) {
    auto refused = decode_metric_result(plan, answer({entry}));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), kText);
  }
}

TEST(DecodeMetricResultTest, SeriesAndPointLimits) {
  std::vector<IndexAggregationEntry> entries;
  // The bare numbers used as series ids are valid JSON keys, so each series has a distinct one.
  // 1,000 series are the most that is accepted, and the 1,001st pushed below is refused.
  for (int i = 0; i < 1000; ++i) entries.push_back(series_entry(std::to_string(i), {time_bucket("1", 1, "1")}));
  EXPECT_TRUE(decode_metric_result(plan_for(), answer(entries)));
  entries.push_back(series_entry("1000", {time_bucket("1", 1, "1")}));
  auto refused = decode_metric_result(plan_for(), answer(entries));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "Metric query exceeds the series limit");

  // 1,000 series of 100 points are exactly 100,000 points; one more point is refused
  std::vector<IndexAggregationEntry> full;
  for (int s = 0; s < 1000; ++s) {
    std::vector<IndexAggregationEntry> buckets;
    for (int p = 0; p < 100; ++p) buckets.push_back(time_bucket(std::to_string(p), 1, "1"));
    full.push_back(series_entry(std::to_string(s), std::move(buckets)));
  }
  QueryRecordsResponse most = answer(std::move(full));
  EXPECT_TRUE(decode_metric_result(plan_for(), most));
  // A reference into the answer, so the edits below change it in place. Keys 0 to 99 are taken,
  // which makes "100" a new time and not a duplicate.
  auto& last = *most.mutable_aggregation_results(1)->mutable_bucket()->mutable_entries(999);
  *last.mutable_children(0)->mutable_bucket()->add_entries() = time_bucket("100", 1, "1");
  // The series count and the matched count both grow with the added bucket. If either stayed
  // behind, the answer would be refused for omitted observations and the point limit would not be
  // what is tested.
  last.set_document_count(101);
  most.mutable_aggregation_results(0)->mutable_metric()->set_value_json("100001");
  auto too_many = decode_metric_result(plan_for(), most);
  ASSERT_FALSE(too_many);
  EXPECT_EQ(too_many.error().message(), "Metric query exceeds the point limit");
}

TEST(AggregationResultTest, LookupTakesTheFirstOfAName) {
  // find_aggregation goes by name and returns a pointer into the answer, so the message has to
  // outlive the result found.
  QueryRecordsResponse a;
  *a.add_aggregation_results() = metric_result("x", "1");
  *a.add_aggregation_results() = metric_result("x", "2");
  auto found = find_aggregation(a.aggregation_results(), "x");
  ASSERT_TRUE(found);
  EXPECT_EQ((*found)->metric().value_json(), "1");
  // an empty value_json is present, and is not JSON
  auto empty = scalar_value(metric_result("e", ""));
  ASSERT_FALSE(empty);
  // An unset value is a success holding an empty optional, while text that does not parse is an
  // error. Callers need the difference to tell a missing aggregate from a malformed one.
  auto absent = scalar_value(metric_result("e", std::nullopt));
  ASSERT_TRUE(absent);
  EXPECT_FALSE(absent->has_value());
  // A result with neither variant set is refused by both helpers: it counts as neither scalar nor
  // bucket, and the name goes into the message.
  IndexAggregationResult unset;
  unset.set_name("u");
  EXPECT_EQ(scalar_value(unset).error().message(), "Sorvik returned a non-scalar aggregation for u");
  EXPECT_EQ(expect_bucket_result(unset).error().message(), "Sorvik returned a non-bucket aggregation for u");
}

// What decoding gives, in a form two decoders can be compared by: the series, or the text.
std::string outcome_text(const prax::Result<std::vector<MetricSeries>>& decoded) {
  // The prefix keeps the two kinds of outcome apart: a success is either empty text or starts with
  // "series". fmt prints a double in its shortest round-trip form, so points that differ in value
  // also differ in text.
  if (!decoded) return "refused: " + decoded.error().message();
  std::string text;
  for (const auto& series : *decoded) {
    text += "series";
    for (const auto& [name, value] : series.labels) text += " " + name + "=" + value;
    for (const auto& point : series.points) text += fmt::format(" {}:{}", point.time, point.value);
    text += "\n";
  }
  return text;
}

// Today's road: the strict decoding into the generated answer, then its decoding.
std::string through_generated_parse(const MetricQueryPlan& plan, std::string_view bytes) {
  // The reference for the byte decoder. A failure of the wire decoding and one of the metric
  // decoding get the same prefix, so the byte decoder has to reproduce either message exactly,
  // whichever stage it comes from.
  QueryRecordsResponse parsed;
  if (auto decoded = store_client::decode_wire_message(bytes, parsed); !decoded) return "refused: " + decoded.error();
  return outcome_text(decode_metric_result(plan, parsed));
}

// Asserts agreement, not success: two equal refusals pass. A test that needs a decoded result has
// to check that separately.
void expect_same_outcome(const MetricQueryPlan& plan, std::string_view bytes, std::string_view what) {
  EXPECT_EQ(outcome_text(decode_metric_answer_bytes(plan, bytes)), through_generated_parse(plan, bytes)) << what;
}

// Frames a run of bytes as one protobuf field of wire type 2. For example, number 1 with "time"
// gives tag 0x0A, length 4 and the four letters. It allows layouts that serializing a message
// would not produce, such as one field split over several occurrences.
std::string length_delimited(int number, std::string_view run) {
  std::string bytes;
  google::protobuf::io::StringOutputStream stream(&bytes);
  {
    // Kept in an inner scope because the coded stream gives back its unused buffer on destruction;
    // only then does the string have its final length.
    google::protobuf::io::CodedOutputStream out(&stream);
    out.WriteTag(static_cast<std::uint32_t>(number << 3 | 2));
    out.WriteVarint32(static_cast<std::uint32_t>(run.size()));
    out.WriteRaw(run.data(), static_cast<int>(run.size()));
  }
  return bytes;
}

TEST(DecodeMetricAnswerBytesTest, AgreesWithTheGeneratedParseOnEveryAnswer) {
  // These answers range from accepted to refused, and the mutated ones are the same that the
  // message decoder is tested with, so both readings cover one set of faults.
  std::vector<std::pair<std::string, QueryRecordsResponse>> answers = {
      {"typical", typical_answer()},
      {"no series", answer({}, 0)},
      {"missing series", answer({}, 5)},
  };
  for (const auto& [mutate, text] : inconsistencies()) {
    QueryRecordsResponse a = typical_answer();
    mutate(a);
    answers.emplace_back(std::string(text), std::move(a));
  }
  {
    QueryRecordsResponse a = typical_answer();
    // completed and hits are filled in although the metric decoding has no use for them. The byte
    // decoder must step over them without a change to the outcome.
    first_series(a).mutable_children(0)->mutable_bucket()->mutable_entries(0)->add_completed()->set_name("time");
    first_value(a).mutable_metric()->add_hits()->set_object_version(3);
    answers.emplace_back("fields the decoding does not read", std::move(a));
  }
  {
    QueryRecordsResponse a = typical_answer();
    first_series(a).mutable_children(1)->mutable_metric()->mutable_top_values(0)->clear_value_json();
    answers.emplace_back("a top value without its text", std::move(a));
  }
  for (const auto& [name, a] : answers) {
    // Each answer is decoded under two plans, because latest applies an extra rule that could be
    // reached at a different point by the two decoders.
    expect_same_outcome(plan_for(), a.SerializeAsString(), name);
    expect_same_outcome(plan_for(Aggregation::latest), a.SerializeAsString(), name + ", latest");
  }

  // Occurrences of one message field merge: here the "series" result arrives in two parts,
  // the first value in three (a metric, a bucket that replaces it, a metric again), and
  // a whole answer twice.
  const QueryRecordsResponse typical = typical_answer();
  std::string series_first = typical.aggregation_results(1).SerializeAsString();
  // This part has no name and adds one series with a single document. Appending its bytes to those
  // of another result merges the two, so the entries are joined and the name "series" is kept.
  IndexAggregationResult rest;
  *rest.mutable_bucket()->add_entries() = series_entry("\"s3\"", {time_bucket("5", 1, "2")});
  // Field 5 of the answer is its list of aggregation results. The matched count is still 4 here
  // while the merged series hold 5 documents, so both readings have to refuse it.
  std::string merged_series = length_delimited(5, typical.aggregation_results(0).SerializeAsString()) +
                              length_delimited(5, series_first + rest.SerializeAsString());
  expect_same_outcome(plan_for(), merged_series, "series in two parts (count mismatch)");
  QueryRecordsResponse matched_three = typical;
  // 4 documents from the typical answer plus 1 from the added series make 5, so this version is
  // consistent.
  matched_three.mutable_aggregation_results(0)->mutable_metric()->set_value_json("5");
  merged_series = length_delimited(5, matched_three.aggregation_results(0).SerializeAsString()) +
                  length_delimited(5, series_first + rest.SerializeAsString());
  expect_same_outcome(plan_for(), merged_series, "series in two parts");
  // The comparison above would also hold for two equal refusals, so the number of series is
  // checked to prove that the parts were really merged.
  auto three = decode_metric_answer_bytes(plan_for(), merged_series);
  ASSERT_TRUE(three) << three.error().message();
  EXPECT_EQ(three->size(), 3u);

  std::string whole = typical.SerializeAsString();
  // Results are a repeated field, so doubling the bytes appends instead of merging, and the answer
  // then has two results named "matched" and two named "series".
  expect_same_outcome(plan_for(), whole + whole, "answer twice");

  // Tails appended to a complete metric value. A bucket tail replaces the metric, so a metric
  // following it starts out empty: it has a contributing count of 2, equal to the bucket's
  // documents, but no value text. The same metric tail without the bucket merges into the existing
  // one and leaves its value in place.
  IndexAggregationResult value_as_bucket;
  value_as_bucket.mutable_bucket()->set_next_page_token("t");
  IndexAggregationResult value_again;
  value_again.mutable_metric()->set_contributing_count(2);
  for (const auto& [tail, what] : {std::pair{value_as_bucket.SerializeAsString(), "variant switched to bucket"},
                                   std::pair{value_as_bucket.SerializeAsString() + value_again.SerializeAsString(),
                                             "variant switched back to an empty metric"},
                                   std::pair{value_again.SerializeAsString(), "metric merged"}}) {
    QueryRecordsResponse a = typical;
    // The bucket of the first point: its value result followed by the extra parts.
    IndexAggregationEntry& bucket = first_bucket(a);
    // Both parts end up inside a single child field, so the tail continues the same result and
    // does not become another child.
    std::string parts = bucket.children(1).SerializeAsString() + tail;
    bucket.mutable_children()->RemoveLast();
    // Fields may follow each other in any order on the wire, so the rebuilt child can be appended
    // after the serialized rest. It still comes after the empty child of the other type, as
    // before.
    std::string bucket_bytes = bucket.SerializeAsString() + length_delimited(4, parts);
    // Rebuild the outer layers around the hand-made bucket bytes.
    IndexAggregationEntry& series = first_series(a);
    // A copy, because the child it comes from is deleted from the series below. The bucket
    // reference points into that child too and must not be used after the deletion; its bytes have
    // been taken by then.
    IndexAggregationResult time = series.children(0);
    time.mutable_bucket()->mutable_entries()->DeleteSubrange(0, 1);
    // The hand-made bucket goes before the remaining ones, which keeps the order in which the
    // buckets were sent.
    std::string time_bytes = length_delimited(1, "time") +
                             length_delimited(2, length_delimited(1, bucket_bytes) + time.bucket().SerializeAsString());
    series.mutable_children()->DeleteSubrange(0, 1);
    // The time result becomes the last child here instead of the first. That is acceptable because
    // children are found by name.
    std::string series_bytes = series.SerializeAsString() + length_delimited(4, time_bytes);
    IndexAggregationResult series_result = a.aggregation_results(1);
    series_result.mutable_bucket()->mutable_entries()->DeleteSubrange(0, 1);
    // The outermost layers: field 5 holds a result, its field 1 the name and field 2 the bucket,
    // whose field 1 holds the entries. The rebuilt series goes first, followed by the untouched
    // one.
    std::string answer_bytes =
        length_delimited(5, a.aggregation_results(0).SerializeAsString()) +
        length_delimited(
            5, length_delimited(1, "series") +
                   length_delimited(2, length_delimited(1, series_bytes) + series_result.bucket().SerializeAsString()));
    expect_same_outcome(plan_for(), answer_bytes, what);
  }
}

TEST(DecodeMetricAnswerBytesTest, RefusesMangledBytesAsTheStrictDecodingDoes) {
  const std::string wire = typical_answer().SerializeAsString();
  // Makes sure the unmangled bytes decode, so that the comparisons below start from an answer that
  // is accepted.
  ASSERT_TRUE(decode_metric_answer_bytes(plan_for(), wire));
  // A cut may fall on a field boundary, where the shorter bytes are still a well-formed message
  // that merely lacks results. The empty prefix is such a case, so outcomes are compared and a
  // decode error is not demanded.
  for (std::size_t length = 0; length < wire.size(); ++length) {
    expect_same_outcome(plan_for(), wire.substr(0, length), fmt::format("prefix of {} bytes", length));
  }
  // The fixed seed gives the same sequence on each run, so a failing round number can be
  // reproduced.
  std::mt19937 random(11);
  for (int round = 0; round < 3000; ++round) {
    std::string mangled = wire;
    // Overwrites one to three bytes, depending on the round. A draw may hit the same place twice
    // or write the byte already there, so some copies can remain valid, which the comparison
    // allows for.
    for (int flips = 0; flips < 1 + round % 3; ++flips) {
      mangled[random() % mangled.size()] = static_cast<char>(random() & 0xFF);
    }
    expect_same_outcome(plan_for(), mangled, fmt::format("mangled copy {}", round));
  }
  // Text that is not UTF-8 and a deep nest are refused with the decoder's text.
  QueryRecordsResponse marked = typical_answer();
  // A marker that occurs once in the bytes, so the position to damage can be found by searching.
  first_value(marked).set_name("utf8-marker");
  std::string bad_name = marked.SerializeAsString();
  // One byte is exchanged for one byte, so the length prefixes around it stay correct. 0xFF cannot
  // occur in UTF-8, which leaves the encoding as the only fault.
  bad_name.replace(bad_name.find("utf8-marker"), 1, "\xff");
  expect_same_outcome(plan_for(), bad_name, "name not UTF-8");
  // Agreement alone would not show why the bytes were refused, so the start of the text is pinned
  // as well. The path names the innermost field first and then the fields enclosing it.
  EXPECT_TRUE(
      decode_metric_answer_bytes(plan_for(), bad_name)
          .error()
          .message()
          .starts_with("Sorvik message decode failed: IndexAggregationResult.name: IndexAggregationEntry.children: "));
  std::string nested;
  // Wraps three messages around the previous run per level: a child in field 4 of an entry, the
  // entry in field 1 of a bucket, the bucket in field 2 of a result.
  for (int level = 0; level < 101; ++level)
    nested = length_delimited(2, length_delimited(1, length_delimited(4, nested)));
  expect_same_outcome(plan_for(), length_delimited(5, nested), "101 levels");
}

}  // namespace
}  // namespace prax::grafana
