/*
 * Checks how build_metric_query turns a target, a time range and a step into a plan: the store
 * query plus the labels and flags that describe its result. Two tests compare aggregations with
 * protobuf text, one for separate series and one for grouped latest values. The others pin the
 * table of label names, the operation codes, the order of the refusals and the limits. That order
 * matters because a target with several faults must report the first one.
 */
#include "prax_grafana/metrics/metric_query.hpp"

#include <string>

#include <google/protobuf/text_format.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

namespace prax::grafana {
namespace {

using namespace std::chrono_literals;

// Typed as Nanos so that products such as 5 * kMs keep nanosecond precision and can be mixed with
// 1ns.
constexpr Nanos kMs = Millis(1);

// [start, end) as nanoseconds since the epoch.
NanosRange range(Nanos start, Nanos end) { return {EpochNanos(start), EpochNanos(end)}; }

// The smallest target that the builder accepts. The operation keeps its default, which the first
// plan test relies on being mean.
Query metrics_target(std::string metric = "cpu.usage") {
  Query target;
  target.metric = std::move(metric);
  return target;
}

::sorvik::v1::NativeQuery parse_query(const std::string& text) {
  ::sorvik::v1::NativeQuery query;
  // A typo in the expected text is reported here with the text itself, but the test carries on
  // with whatever was parsed.
  EXPECT_TRUE(google::protobuf::TextFormat::ParseFromString(text, &query)) << text;
  return query;
}

// Compares whole messages and prints the differing fields instead of two full dumps. Repeated
// fields are compared as lists, so the order of predicates, grouping fields and aggregations is
// part of what is checked.
void expect_same(const ::sorvik::v1::NativeQuery& actual, const ::sorvik::v1::NativeQuery& expected) {
  std::string report;
  google::protobuf::util::MessageDifferencer differencer;
  // Must be set before Compare, which is the call that fills the report.
  differencer.ReportDifferencesToString(&report);
  EXPECT_TRUE(differencer.Compare(expected, actual)) << report;
}

TEST(MetricIndexFieldTest, EveryAcceptedNameAndRefusals) {
  // Pairs each label name with its index field. Many fields have two spellings, a short one and
  // one with "resource." or "attributes." in front, and both must lead to the same field.
  const std::pair<std::string_view, std::string_view> kRows[] = {
      {"host.name", "host_name"},
      {"resource.host.name", "host_name"},
      {"node.id", "node_id"},
      {"resource.node.id", "node_id"},
      {"service.name", "service_name"},
      {"resource.service.name", "service_name"},
      {"collector_id", "collector_id"},
      {"prax.collector.id", "collector_id"},
      {"prax.metric.unit", "metric_unit"},
      {"prax.metric.kind", "metric_kind"},
      {"prax.metric.temporality", "temporality"},
      {"state", "attr_state"},
      {"attributes.state", "attr_state"},
      {"shard", "attr_shard"},
      {"attributes.shard", "attr_shard"},
      {"stall", "attr_stall"},
      {"attributes.stall", "attr_stall"},
      {"method", "attr_method"},
      {"attributes.method", "attr_method"},
      {"device", "attr_device"},
      {"attributes.device", "attr_device"},
      {"outcome", "attr_outcome"},
      {"attributes.outcome", "attr_outcome"},
      {"protocol", "attr_protocol"},
      {"attributes.protocol", "attr_protocol"},
      {"indexing", "attr_indexing"},
      {"attributes.indexing", "attr_indexing"},
      {"cpu.mode", "attr_cpu_mode"},
      {"attributes.cpu.mode", "attr_cpu_mode"},
      {"operation", "attr_operation"},
      {"attributes.operation", "attr_operation"},
      {"direction", "attr_direction"},
      {"attributes.direction", "attr_direction"},
      {"interface", "attr_interface"},
      {"attributes.interface", "attr_interface"},
      {"durability", "attr_durability"},
      {"attributes.durability", "attr_durability"},
      {"mountpoint", "attr_mountpoint"},
      {"attributes.mountpoint", "attr_mountpoint"},
      {"failure_class", "attr_failure_class"},
      {"attributes.failure_class", "attr_failure_class"},
  };
  for (auto [label, field] : kRows) {
    auto found = metric_index_field(label);
    ASSERT_TRUE(found) << label;
    EXPECT_EQ(*found, field) << label;
  }
  // Index field names such as host_name or attr_state are not labels themselves; collector_id is
  // accepted because it is listed as a label too. Case counts, and "resource.state" fails because
  // state belongs under "attributes.". The names prax.value.type and prax.series.id are refused
  // although the plan uses them as series labels.
  for (std::string_view unknown : {"", "host_name", "metric_unit", "prax.value.type", "prax.series.id", "Host.name",
                                   "attr_state", "resource.state", "series_id"}) {
    auto refused = metric_index_field(unknown);
    ASSERT_FALSE(refused) << unknown;
    EXPECT_EQ(refused.error().message(), "Attribute " + std::string(unknown) + " has no native metric index field");
  }
}

TEST(BuildMetricQueryTest, MeanWithoutGroupByIsTheWholeQuery) {
  Query target = metrics_target();
  // The filters appear in the query sorted by label name, not in the order written here, so
  // attributes.shard comes before service.name.
  target.labels = {{"service.name", "api"}, {"attributes.shard", "7"}};
  // start and end are rounded up to whole milliseconds, as is the step (1.5 ms gives 2)
  auto plan = build_metric_query(target, range(1'000 * kMs + 1ns, 2'000 * kMs), 1'500'000ns);
  ASSERT_TRUE(plan) << plan.error().message();
  // Without group_by the series are kept apart by their identity: prax.series.id becomes the last
  // label and series_id the last grouping field.
  EXPECT_TRUE(plan->by_series_id);
  EXPECT_FALSE(plan->latest);
  EXPECT_EQ(plan->series_labels,
            (std::vector<std::string>{"prax.metric.unit", "prax.metric.kind", "prax.metric.temporality",
                                      "prax.value.type", "prax.series.id"}));
  // Time is stored in whole milliseconds, so "not before 1,000 ms and 1 ns" means the same as
  // "from 1001", and rounding the start up loses no record. Doubles and integers are stored in
  // separate fields and therefore aggregated separately. Host, node, service and collector are not
  // grouping fields here, so each is fetched by an aggregation of its own beside "time".
  expect_same(plan->query, parse_query(R"pb(
                predicate {
                  conjunction {
                    children { field_predicate { field: "metric_name" operator: 1 values: "\"cpu.usage\"" } }
                    children { field_predicate { field: "recorded" operator: 1 values: "true" } }
                    children { field_predicate { field: "timestamp_ms" operator: 7 values: "1001" } }
                    children { field_predicate { field: "timestamp_ms" operator: 4 values: "2000" } }
                    children { field_predicate { field: "attr_shard" operator: 1 values: "\"7\"" } }
                    children { field_predicate { field: "service_name" operator: 1 values: "\"api\"" } }
                  }
                }
                aggregations {
                  name: "matched"
                  metric { operation: 0 }
                }
                aggregations {
                  name: "series"
                  bucket {
                    terms {
                      fields: [ "metric_unit", "metric_kind", "temporality", "value_type", "series_id" ]
                      size: 1001
                    }
                    aggregations {
                      name: "time"
                      bucket {
                        histogram { field: "timestamp_ms" interval: "2" offset: "0" }
                        aggregations {
                          name: "double"
                          metric { operation: 5 field: "value_double" }
                        }
                        aggregations {
                          name: "integer"
                          metric { operation: 5 field: "value_integer" }
                        }
                      }
                    }
                    aggregations {
                      name: "host_name"
                      metric { operation: 8 field: "host_name" size: 1 }
                    }
                    aggregations {
                      name: "node_id"
                      metric { operation: 8 field: "node_id" size: 1 }
                    }
                    aggregations {
                      name: "service_name"
                      metric { operation: 8 field: "service_name" size: 1 }
                    }
                    aggregations {
                      name: "collector_id"
                      metric { operation: 8 field: "collector_id" size: 1 }
                    }
                  }
                }
              )pb"));
}

TEST(BuildMetricQueryTest, LatestWithGroupByTakesTheNewestMillisecond) {
  Query target = metrics_target();
  target.operation = Aggregation::latest;
  target.group_by = {"host.name", "resource.host.name", "prax.metric.unit", "attributes.state"};
  // a range far beyond the point limit: latest never counts buckets
  auto plan = build_metric_query(target, range(0ns, 1'000'000'000 * kMs), kMs);
  ASSERT_TRUE(plan) << plan.error().message();
  EXPECT_FALSE(plan->by_series_id);
  EXPECT_TRUE(plan->latest);
  // a second spelling of a grouped field, or an always-grouped field, adds nothing
  EXPECT_EQ(plan->series_labels,
            (std::vector<std::string>{"prax.metric.unit", "prax.metric.kind", "prax.metric.temporality",
                                      "prax.value.type", "host.name", "attributes.state"}));
  // The first aggregation is "matched" and the second is "series", which is why the checks below
  // read index 1.
  ASSERT_EQ(plan->query.aggregations_size(), 2);
  ::sorvik::v1::AggregationRequest expected_series;
  // Instead of a histogram, "time" groups by the exact timestamp_ms and keeps a single group,
  // ordered by "observed", the largest time in it. The four extra aggregations for host, node,
  // service and collector are gone, because records of several series may now fall into one group.
  ASSERT_TRUE(google::protobuf::TextFormat::ParseFromString(
      R"pb(
        name: "series"
        bucket {
          terms {
            fields: [ "metric_unit", "metric_kind", "temporality", "value_type", "host_name", "attr_state" ]
            size: 1001
          }
          aggregations {
            name: "time"
            bucket {
              terms { fields: "timestamp_ms" size: 1 }
              aggregations {
                name: "double"
                metric { operation: 3 field: "value_double" }
              }
              aggregations {
                name: "integer"
                metric { operation: 3 field: "value_integer" }
              }
              aggregations {
                name: "observed"
                metric { operation: 4 field: "timestamp_ms" }
              }
              bucket_order { by: 1 aggregation: "observed" direction: 1 }
            }
          }
        })pb",
      &expected_series));
  EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(expected_series, plan->query.aggregations(1)))
      << plan->query.aggregations(1).DebugString();
  // The metric name, the recorded flag and the two time bounds. Grouping adds no filter.
  EXPECT_EQ(plan->query.predicate().conjunction().children_size(), 4);
}

TEST(BuildMetricQueryTest, EachAggregationPicksItsCodeOrIsRefused) {
  // Latest shares its code with min: once the newest millisecond is chosen, the smallest of its
  // values is taken if there are several.
  const std::pair<Aggregation, std::int32_t> kCodes[] = {{Aggregation::mean, 5},
                                                         {Aggregation::sum, 2},
                                                         {Aggregation::min, 3},
                                                         {Aggregation::max, 4},
                                                         {Aggregation::latest, 3}};
  for (auto [aggregation, code] : kCodes) {
    Query target = metrics_target();
    target.operation = aggregation;
    auto plan = build_metric_query(target, range(0ns, 60'000 * kMs), 1'000 * kMs);
    ASSERT_TRUE(plan) << aggregation_name(aggregation);
    // Index 1 is "series" and its first child is "time", whose first two children are "double" and
    // "integer". Both must carry the same code, or a metric's result would depend on how its
    // values are stored.
    const auto& time = plan->query.aggregations(1).bucket().aggregations(0).bucket();
    EXPECT_EQ(time.aggregations(0).metric().operation(), code) << aggregation_name(aggregation);
    EXPECT_EQ(time.aggregations(1).metric().operation(), code) << aggregation_name(aggregation);
  }
  // These operations are known but cannot be answered for metrics, and each has a message of its
  // own.
  const std::pair<Aggregation, std::string_view> kRefused[] = {
      {Aggregation::rate, "Native reset-aware counter rate aggregation is not available"},
      {Aggregation::histogram_quantile, "Native histogram quantile aggregation is not available"},
      {Aggregation::count, "Count is available for log-volume queries"}};
  for (auto [aggregation, text] : kRefused) {
    Query target = metrics_target();
    target.operation = aggregation;
    auto plan = build_metric_query(target, range(0ns, 60'000 * kMs), 1'000 * kMs);
    ASSERT_FALSE(plan);
    EXPECT_EQ(plan.error().message(), text);
  }
}

TEST(BuildMetricQueryTest, RefusalsComeInTheirOrder) {
  // Starts from an accepted target and applies one change, so a case shows just what it spoils.
  auto with = [](auto change) {
    Query target = metrics_target();
    change(target);
    return target;
  };
  std::map<std::string, std::string> labels33;
  // One label above the limit of 32. The keys k0 to k32 have no index field either, so a refusal
  // for their number also proves that they were not looked up yet.
  for (int i = 0; i < 33; ++i) labels33.emplace("k" + std::to_string(i), "v");
  struct Case {
    Query target;
    Nanos start, end, step;
    std::string_view text;
  };
  // The cases establish this order: metric name, time range, interval, number of dimensions,
  // operation, point limit, label filters, grouping labels. Most rows contain a later fault as
  // well, and moving a check makes such a row report the wrong one. For the point limit,
  // 100,000,001 ms in steps of 1,000 ms needs 100,001 buckets, one too many. The row with 17
  // grouping labels repeats a single name, so the limit counts entries before duplicates are
  // dropped.
  const Case kCases[] = {
      // every check fails at once: the metric name is checked first
      {with([](Query& q) {
         q.metric.clear();
         q.operation = Aggregation::rate;
       }),
       5ns, 5ns, 0ns, "A metric name is required"},
      {metrics_target(), 5 * kMs, 5 * kMs, 0ns, "Metric time range must be nonempty"},
      {metrics_target(), 6 * kMs, 5 * kMs, kMs, "Metric time range must be nonempty"},
      {metrics_target(), 0ns, 5 * kMs, kMs - 1ns, "Metric interval must be at least one millisecond"},
      {with([&](Query& q) {
         // Two faults beside the unknown names: too many labels and an operation that is refused.
         // The number of labels has to win.
         q.labels = labels33;
         q.operation = Aggregation::rate;
       }),
       0ns, kMs, kMs, "Too many metric dimensions"},
      {with([](Query& q) { q.group_by.assign(17, "host.name"); }), 0ns, kMs, kMs, "Too many metric dimensions"},
      {with([](Query& q) { q.operation = Aggregation::count; }), 0ns, 200'000'000 * kMs, kMs,
       "Count is available for log-volume queries"},
      {metrics_target(), 0ns, 100'000'001 * kMs, 1'000 * kMs,
       "Metric range exceeds the point limit; increase the interval"},
      // label filter keys are looked up before grouping labels, and after the point limit
      {with([](Query& q) {
         // Both names are unknown; the message must name the filter and not "nope".
         q.labels = {{"host_name", "a"}};
         q.group_by = {"nope"};
       }),
       0ns, kMs, kMs, "Attribute host_name has no native metric index field"},
      {with([](Query& q) {
         q.labels = {{"host_name", "a"}};
       }),
       0ns, 100'000'001 * kMs, 1'000 * kMs, "Metric range exceeds the point limit; increase the interval"},
      {with([](Query& q) {
         // The first label resolves and the second does not, so the lookup has to go on past a
         // good one. The series identity cannot be asked for by name, although a plan without
         // group_by adds it by itself.
         q.group_by = {"state", "prax.series.id"};
       }),
       0ns, kMs, kMs, "Attribute prax.series.id has no native metric index field"},
  };
  for (const auto& c : kCases) {
    auto plan = build_metric_query(c.target, range(c.start, c.end), c.step);
    ASSERT_FALSE(plan) << c.text;
    EXPECT_EQ(plan.error().message(), c.text);
  }
}

// Accepts the values right at each limit, where RefusalsComeInTheirOrder holds those just beyond.
// For the range from 1 ns to 2 ns both ends round up to 1 ms; it still passes because emptiness is
// judged on the nanoseconds, before rounding.
TEST(BuildMetricQueryTest, LimitsAreInclusive) {
  // 0 ms to 100,000,000 ms in 1,000 ms steps: exactly 100,000 buckets
  EXPECT_TRUE(build_metric_query(metrics_target(), range(0ns, 100'000'000 * kMs), 1'000 * kMs));
  // a blank metric name is not empty; 1 ns to 2 ns rounds to an empty millisecond range
  EXPECT_TRUE(build_metric_query(metrics_target("  "), range(1ns, 2ns), kMs));
  // the largest time does not overflow its rounding
  EXPECT_TRUE(build_metric_query(metrics_target(), range(Nanos::max() - 1ns, Nanos::max()), Nanos::max()));

  // 32 distinct filters on real label names and 16 grouping labels are accepted
  const char* kNames[] = {"host.name",
                          "node.id",
                          "service.name",
                          "collector_id",
                          "prax.metric.unit",
                          "prax.metric.kind",
                          "prax.metric.temporality",
                          "state",
                          "shard",
                          "stall",
                          "method",
                          "device",
                          "outcome",
                          "protocol",
                          "indexing",
                          "cpu.mode",
                          "operation",
                          "direction",
                          "interface",
                          "durability",
                          "mountpoint",
                          "failure_class",
                          "attributes.state",
                          "attributes.shard",
                          "attributes.stall",
                          "attributes.method",
                          "attributes.device",
                          "attributes.outcome",
                          "attributes.protocol",
                          "attributes.indexing",
                          "attributes.cpu.mode",
                          "attributes.operation"};
  Query target = metrics_target();
  for (const char* name : kNames) target.labels.emplace(name, "v");
  // emplace silently drops a name that is already there, so a repeated entry in kNames would
  // weaken the test; this check catches it.
  ASSERT_EQ(target.labels.size(), 32u);
  // Sixteen entries are allowed even though they are the same label, the counterpart of the 17
  // refused above.
  target.group_by.assign(16, "host.name");
  auto plan = build_metric_query(target, range(0ns, kMs), kMs);
  ASSERT_TRUE(plan) << plan.error().message();
  // Four fixed conditions plus 32 filters make 36. Ten fields are filtered under two spellings,
  // such as state and attributes.state, and each spelling keeps its own condition; duplicates are
  // dropped for grouping but not for filters.
  EXPECT_EQ(plan->query.predicate().conjunction().children_size(), 4 + static_cast<int>(target.labels.size()));
}

TEST(BuildMetricQueryTest, LabelValuesAreMatchedAsJsonStrings) {
  // The quotes and the tab must be escaped, since each value in a predicate is JSON text;
  // unescaped, the name would end at its first inner quote.
  Query target = metrics_target("say \"hi\"\t");
  // Both values look like another JSON type. They must stay quoted strings, unlike the bare true
  // that the builder writes for the recorded flag.
  target.labels = {{"shard", "42"}, {"state", "true"}};
  auto plan = build_metric_query(target, range(0ns, kMs), kMs);
  ASSERT_TRUE(plan);
  // Positions 0 to 3 hold the metric name, the recorded flag and the two time bounds, so the label
  // filters start at 4, with shard sorted before state.
  const auto& leaves = plan->query.predicate().conjunction().children();
  EXPECT_EQ(leaves[0].field_predicate().values(0), "\"say \\\"hi\\\"\\t\"");
  EXPECT_EQ(leaves[4].field_predicate().field(), "attr_shard");
  EXPECT_EQ(leaves[4].field_predicate().values(0), "\"42\"");
  EXPECT_EQ(leaves[5].field_predicate().field(), "attr_state");
  EXPECT_EQ(leaves[5].field_predicate().values(0), "\"true\"");
}

}  // namespace
}  // namespace prax::grafana
