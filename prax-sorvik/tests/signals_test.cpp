/*
 * Checks how log and trace queries are assembled, by calling the builders and comparing the
 * returned message field by field. The helpers flatten a query into plain tuples and pairs, so
 * each test can state its whole expected predicate or sort order as one literal. Since these are
 * ordered vectors, the order of conditions is tested as well as their content. Failing inputs are
 * compared by exact error text, which also shows which check ran first.
 */
#include "prax_sorvik/signals.hpp"

#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

namespace prax::sorvik {
namespace {

// One field comparison as it travels: field, operator code, the single canonical value.
using Leaf = std::tuple<std::string, int, std::string>;

// Expects one flat conjunction whose children are plain field comparisons; nested conditions would
// fail here. EXPECT macros record a failure and carry on, so the size test before values(0) is
// still needed to avoid reading a missing element.
std::vector<Leaf> leaves_of(const ::sorvik::v1::NativeQuery& query) {
  EXPECT_TRUE(query.has_predicate());
  EXPECT_TRUE(query.predicate().has_conjunction());
  std::vector<Leaf> leaves;
  for (const auto& child : query.predicate().conjunction().children()) {
    EXPECT_TRUE(child.has_field_predicate());
    const auto& field = child.field_predicate();
    EXPECT_EQ(field.values_size(), 1);
    leaves.emplace_back(field.field(), field.operator_(), field.values_size() > 0 ? field.values(0) : "");
  }
  return leaves;
}

std::vector<std::pair<std::string, int>> order_of(const ::sorvik::v1::NativeQuery& query) {
  std::vector<std::pair<std::string, int>> keys;
  for (const auto& key : query.order_by()) keys.emplace_back(key.field(), key.direction());
  return keys;
}

void expect_only_order_and_predicate(const ::sorvik::v1::NativeQuery& query) {
  EXPECT_EQ(query.facets_size(), 0);
  EXPECT_EQ(query.aggregates_size(), 0);
  EXPECT_EQ(query.keyed_groups_size(), 0);
  EXPECT_EQ(query.aggregations_size(), 0);
}

// A successful result becomes the marker "<query>", so comparing it with an expected message fails
// readably and error() is never called on a success.
std::string error_of(const Result<::sorvik::v1::NativeQuery>& result) {
  return result ? "<query>" : result.error().message();
}

// Conditions come out as time bounds, search text, severity, then labels sorted by key, although
// service.name is listed first here. Text values arrive trimmed and in double quotes, numbers as
// bare digits. An empty label value still yields a condition, with "" as its quoted value.
TEST(LogQueryTest, EveryFilterInItsPlace) {
  const auto query = build_log_query(1000, 2000, "  disk full \t", 9,
                                     {{"service.name", "api"}, {"host.name", "web-1"}, {"collector_id", ""}});
  ASSERT_TRUE(query) << query.error().message();
  EXPECT_EQ(leaves_of(*query), (std::vector<Leaf>{
                                   {"timestamp_ms", 7, "1000"},
                                   {"timestamp_ms", 4, "2000"},
                                   {"body_text", 9, "\"disk full\""},
                                   {"severity_number", 7, "9"},
                                   {"collector_id", 1, "\"\""},
                                   {"host_name", 1, "\"web-1\""},
                                   {"service_name", 1, "\"api\""},
                               }));
  EXPECT_EQ(order_of(*query), (std::vector<std::pair<std::string, int>>{{"timestamp_ms", 1}, {"record_id", 1}}));
  expect_only_order_and_predicate(*query);
}

// Equal bounds are accepted, and so are negative times. Absent optional arguments leave just the
// two time conditions.
TEST(LogQueryTest, EqualBoundsAndNoOptionalFilters) {
  const auto query = build_log_query(-5, -5, std::nullopt, std::nullopt, {});
  ASSERT_TRUE(query);
  EXPECT_EQ(leaves_of(*query), (std::vector<Leaf>{{"timestamp_ms", 7, "-5"}, {"timestamp_ms", 4, "-5"}}));
}

TEST(LogQueryTest, WhiteSpaceOnlySearchAddsNothing) {
  // Space, tab, no-break space, ideographic space, line separator.
  for (const char* search : {"", "   ", " \t\n", "\u00a0\u3000\u2028"}) {
    const auto query = build_log_query(1, 2, search, std::nullopt, {});
    ASSERT_TRUE(query) << search;
    EXPECT_EQ(leaves_of(*query).size(), 2u) << search;
  }
  // Trimming works on Unicode white space at both ends and leaves the accented letter whole. Index
  // 2 is the search condition, because the two time bounds come before it.
  const auto query = build_log_query(1, 2, "\u3000caf\u00e9\u00a0", std::nullopt, {});
  ASSERT_TRUE(query);
  EXPECT_EQ(std::get<2>(leaves_of(*query).at(2)), "\"caf\u00e9\"");
}

// Zero is a real filter value, distinct from an absent severity. The accepted range ends at 24, so
// 25 and negatives are refused. With no labels given, severity is the last condition, which is why
// back() finds it.
TEST(LogQueryTest, SeverityBounds) {
  for (const int severity : {0, 24}) {
    const auto query = build_log_query(1, 2, std::nullopt, severity, {});
    ASSERT_TRUE(query) << severity;
    EXPECT_EQ(leaves_of(*query).back(), (Leaf{"severity_number", 7, std::to_string(severity)}));
  }
  for (const int severity : {25, -1, INT32_MIN}) {
    EXPECT_EQ(error_of(build_log_query(1, 2, std::nullopt, severity, {})), "invalid severity") << severity;
  }
}

// The first call breaks three rules at once and each later call repairs one, so the reported error
// moves from time range to severity to label.
TEST(LogQueryTest, ChecksRunInOrder) {
  EXPECT_EQ(error_of(build_log_query(2, 1, "x", 99, {{"bad", "v"}})), "invalid log time range");
  EXPECT_EQ(error_of(build_log_query(1, 2, "x", 99, {{"bad", "v"}})), "invalid severity");
  EXPECT_EQ(error_of(build_log_query(1, 2, "x", 3, {{"bad", "v"}})), "signal label is not indexed: bad");
}

TEST(ResourceFilterTest, KeysMapToIndexFields) {
  const LabelFilters labels = {{"host.name", "h1"},       {"resource.host.name", "h2"},
                               {"service.name", " api "}, {"resource.service.name", "s"},
                               {"collector_id", "c1"},    {"prax.collector.id", "c2"}};
  std::vector<store_client::Predicate> predicates;
  ASSERT_TRUE(resource_filter_predicates(predicates, labels));
  std::vector<std::pair<std::string, std::string>> got;
  for (const auto& p : predicates) {
    EXPECT_EQ(p.expression.field_predicate().operator_(), 1);
    got.emplace_back(p.expression.field_predicate().field(), p.expression.field_predicate().values(0));
  }
  // In ascending key order; values unchanged (not trimmed).
  EXPECT_EQ(got, (std::vector<std::pair<std::string, std::string>>{{"collector_id", "\"c1\""},
                                                                   {"host_name", "\"h1\""},
                                                                   {"collector_id", "\"c2\""},
                                                                   {"host_name", "\"h2\""},
                                                                   {"service_name", "\"s\""},
                                                                   {"service_name", "\" api \""}}));
}

// Keys match exactly, including case and trailing spaces, and the message repeats the key as
// given. One unknown key fails the call even when a valid one accompanies it.
TEST(ResourceFilterTest, UnknownKeysAreNamedExactly) {
  const std::vector<std::pair<LabelFilters, std::string>> cases = {
      {{{"Service.Name", "api"}}, "signal label is not indexed: Service.Name"},
      {{{"a", "1"}, {"host.name", "h"}}, "signal label is not indexed: a"},
      {{{"host.name ", "h"}}, "signal label is not indexed: host.name "},
      {{{"service", "x"}}, "signal label is not indexed: service"},
  };
  for (const auto& [labels, message] : cases) {
    std::vector<store_client::Predicate> predicates;
    const Result<void> result = resource_filter_predicates(predicates, labels);
    ASSERT_FALSE(result) << message;
    EXPECT_EQ(result.error().message(), message);
  }
  // No labels is a success that appends nothing.
  std::vector<store_client::Predicate> predicates;
  EXPECT_TRUE(resource_filter_predicates(predicates, {}));
  EXPECT_TRUE(predicates.empty());
}

// The start, 500, lies after the end, 100, which the time road would reject. With a trace ID the
// range is neither checked nor added as a condition.
TEST(TraceQueryTest, TraceIdRoadLowerCasesAndIgnoresTheTimeRange) {
  const auto query = build_trace_query(500, 100, "0AF7651916CD43DD8448EB211C80319c", std::nullopt, {});
  ASSERT_TRUE(query) << query.error().message();
  EXPECT_EQ(leaves_of(*query), (std::vector<Leaf>{{"trace_id", 1, "\"0af7651916cd43dd8448eb211c80319c\""}}));
  EXPECT_EQ(order_of(*query), (std::vector<std::pair<std::string, int>>{{"start_ms", 0}, {"span_id", 0}}));
  expect_only_order_and_predicate(*query);
}

TEST(TraceQueryTest, MalformedTraceIds) {
  const std::string valid = "0af7651916cd43dd8448eb211c80319c";
  // The cases cover one character too few, one too many, a non-hex letter, a hyphen and all
  // spaces. The last is 30 digits plus a two-byte letter in UTF-8, so it has the right byte length
  // and must fail on content. Spaces count as a malformed ID, not as a missing one.
  const std::vector<std::string> ids = {valid.substr(0, 31),   valid + "0",
                                        "g" + valid.substr(1), valid.substr(0, 8) + "-" + valid.substr(9),
                                        std::string(32, ' '),  "0af7651916cd43dd8448eb211c8031\u00e9"};
  for (const std::string& id : ids) {
    ASSERT_TRUE(id.size() == 31 || id.size() == 32 || id.size() == 33);
    EXPECT_EQ(error_of(build_trace_query(1, 2, id, std::nullopt, {})), "invalid trace id") << id;
  }
}

TEST(TraceQueryTest, TraceIdRefusesSpanFilters) {
  const std::string id = "0af7651916cd43dd8448eb211c80319c";
  const std::string message = "open a trace ID without span filters to display the complete trace";
  // A search of one space counts as a filter here, though the time road ignores it; an empty
  // string does not count. The unknown label gets this same message, so filters are refused before
  // their keys are looked up.
  EXPECT_EQ(error_of(build_trace_query(1, 2, id, " ", {})), message);
  EXPECT_EQ(error_of(build_trace_query(1, 2, id, std::nullopt, {{"service.name", "api"}})), message);
  EXPECT_EQ(error_of(build_trace_query(1, 2, id, std::nullopt, {{"unknown", "x"}})), message);
  EXPECT_TRUE(build_trace_query(1, 2, id, "", {}));
  // The id is checked before the filters.
  EXPECT_EQ(error_of(build_trace_query(1, 2, "abc", "x", {})), "invalid trace id");
}

// An empty ID selects by time, as an absent one does. The bounds cross over: start_ms is compared
// with the range end, 200, and end_ms with the range start, 100.
TEST(TraceQueryTest, TimeRoadSelectsOverlappingSpans) {
  const auto query = build_trace_query(100, 200, "", "  GET /orders ", {{"resource.service.name", "api"}});
  ASSERT_TRUE(query) << query.error().message();
  EXPECT_EQ(leaves_of(*query), (std::vector<Leaf>{{"start_ms", 4, "200"},
                                                  {"end_ms", 7, "100"},
                                                  {"name", 9, "\"GET /orders\""},
                                                  {"service_name", 1, "\"api\""}}));
  EXPECT_EQ(order_of(*query), (std::vector<std::pair<std::string, int>>{{"start_ms", 0}, {"span_id", 0}}));

  const auto blank = build_trace_query(100, 100, std::nullopt, " ", {});
  ASSERT_TRUE(blank);
  EXPECT_EQ(leaves_of(*blank).size(), 2u);
}

// The second call has both a reversed range and an unknown label, and the range is reported first.
TEST(TraceQueryTest, TimeRoadErrors) {
  EXPECT_EQ(error_of(build_trace_query(2, 1, "", std::nullopt, {})), "invalid trace time range");
  EXPECT_EQ(error_of(build_trace_query(2, 1, std::nullopt, "x", {{"bad", "v"}})), "invalid trace time range");
  EXPECT_EQ(error_of(build_trace_query(1, 2, std::nullopt, "x", {{"bad", "v"}})), "signal label is not indexed: bad");
}

}  // namespace
}  // namespace prax::sorvik
