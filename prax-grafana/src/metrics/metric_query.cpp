/*
 * Builds the store query for one metric request, together with the plan the decoder needs to read
 * the answer. build_metric_query checks the request first, then adds the filter leaves, then nests
 * the aggregations: a record count beside a bucket per series, and inside each series its time
 * buckets with their values. The plan's label list runs parallel to the key fields of the series
 * bucket, so the two must change together. Aggregate names set here, such as "matched", "series"
 * and "time", are the ones the decoder looks up.
 */
#include "prax_grafana/metrics/metric_query.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include <fmt/format.h>

#include "detail/aggregation_request.hpp"
#include "prax_grafana/common/time_units.hpp"
#include <store_client/store_codes.hpp>
#include <store_client/typed_json_query.hpp>

namespace prax::grafana {
namespace {

using detail::metric_aggregation;

using store_client::JsonScalar;
using store_client::PredicateOperator;

struct LabelField {
  std::string_view label;
  std::string_view field;
};

// Every accepted label name with its index field; both spellings of a row are listed.
constexpr std::array<LabelField, 41> kLabelFields = {{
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
}};

using store_client::AggregateOperation;
using store_client::BucketOrderBy;
using store_client::OrderDirection;

constexpr std::size_t kMaxLabelFilters = 32;
constexpr std::size_t kMaxGroupByLabels = 16;
// One more than the decoder accepts, so that a result over the limit shows up as an extra bucket
// and is refused, not silently cut to the limit.
constexpr std::uint32_t kSeriesAggregationSize = kMaxMetricSeries + 1;

// The resource labels a series carries when it is told apart by its series id.
constexpr std::array<std::string_view, 4> kResourceFields = {"host_name", "node_id", "service_name", "collector_id"};

// Maps the requested operation to a store operation, or fails for those this query cannot express.
// Latest shares the minimum code, so the caller must keep the operation itself to tell the two
// apart; build_metric_query does so in its latest flag.
prax::Result<AggregateOperation> aggregate_code(Aggregation aggregation) {
  switch (aggregation) {
    case Aggregation::mean: return AggregateOperation::Mean;
    case Aggregation::sum: return AggregateOperation::Sum;
    case Aggregation::min: return AggregateOperation::Minimum;
    case Aggregation::max: return AggregateOperation::Maximum;
    // One observation per bucket survives, so its minimum is the observation itself.
    case Aggregation::latest: return AggregateOperation::Minimum;
    case Aggregation::rate:
      return std::unexpected(prax::Error("Native reset-aware counter rate aggregation is not available"));
    case Aggregation::histogram_quantile:
      return std::unexpected(prax::Error("Native histogram quantile aggregation is not available"));
    case Aggregation::count: return std::unexpected(prax::Error("Count is available for log-volume queries"));
  }
  return std::unexpected(prax::Error("unknown metric aggregation"));
}

prax::Result<void> add_leaf(::sorvik::v1::PredicateConjunction& conjunction, std::string field, PredicateOperator op,
                            JsonScalar value) {
  auto leaf = store_client::field_predicate(std::move(field), op, std::move(value));
  if (!leaf) {
    return prax::fail(store_client::display_text(leaf.error()));
  }
  *conjunction.add_children() = std::move(leaf->expression);
  return {};
}

::sorvik::v1::AggregationRequest time_aggregation(bool latest, AggregateOperation code, Millis interval) {
  ::sorvik::v1::AggregationRequest request;
  // Both numeric columns are aggregated because one query may match series of either value type.
  // The names "double" and "integer" equal the value types, and read_point_value uses the series'
  // type to pick one.
  request.set_name("time");
  auto* bucket = request.mutable_bucket();
  *bucket->add_aggregations() = metric_aggregation("double", code, "value_double");
  *bucket->add_aggregations() = metric_aggregation("integer", code, "value_integer");
  if (!latest) {
    auto* histogram = bucket->mutable_histogram();
    histogram->set_field("timestamp_ms");
    // The interval goes out as a bare count of milliseconds: 15 seconds becomes "15000".
    histogram->set_interval(fmt::format("{}", interval.count()));
    histogram->set_offset("0");
    return request;
  }
  // Latest: one bucket per distinct millisecond, ordered newest first and cut to one, so
  // only the newest observation comes back.
  auto* terms = bucket->mutable_terms();
  terms->add_fields("timestamp_ms");
  terms->set_size(1);
  *bucket->add_aggregations() = metric_aggregation("observed", AggregateOperation::Maximum, "timestamp_ms");
  // Each bucket holds a single timestamp, so its maximum is that timestamp. The name given to the
  // order must match the aggregation added above.
  auto* order = bucket->add_bucket_order();
  order->set_by(std::to_underlying(BucketOrderBy::SubAggregation));
  order->set_aggregation("observed");
  order->set_direction(std::to_underlying(OrderDirection::Descending));
  return request;
}

}  // namespace

// Looks the label up by exact spelling, case included. The returned view points into the static
// table, so it stays valid after the call.
prax::Result<std::string_view> metric_index_field(std::string_view label_name) {
  for (const auto& row : kLabelFields) {
    if (row.label == label_name) return row.field;
  }
  return std::unexpected(prax::Error(fmt::format("Attribute {} has no native metric index field", label_name)));
}

prax::Result<MetricQueryPlan> build_metric_query(const Query& target, NanosRange range, Nanos step) {
  if (target.metric.empty()) return std::unexpected(prax::Error("A metric name is required"));
  if (range.start >= range.end) return std::unexpected(prax::Error("Metric time range must be nonempty"));
  // Keeps the rounded interval at one millisecond or more, so the bucket count below never divides
  // by zero.
  if (step < Millis(1)) {
    return std::unexpected(prax::Error("Metric interval must be at least one millisecond"));
  }
  if (target.labels.size() > kMaxLabelFilters || target.group_by.size() > kMaxGroupByLabels) {
    return std::unexpected(prax::Error("Too many metric dimensions"));
  }
  auto code = aggregate_code(target.operation);
  if (!code) return std::unexpected(std::move(code.error()));
  const bool latest = target.operation == Aggregation::latest;

  // The filter works in whole milliseconds, so both ends round up. Two ends inside one millisecond
  // can become equal: 1,200,000 ns and 1,900,000 ns both give 2 ms, a span of 0.
  const EpochMillis start = ceil_millis(range.start);
  const EpochMillis end = ceil_millis(range.end);
  const Millis interval = ceil_millis(step);
  if (!latest) {
    const Millis span = end - start;  // start < end, so never negative
    // Rounds up so that a partial last interval counts: a 10 ms span at a 3 ms interval gives 3 +
    // 1 = 4. This limits one series before the query is sent; decode_metric_tree applies the same
    // limit to all series together.
    const std::uint64_t buckets = span / interval + (span % interval != Millis(0) ? 1 : 0);
    if (buckets > kMaxMetricPoints) {
      return std::unexpected(prax::Error("Metric range exceeds the point limit; increase the interval"));
    }
  }

  MetricQueryPlan plan;
  plan.latest = latest;
  plan.by_series_id = target.group_by.empty();

  // The leaves are joined directly: at most 36 of them, one level deep, so the combiner's
  // depth and size bounds have nothing to guard here.
  auto* conjunction = plan.query.mutable_predicate()->mutable_conjunction();
  prax::Result<void> added = add_leaf(*conjunction, "metric_name", PredicateOperator::Equality, target.metric);
  if (added) added = add_leaf(*conjunction, "recorded", PredicateOperator::Equality, JsonScalar::Bool{true});
  if (added) {
    added = add_leaf(*conjunction, "timestamp_ms", PredicateOperator::LowerBound,
                     JsonScalar::U64{start.time_since_epoch().count()});
  }
  if (added) {
    added = add_leaf(*conjunction, "timestamp_ms", PredicateOperator::UpperBound,
                     JsonScalar::U64{end.time_since_epoch().count()});
  }
  if (!added) return std::unexpected(std::move(added.error()));
  for (const auto& [name, value] : target.labels) {
    auto field = metric_index_field(name);
    // A filter on an unknown label fails the query; dropping it would widen the match.
    if (!field) return std::unexpected(std::move(field.error()));
    added = add_leaf(*conjunction, std::string(*field), PredicateOperator::Equality, JsonScalar::String{value});
    if (!added) return std::unexpected(std::move(added.error()));
  }

  // Position i in group_fields and position i in series_labels describe the same key value.
  // read_key_labels pairs them by index alone, so every addition goes to both lists.
  std::vector<std::string_view> group_fields = {"metric_unit", "metric_kind", "temporality", "value_type"};
  plan.series_labels = {"prax.metric.unit", "prax.metric.kind", "prax.metric.temporality", "prax.value.type"};
  if (plan.by_series_id) {
    // With no grouping requested, the series id keeps distinct series from being merged into one.
    group_fields.push_back("series_id");
    plan.series_labels.emplace_back("prax.series.id");
  }
  for (const auto& label : target.group_by) {
    auto field = metric_index_field(label);
    if (!field) return std::unexpected(std::move(field.error()));
    // Two spellings can name one field, and a fixed field can be asked for again. If host.name is
    // followed by resource.host.name, only host.name is kept; the skip leaves both lists
    // untouched.
    if (std::find(group_fields.begin(), group_fields.end(), *field) != group_fields.end()) continue;
    group_fields.push_back(*field);
    plan.series_labels.push_back(label);
  }

  // The decoder compares this count with the sum over the series buckets, which reveals records
  // that fell into no returned bucket.
  auto* matched = plan.query.add_aggregations();
  *matched = metric_aggregation("matched", AggregateOperation::CountOfRecords, "");

  auto* series = plan.query.add_aggregations();
  series->set_name("series");
  auto* series_bucket = series->mutable_bucket();
  auto* terms = series_bucket->mutable_terms();
  for (auto field : group_fields) terms->add_fields(std::string(field));
  terms->set_size(kSeriesAggregationSize);
  *series_bucket->add_aggregations() = time_aggregation(latest, *code, interval);
  // The aggregation name equals the field name because read_resource_labels looks it up by field.
  // Grouped queries skip this, as their resource labels come only from the requested dimensions.
  if (plan.by_series_id) {
    for (auto field : kResourceFields) {
      *series_bucket->add_aggregations() =
          metric_aggregation(std::string(field), AggregateOperation::MostFrequentValues, std::string(field), 1);
    }
  }
  return plan;
}

}  // namespace prax::grafana
