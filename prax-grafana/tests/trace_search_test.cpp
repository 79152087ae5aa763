/*
 * Pins both halves of the trace search: turning a target and a time window into a store query, and
 * turning the store's aggregation answer into one "Traces" frame. The building tests flatten
 * predicate trees to short strings, so that the order and content of the leaves are compared at
 * once. The decoding tests start from a well-formed entry and spoil one part at a time, matching
 * the exact error text. The two halves are linked by names and sizes: the aggregation names and
 * the extra group requested by the query are what the decoder relies on.
 */
#include "prax_grafana/traces/trace_search.hpp"

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <backend/arrow_ipc.hpp>
#include <testing/arrow/read_frame.hpp>

namespace prax::grafana {
namespace {

namespace v1 = ::sorvik::v1;
using platform::backend::NullableTimeColumn;
using platform::backend::StringColumn;
using platform::backend::TimeNs;
using platform::backend::UInt64Column;

// [start, end] as milliseconds since the epoch.
MillisRange millis(std::uint64_t start, std::uint64_t end) {
  return {EpochMillis(Millis(start)), EpochMillis(Millis(end))};
}

// A target that passes the checks as it stands. Refusal cases change a copy of it, so the altered
// fields alone cause the error.
Query search_target() {
  Query target;
  target.signal = "traces";
  target.limit = 20;
  return target;
}

// A leaf as "field op value" for compact comparisons.
std::string leaf_text(const v1::PredicateExpression& expression) {
  // Reading an unset protobuf message yields defaults, so a wrong node kind is returned as visible
  // text instead of an empty-looking leaf.
  if (!expression.has_field_predicate()) return "<not a leaf>";
  const auto& leaf = expression.field_predicate();
  // The operator appears as its enum number and the values as stored JSON text, which is why
  // expected strings keep their quotes, as in host_name 1 "h1".
  std::string text = leaf.field() + " " + std::to_string(leaf.operator_());
  for (const auto& value : leaf.values()) text += " " + value;
  return text;
}

std::vector<std::string> conjunction_leaves(const v1::PredicateExpression& expression) {
  std::vector<std::string> leaves;
  // The marker keeps a missing conjunction apart from an empty one, which gives an empty list.
  if (!expression.has_conjunction()) return {"<not a conjunction>"};
  for (const auto& child : expression.conjunction().children()) leaves.push_back(leaf_text(child));
  return leaves;
}

// The group's own filter, below its signal leaf.
std::vector<std::string> group_filter_leaves(const v1::KeyedGroupRequest& group, std::string_view signal) {
  // The group must have at least one input, as the index is not checked here.
  const auto& predicate = group.inputs(0).predicate();
  EXPECT_TRUE(predicate.has_conjunction());
  EXPECT_EQ(predicate.conjunction().children_size(), 2);
  // ASSERT macros need a void function, so this return guards the child accesses below. The empty
  // list it gives is not mistaken for success, because the expectation above has already failed.
  if (predicate.conjunction().children_size() != 2) return {};
  EXPECT_EQ(leaf_text(predicate.conjunction().children(0)), "signal 1 \"" + std::string(signal) + "\"");
  return conjunction_leaves(predicate.conjunction().children(1));
}

TEST(KeyedGroupTest, SelectsTraceIdsWithMatchingRecords) {
  v1::PredicateExpression filter;
  // Touching the mutable accessor selects the conjunction without adding children, so the filter
  // is present but empty.
  filter.mutable_conjunction();
  const auto group = keyed_group("matching_logs", "log", filter);
  EXPECT_EQ(group.key_field(), "trace_id");
  EXPECT_EQ(group.name(), "matching_logs");
  ASSERT_EQ(group.inputs_size(), 1);
  const auto& input = group.inputs(0);
  EXPECT_EQ(input.name(), "matching_logs");
  EXPECT_TRUE(input.bucket().empty());
  EXPECT_EQ(input.key_field(), "trace_id");
  EXPECT_TRUE(input.field_5().empty());
  EXPECT_TRUE(group_filter_leaves(group, "log").empty());
  // Stops the test when the filter is absent; otherwise checks such as operation 0 and an empty
  // field would pass on protobuf defaults.
  ASSERT_TRUE(group.has_filter() && group.filter().has_value());
  EXPECT_EQ(group.filter().value().input(), "matching_logs");
  EXPECT_EQ(group.filter().value().operation(), 0);
  EXPECT_TRUE(group.filter().value().field().empty());
  EXPECT_FALSE(group.filter().value().has_missing_fallback_json());
  EXPECT_EQ(group.filter().operator_(), 6);
  EXPECT_EQ(group.filter().value_json(), "0");
}

TEST(BuildTraceSearchTest, SpanFilterLeavesInOrder) {
  Query target = search_target();
  // The labels are written with service.name first, yet their leaves are expected in key order:
  // host.name, prax.collector.id, service.name. The quote inside the collector value checks JSON
  // escaping.
  target.labels = {{"service.name", "api"}, {"host.name", "h1"}, {"prax.collector.id", "c\"1"}};
  // The no-break space and the tab must both be trimmed, while the space inside the text stays.
  target.search = " \u00a0GET /cart\t";
  auto query = build_trace_search(target, millis(1000, 2000));
  ASSERT_TRUE(query.has_value()) << query.error().message();

  EXPECT_EQ(query->order_by_size(), 0);
  EXPECT_EQ(query->facets_size(), 0);
  EXPECT_EQ(query->aggregates_size(), 0);
  EXPECT_FALSE(query->has_predicate());
  ASSERT_EQ(query->keyed_groups_size(), 1);
  EXPECT_EQ(query->keyed_groups(0).name(), "matching_spans");
  // The window's bounds are crossed: the span's start is compared with the window's end (2000) and
  // the span's end with the window's start (1000). Label leaves follow, and the name leaf comes
  // last.
  EXPECT_EQ(group_filter_leaves(query->keyed_groups(0), "span"),
            (std::vector<std::string>{"start_ms 4 2000", "end_ms 7 1000", "host_name 1 \"h1\"",
                                      "collector_id 1 \"c\\\"1\"", "service_name 1 \"api\"", "name 9 \"GET /cart\""}));
}

TEST(BuildTraceSearchTest, TracesAggregationAsksForOneGroupMore) {
  Query target = search_target();
  target.limit = 1000;
  auto query = build_trace_search(target, millis(0, 1));
  ASSERT_TRUE(query.has_value());
  ASSERT_EQ(query->aggregations_size(), 1);
  const auto& traces = query->aggregations(0);
  EXPECT_EQ(traces.name(), "traces");
  ASSERT_TRUE(traces.has_bucket() && traces.bucket().has_terms());
  EXPECT_EQ(traces.bucket().terms().fields_size(), 1);
  EXPECT_EQ(traces.bucket().terms().fields(0), "trace_id");
  // One group above the limit is requested even at the highest limit, so that the decoder can tell
  // a full answer (1000) from one that has more (1001).
  EXPECT_EQ(traces.bucket().terms().size(), 1001u);
  EXPECT_EQ(traces.bucket().size(), 0u);

  struct Expected {
    const char* name;
    int operation;
    const char* field;
    unsigned size;
  };
  // These names are the ones the decoder looks up. The value lists ask for 1000 entries, one more
  // than the 999 the decoder accepts.
  const Expected expected[] = {{"span_count", 0, "", 0},
                               {"first", 3, "start_ms", 0},
                               {"last", 4, "end_ms", 0},
                               {"services", 8, "service_name", 1000},
                               {"operations", 8, "operation", 1000}};
  // Must hold before the loop, which indexes five children without checking.
  ASSERT_EQ(traces.bucket().aggregations_size(), 5);
  for (int i = 0; i < 5; ++i) {
    const auto& sub = traces.bucket().aggregations(i);
    EXPECT_EQ(sub.name(), expected[i].name);
    ASSERT_TRUE(sub.has_metric());
    EXPECT_EQ(sub.metric().operation(), expected[i].operation) << expected[i].name;
    EXPECT_EQ(sub.metric().field(), expected[i].field) << expected[i].name;
    EXPECT_EQ(sub.metric().size(), expected[i].size) << expected[i].name;
  }
}

TEST(BuildTraceSearchTest, BlankSearchAddsNoNameFilter) {
  Query target = search_target();
  // The ideographic space counts as white space too, so nothing is left after trimming and only
  // the two window leaves remain.
  target.search = " \t\u3000 ";
  auto query = build_trace_search(target, millis(0, 1));
  ASSERT_TRUE(query.has_value());
  EXPECT_EQ(group_filter_leaves(query->keyed_groups(0), "span"),
            (std::vector<std::string>{"start_ms 4 1", "end_ms 7 0"}));
}

TEST(BuildTraceSearchTest, SeverityAddsTheMatchingLogsGroup) {
  Query target = search_target();
  // Zero is a severity that was set, not an absent one, so the logs group is still added.
  target.severity = 0;
  auto query = build_trace_search(target, millis(10, 20));
  ASSERT_TRUE(query.has_value());
  ASSERT_EQ(query->keyed_groups_size(), 2);
  EXPECT_EQ(query->keyed_groups(1).name(), "matching_logs");
  EXPECT_EQ(group_filter_leaves(query->keyed_groups(1), "log"),
            (std::vector<std::string>{"timestamp_ms 7 10", "timestamp_ms 4 20", "severity_number 7 0"}));
  // 24 is the highest severity accepted; refusals() covers 25 and -1.
  target.severity = 24;
  EXPECT_TRUE(build_trace_search(target, millis(10, 20)).has_value());
}

// One target and window that must be refused, with the exact message. The default window 0 to 1 is
// valid, so a case that leaves it alone fails for its target.
struct Refusal {
  const char* what;
  Query target;
  std::uint64_t start = 0;
  std::uint64_t end = 1;
  std::string message;
};

std::vector<Refusal> refusals() {
  std::vector<Refusal> cases;
  // Builds each target from a fresh baseline, so changes never carry over from one case to the
  // next.
  auto with = [](auto change) {
    Query target = search_target();
    change(target);
    return target;
  };
  // Breaks four rules at once: trace ID, page token, limit and a reversed window (5 to 1). Getting
  // the trace ID message proves that check runs first, and the single space shows that a blank ID
  // still counts as given.
  cases.push_back({"trace id, before everything else", with([](Query& t) {
                     t.trace_id = " ";
                     t.limit = 0;
                     t.page_token = {1};
                   }),
                   5, 1, "trace search does not accept a trace ID"});
  // The limit is invalid as well, which places the page token check ahead of the limit check.
  cases.push_back({"page token", with([](Query& t) {
                     t.page_token = {1};
                     t.limit = 0;
                   }),
                   0, 1, "trace summary pagination is not available; narrow the search"});
  // The window is reversed too, so the limit is checked before the range.
  cases.push_back({"limit 0", with([](Query& t) { t.limit = 0; }), 1, 0, "trace search limit must be 1..=1000"});
  cases.push_back({"limit 1001", with([](Query& t) { t.limit = 1001; }), 0, 1, "trace search limit must be 1..=1000"});
  // Equal bounds count as empty, although the window is described as including both ends.
  cases.push_back({"empty range", search_target(), 5, 5, "trace search time range must be nonempty"});
  cases.push_back({"reversed range", search_target(), 6, 5, "trace search time range must be nonempty"});
  // Keys k0 to k32 are not indexed either, so this message shows that labels are counted before
  // their keys are examined.
  cases.push_back({"33 labels", with([](Query& t) {
                     for (int i = 0; i < 33; ++i) t.labels["k" + std::to_string(i)] = "v";
                   }),
                   0, 1, "too many trace search labels"});
  cases.push_back(
      {"node.id", with([](Query& t) { t.labels["node.id"] = "n"; }), 0, 1, "trace search label is not indexed"});
  // Keys are matched with their case: Service.Name is refused where service.name is accepted. The
  // invalid severity shows that labels are checked first.
  cases.push_back({"label before severity", with([](Query& t) {
                     t.labels["Service.Name"] = "n";
                     t.severity = 25;
                   }),
                   0, 1, "trace search label is not indexed"});
  cases.push_back({"severity 25", with([](Query& t) { t.severity = 25; }), 0, 1, "invalid log severity"});
  cases.push_back({"severity -1", with([](Query& t) { t.severity = -1; }), 0, 1, "invalid log severity"});
  return cases;
}

TEST(BuildTraceSearchTest, RefusalsInOrder) {
  for (const auto& refusal : refusals()) {
    auto query = build_trace_search(refusal.target, millis(refusal.start, refusal.end));
    ASSERT_FALSE(query.has_value()) << refusal.what;
    EXPECT_EQ(query.error().message(), refusal.message) << refusal.what;
  }
  // 32 labels pass the count check and reach the key check.
  Query target = search_target();
  // One label fewer than the refused 33, so the error moves on from the count to the keys.
  for (int i = 0; i < 32; ++i) target.labels["k" + std::to_string(i)] = "v";
  EXPECT_EQ(build_trace_search(target, millis(0, 1)).error().message(), "trace search label is not indexed");
  // The bounds of the limit are accepted.
  for (std::uint64_t limit : {1u, 1000u}) {
    Query bounded = search_target();
    bounded.limit = limit;
    EXPECT_TRUE(build_trace_search(bounded, millis(0, 1)).has_value()) << limit;
  }
}

// --- Decoding ---------------------------------------------------------------------------

v1::IndexAggregationResult metric(std::string name, std::optional<std::string> value) {
  v1::IndexAggregationResult result;
  result.set_name(std::move(name));
  // Selects the metric even when no value is given, which separates a missing value from a result
  // of the wrong shape.
  auto* m = result.mutable_metric();
  if (value) m->set_value_json(*value);
  return result;
}

// An empty list still produces a metric, just one without values, and decodes to an empty cell.
v1::IndexAggregationResult top_values(std::string name, std::vector<std::string> values) {
  v1::IndexAggregationResult result;
  result.set_name(std::move(name));
  auto* m = result.mutable_metric();
  for (auto& value : values) m->add_top_values()->set_value_json(std::move(value));
  return result;
}

// Builds a valid group whose arguments are raw JSON text, so a string needs its own quotes. That
// lets a test pass a wrong type or broken JSON simply by changing one argument.
v1::IndexAggregationEntry trace_entry(std::string key = R"("t1")", std::string first = "1000",
                                      std::string last = "2500", std::string count = "3",
                                      std::vector<std::string> services = {R"("b")", R"("a")"},
                                      std::vector<std::string> operations = {R"("GET /")"}) {
  v1::IndexAggregationEntry entry;
  entry.add_key_json(std::move(key));
  *entry.add_children() = metric("span_count", std::move(count));
  *entry.add_children() = metric("first", std::move(first));
  *entry.add_children() = metric("last", std::move(last));
  *entry.add_children() = top_values("services", std::move(services));
  *entry.add_children() = top_values("operations", std::move(operations));
  return entry;
}

// With no entries the answer still holds a "traces" bucket, which decodes to an empty frame; a
// response without that result is an error.
v1::QueryRecordsResponse traces_answer(std::vector<v1::IndexAggregationEntry> entries) {
  v1::QueryRecordsResponse answer;
  auto* traces = answer.add_aggregation_results();
  traces->set_name("traces");
  auto* bucket = traces->mutable_bucket();
  for (auto& entry : entries) *bucket->add_entries() = std::move(entry);
  return answer;
}

TEST(DecodeTraceSearchTest, OneRowPerTraceGroup) {
  v1::QueryRecordsResponse answer;
  // An unrelated result comes first, so the decoder has to find "traces" by name and not by
  // position.
  answer.add_aggregation_results()->set_name("other");
  *answer.add_aggregation_results() =
      traces_answer({trace_entry(), trace_entry(R"("t2")", "-5", "7", "0", {}, {R"("x")", R"("y")"})})
          .aggregation_results(0);
  auto frames = decode_trace_search(answer, 2);
  ASSERT_TRUE(frames.has_value()) << frames.error().message();
  ASSERT_EQ(frames->size(), 1u);
  const auto& frame = frames->front();
  EXPECT_EQ(frame.name, "Traces");
  EXPECT_FALSE(frame.meta.has_value());
  std::vector<std::string> names;
  for (const auto& field : frame.fields) names.push_back(field.name);
  EXPECT_EQ(names,
            (std::vector<std::string>{"TraceID", "FirstSpan", "LastSpan", "SpanCount", "Services", "Operations"}));
  EXPECT_EQ(std::get<StringColumn>(frame.fields[0].values), (StringColumn{"t1", "t2"}));
  // Store milliseconds become frame nanoseconds, and -5 stays a valid time before the epoch.
  EXPECT_EQ(std::get<NullableTimeColumn>(frame.fields[1].values),
            (NullableTimeColumn{TimeNs(std::chrono::milliseconds(1000)), TimeNs(std::chrono::milliseconds(-5))}));
  EXPECT_EQ(std::get<NullableTimeColumn>(frame.fields[2].values),
            (NullableTimeColumn{TimeNs(std::chrono::milliseconds(2500)), TimeNs(std::chrono::milliseconds(7))}));
  EXPECT_EQ(std::get<UInt64Column>(frame.fields[3].values), (UInt64Column{3, 0}));
  // Values are joined in the store's order, "b, a", without sorting.
  EXPECT_EQ(std::get<StringColumn>(frame.fields[4].values), (StringColumn{"b, a", ""}));
  EXPECT_EQ(std::get<StringColumn>(frame.fields[5].values), (StringColumn{"GET /", "x, y"}));
}

TEST(DecodeTraceSearchTest, GroupCountAgainstLimit) {
  // All 1000 entries share the key "t1", so the limit counts entries, not distinct trace IDs.
  std::vector<v1::IndexAggregationEntry> entries(1000, trace_entry());
  EXPECT_TRUE(decode_trace_search(traces_answer(entries), 1000).has_value());
  entries.push_back(trace_entry());
  const std::string exceeds =
      "trace search exceeds requested limit; narrow the search or increase the limit up to 1000";
  EXPECT_EQ(decode_trace_search(traces_answer(entries), 1000).error().message(), exceeds);

  auto paged = traces_answer({});
  // A further page alone means the result is incomplete, so it is refused although zero entries
  // are within the limit of 5.
  paged.mutable_aggregation_results(0)->mutable_bucket()->set_next_page_token("x");
  EXPECT_EQ(decode_trace_search(paged, 5).error().message(), exceeds);

  auto empty = decode_trace_search(traces_answer({}), 5);
  ASSERT_TRUE(empty.has_value());
  // An answer without groups keeps all six columns, each with zero rows.
  ASSERT_EQ(empty->front().fields.size(), 6u);
  for (const auto& field : empty->front().fields) EXPECT_EQ(field.size(), 0u);
}

TEST(DecodeTraceSearchTest, DimensionLimit) {
  // 999 values pass and 1000 fail: the query asks for 1000, so a list that long may have been cut
  // short. Repeated values count separately.
  std::vector<std::string> services(999, R"("s")");
  EXPECT_TRUE(decode_trace_search(traces_answer({trace_entry(R"("t")", "1", "2", "3", services)}), 1).has_value());
  services.push_back(R"("s")");
  EXPECT_EQ(decode_trace_search(traces_answer({trace_entry(R"("t")", "1", "2", "3", services)}), 1).error().message(),
            "trace summary exceeds dimension limit");
}

// An answer that must be refused. has_cause tells whether the error must also carry an underlying
// error, checked in both directions.
struct DecodeFault {
  const char* what;
  v1::QueryRecordsResponse answer;
  std::string message;
  bool has_cause = false;
};

// Works on its own copy and removes the first child with that name; an entry without such a child
// comes back unchanged.
v1::IndexAggregationEntry without_child(v1::IndexAggregationEntry entry, std::string_view name) {
  auto* children = entry.mutable_children();
  for (int i = 0; i < children->size(); ++i) {
    if (children->Get(i).name() == name) {
      children->DeleteSubrange(i, 1);
      break;
    }
  }
  return entry;
}

v1::IndexAggregationEntry with_child(v1::IndexAggregationEntry entry, v1::IndexAggregationResult child) {
  // Put the replacement first: the first child with a name decides.
  auto* children = entry.mutable_children();
  *children->Add() = std::move(child);
  // Add() appends, so adjacent swaps carry the new child to the front and keep the others in
  // order: [a, b, x] becomes [a, x, b], then [x, a, b].
  for (int i = children->size() - 1; i > 0; --i) children->SwapElements(i, i - 1);
  return entry;
}

std::vector<DecodeFault> decode_faults() {
  std::vector<DecodeFault> faults;
  faults.push_back({"no traces", v1::QueryRecordsResponse{}, "trace groups missing"});
  {
    v1::QueryRecordsResponse answer;
    answer.add_aggregation_results()->set_name("traces");
    faults.push_back({"no value", answer, "trace groups have wrong shape"});
    // The earlier case holds its own copy of the answer, so changing it here affects only the next
    // one.
    answer.mutable_aggregation_results(0)->mutable_metric();
    faults.push_back({"metric", answer, "trace groups have wrong shape"});
  }
  {
    auto entry = trace_entry();
    // Adds a second key beside the default one; a group must have exactly one.
    entry.add_key_json("\"t\"");
    faults.push_back({"two keys", traces_answer({entry}), "trace group key has wrong shape"});
  }
  faults.push_back(
      {"key not a string", traces_answer({trace_entry("17")}), "invalid type: integer, expected a string"});
  faults.push_back(
      {"first missing", traces_answer({without_child(trace_entry(), "first")}), "trace aggregate missing"});
  {
    // A bucket named "last" placed ahead of the valid metric of that name, so the error also shows
    // that the later child is not used as a fallback.
    v1::IndexAggregationResult buckets;
    buckets.set_name("last");
    buckets.mutable_bucket();
    faults.push_back(
        {"last as buckets", traces_answer({with_child(trace_entry(), buckets)}), "trace aggregate has wrong shape"});
  }
  faults.push_back({"first without value", traces_answer({with_child(trace_entry(), metric("first", std::nullopt))}),
                    "trace aggregate value missing"});
  // Text that is not JSON carries the parser's error as its cause. The 1.5 in the next case parses
  // but is no integer, so it gets another message and no cause.
  faults.push_back(
      {"first not JSON", traces_answer({trace_entry(R"("t")", "{")}), "invalid trace aggregate value", true});
  faults.push_back({"first float", traces_answer({trace_entry(R"("t")", "1.5")}), "invalid first span timestamp"});
  // One above the signed 64-bit maximum.
  faults.push_back({"first beyond i64", traces_answer({trace_entry(R"("t")", "9223372036854775808")}),
                    "invalid first span timestamp"});
  faults.push_back({"first text", traces_answer({trace_entry(R"("t")", R"("1")")}), "invalid first span timestamp"});
  // Fits a signed 64-bit integer, so it passes the integer check and fails the separate date range
  // check.
  faults.push_back({"first beyond dates", traces_answer({trace_entry(R"("t")", "8210266876800000")}),
                    "first span timestamp outside Grafana range"});
  // A whole number written as 2.0 is still a float and is refused.
  faults.push_back({"last float", traces_answer({trace_entry(R"("t")", "1", "2.0")}), "invalid last span timestamp"});
  // The signed 64-bit minimum parses as an integer, so the range check is what refuses it.
  faults.push_back({"last beyond dates", traces_answer({trace_entry(R"("t")", "1", "-9223372036854775808")}),
                    "last span timestamp outside Grafana range"});
  faults.push_back({"negative count", traces_answer({trace_entry(R"("t")", "1", "2", "-1")}), "invalid span count"});
  // One above the unsigned 64-bit maximum; the case before covers the lower side with -1.
  faults.push_back({"count too big", traces_answer({trace_entry(R"("t")", "1", "2", "18446744073709551616")}),
                    "invalid span count"});
  faults.push_back(
      {"services missing", traces_answer({without_child(trace_entry(), "services")}), "trace aggregate missing"});
  // The first value is valid, so every value in the list has to be checked. A wrong type and
  // broken JSON share one message here, unlike the timestamps.
  faults.push_back({"service not text", traces_answer({trace_entry(R"("t")", "1", "2", "3", {R"("a")", "5"})}),
                    "trace dimension is not a string", true});
  faults.push_back({"operation not JSON", traces_answer({trace_entry(R"("t")", "1", "2", "3", {}, {"x"})}),
                    "trace dimension is not a string", true});
  // Checks run first to last within an entry: first before last before the count.
  faults.push_back({"first before last", traces_answer({trace_entry(R"("t")", "x", "y", "z")}),
                    "invalid trace aggregate value", true});
  return faults;
}

TEST(DecodeTraceSearchTest, EveryCheckAndText) {
  for (const auto& fault : decode_faults()) {
    // No fault holds more than one entry, so the limit of 10 keeps the group count check out of
    // the way.
    auto frames = decode_trace_search(fault.answer, 10);
    ASSERT_FALSE(frames.has_value()) << fault.what;
    EXPECT_EQ(frames.error().message(), fault.message) << fault.what;
    EXPECT_EQ(frames.error().cause() != nullptr, fault.has_cause) << fault.what;
  }
}

TEST(DecodeTraceSearchTest, EncodesAsArrow) {
  auto frames = decode_trace_search(traces_answer({trace_entry(), trace_entry(R"("t2")")}), 2);
  ASSERT_TRUE(frames.has_value());
  // Encodes the decoded frame and reads it back, checking that the column types and values survive
  // the Arrow format.
  auto bytes = platform::backend::encode_arrow_ipc(frames->front(), "D");
  ASSERT_TRUE(bytes.has_value()) << bytes.error();
  auto decoded = testing::arrow::read_frame(*bytes);
  ASSERT_TRUE(decoded.has_value()) << decoded.error();
  EXPECT_EQ(decoded->name, "Traces");
  ASSERT_EQ(decoded->fields.size(), 6u);
  EXPECT_EQ(decoded->fields[3].type.name(), "Uint64");
  EXPECT_EQ(decoded->fields[3].values[1], testing::arrow::Value(std::uint64_t{3}));
  // The first span's 1000 ms arrives as 1'000'000'000 ns.
  EXPECT_EQ(decoded->fields[1].values[0], testing::arrow::Value(std::int64_t{1'000'000'000}));
  EXPECT_EQ(decoded->fields[4].values[0], testing::arrow::Value(std::string("b, a")));
}

}  // namespace
}  // namespace prax::grafana
