/*
 * Decodes the answer to a metric query into series of time and value points. decode_metric_result
 * first proves the answer complete, by page tokens, limits and document counts, and only then
 * reads series by series: labels, value type, then the time buckets. The plan that built the query
 * must be passed in, because the bucket keys carry values without names. Any fault refuses the
 * whole answer, so a caller never gets some of the series or points with a gap left unexplained.
 */
#include "prax_grafana/metric_series.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <string_view>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>

#include "detail/json_value.hpp"
#include "prax_grafana/aggregation_result.hpp"

namespace prax::grafana {
namespace {

constexpr std::uint64_t kNanosPerMilli = 1'000'000;
constexpr std::string_view kValueTypeLabel = "prax.value.type";
constexpr std::string_view kOmittedObservations =
    "Metric grouping omitted observations: a requested dimension is missing or the series limit was reached";
constexpr std::string_view kLatestNotUnique =
    "Latest requires a unique observation per group at the newest millisecond. Add grouping dimensions or "
    "filter to a single series";

// Pairs the name of a child aggregation in the answer with the label shown for it.
struct ResourceLabel {
  std::string_view field;
  std::string_view label;
};
constexpr std::array<ResourceLabel, 4> kResourceLabels = {{
    {"host_name", "resource.host.name"},
    {"node_id", "resource.node.id"},
    {"service_name", "resource.service.name"},
    {"collector_id", "prax.collector.id"},
}};

prax::Error error(std::string_view text) { return prax::Error(std::string(text)); }

// The number of documents that matched the filters, against which the series are later counted.
prax::Result<std::uint64_t> matched_count(const AggregationResults& results) {
  auto matched = find_aggregation(results, "matched");
  if (!matched) return std::unexpected(std::move(matched.error()));
  auto value = scalar_value(**matched);
  if (!value) return std::unexpected(std::move(value.error()));
  // An absent value and one that is not a non-negative integer, such as -1 or 3.5, are refused
  // alike.
  if (!*value || !(*value)->is_number_unsigned()) {
    return std::unexpected(error("Sorvik omitted the matching document count"));
  }
  return (*value)->get<std::uint64_t>();
}

// The series' labels from its bucket key and, when told apart by series id, the most
// frequent resource values.
prax::Result<void> read_series_labels(const MetricQueryPlan& plan, const ::sorvik::v1::IndexAggregationEntry& entry,
                                      std::map<std::string, std::string>& labels) {
  // Key parts are matched to label names by position alone, so a count that differs would shift
  // values onto wrong names. With the labels "service" and "prax.value.type", a key of "api" and
  // "double" gives service=api and prax.value.type=double.
  if (static_cast<std::size_t>(entry.key_json_size()) != plan.series_labels.size()) {
    return std::unexpected(error("Unexpected metric group key shape"));
  }
  for (int i = 0; i < entry.key_json_size(); ++i) {
    auto value = detail::parse_json_label(entry.key_json(i));
    if (!value) return std::unexpected(prax::Error("Invalid metric group key", std::move(value.error())));
    labels.insert_or_assign(plan.series_labels[static_cast<std::size_t>(i)], std::move(*value));
  }
  // Only plans that group by series id need the resource aggregations, so only their answers are
  // searched for them.
  if (!plan.by_series_id) return {};
  for (const auto& resource : kResourceLabels) {
    auto result = find_aggregation(entry.children(), resource.field);
    if (!result) return std::unexpected(std::move(result.error()));
    // A missing aggregation was an error above, but one without values just means the label is
    // left out.
    if (!(*result)->has_metric() || (*result)->metric().top_values_size() == 0) continue;
    auto value = detail::parse_json_label((*result)->metric().top_values(0).value_json());
    if (!value) return std::unexpected(std::move(value.error()));
    // A resource value replaces a label of the same name taken from the key.
    labels.insert_or_assign(std::string(resource.label), std::move(*value));
  }
  return {};
}

// The value is a placeholder of 0.0; read_series fills it in before the point is stored.
prax::Result<MetricPoint> read_point_time(const ::sorvik::v1::IndexAggregationEntry& bucket) {
  if (bucket.key_json_size() != 1) return std::unexpected(error("Unexpected metric time bucket key"));
  auto millis = detail::parse_json_u64(bucket.key_json(0));
  if (!millis) return std::unexpected(std::move(millis.error()));
  // Tested by division before multiplying: up to 18,446,744,073,709 ms fit in unsigned 64-bit
  // nanoseconds. A bucket at 1,500 ms becomes 1,500,000,000 ns.
  if (*millis > std::numeric_limits<std::uint64_t>::max() / kNanosPerMilli) {
    return std::unexpected(error("Metric time overflow"));
  }
  return MetricPoint{*millis * kNanosPerMilli, 0.0};
}

// The child aggregation is named after the value type, so "double" or "integer" selects which one
// is read.
prax::Result<double> read_point_value(const ::sorvik::v1::IndexAggregationEntry& bucket, std::string_view value_type) {
  auto result = find_aggregation(bucket.children(), value_type);
  if (!result) return std::unexpected(std::move(result.error()));
  // Each document in the bucket must have contributed. With 10 documents and 9 contributions, the
  // aggregate would look valid but leave one observation out.
  if ((*result)->has_metric() && (*result)->metric().contributing_count() != bucket.document_count()) {
    return std::unexpected(error("Native numeric aggregation encountered non-finite or missing metric values"));
  }
  // scalar_value's rules, with the value read straight into a double.
  if (!(*result)->has_metric()) {
    return std::unexpected(prax::Error(fmt::format("Sorvik returned a non-scalar aggregation for {}", value_type)));
  }
  const auto& metric = (*result)->metric();
  if (!metric.has_value_json()) return std::unexpected(error("Sorvik omitted a scalar metric aggregate"));
  auto value = detail::parse_json_number(metric.value_json());
  if (!value) return std::unexpected(std::move(value.error()));
  // The text was readable but held no number; an aggregate without a value is refused, not drawn
  // as zero.
  if (!*value) return std::unexpected(error("Sorvik metric aggregate is not numeric"));
  double number = **value;
  if (!std::isfinite(number)) return std::unexpected(error("Non-finite metric aggregate"));
  return number;
}

prax::Result<MetricSeries> read_series(const MetricQueryPlan& plan, const ::sorvik::v1::IndexAggregationEntry& entry) {
  MetricSeries series;
  if (auto labels = read_series_labels(plan, entry, series.labels); !labels) {
    return std::unexpected(std::move(labels.error()));
  }
  auto type_label = series.labels.find(std::string(kValueTypeLabel));
  // The type can come only from the bucket key, as no resource label has this name, so
  // plan.series_labels must include it. If it is absent, the empty string fails the test below.
  const std::string value_type = type_label == series.labels.end() ? std::string() : type_label->second;
  if (value_type != "double" && value_type != "integer") {
    return std::unexpected(
        prax::Error(fmt::format("Native scalar aggregation cannot evaluate metric value type {}", value_type)));
  }

  auto time_result = find_aggregation(entry.children(), "time");
  if (!time_result) return std::unexpected(std::move(time_result.error()));
  auto time = expect_bucket_result(**time_result);
  if (!time) return std::unexpected(std::move(time.error()));
  const auto& buckets = (*time)->entries();
  // No further page is fetched, so a token means that points of this series would be missing.
  if (!(*time)->next_page_token().empty()) return std::unexpected(error("Metric time buckets are incomplete"));
  // Latest needs one time bucket with one document. Two documents in the same millisecond leave no
  // way to tell which is the latest, and an empty bucket list is refused too.
  if (plan.latest && (buckets.size() != 1 || buckets[0].document_count() != 1)) {
    return std::unexpected(error(kLatestNotUnique));
  }

  series.points.reserve(static_cast<std::size_t>(buckets.size()));
  // Duplicates are refused as they arrive, so the first fault in the store's order is the
  // one reported. Times usually arrive ascending, which needs only a comparison with the
  // previous one; the first time out of order switches to a set of every time so far.
  bool ascending = true;
  // Stays empty for ascending input. For the times 10, 20, 15 it is filled with 10 and 20 when 15
  // arrives, and 15 is then added.
  std::unordered_set<std::uint64_t> seen;
  for (const auto& bucket : buckets) {
    auto point = read_point_time(bucket);
    if (!point) return std::unexpected(std::move(point.error()));
    bool fresh = false;
    // Once order is broken, the comparison with the last point proves nothing: after 10, 20, 15
    // another 20 is greater than 15 and still a duplicate. So every later time goes through the
    // set.
    if (ascending && (series.points.empty() || point->time > series.points.back().time)) {
      fresh = true;
    } else {
      if (ascending) {
        ascending = false;
        for (const auto& earlier : series.points) seen.insert(earlier.time);
      }
      fresh = seen.insert(point->time).second;
    }
    if (!fresh) return std::unexpected(error("Duplicate native metric time bucket"));
    auto value = read_point_value(bucket, value_type);
    if (!value) return std::unexpected(std::move(value.error()));
    point->value = *value;
    series.points.push_back(*point);
  }
  // Callers get ascending times whatever the arrival order. No two times are equal here, so an
  // unstable sort is enough.
  if (!ascending) {
    std::sort(series.points.begin(), series.points.end(),
              [](const MetricPoint& a, const MetricPoint& b) { return a.time < b.time; });
  }
  return series;
}

}  // namespace

prax::Result<std::vector<MetricSeries>> decode_metric_result(const MetricQueryPlan& plan,
                                                             const ::sorvik::v1::QueryRecordsResponse& answer) {
  const auto& results = answer.aggregation_results();
  auto matched = matched_count(results);
  if (!matched) return std::unexpected(std::move(matched.error()));

  auto series_result = find_aggregation(results, "series");
  if (!series_result) return std::unexpected(std::move(series_result.error()));
  auto series_buckets = expect_bucket_result(**series_result);
  if (!series_buckets) return std::unexpected(std::move(series_buckets.error()));
  if (!(*series_buckets)->next_page_token().empty()) {
    return std::unexpected(error("Metric series result is incomplete"));
  }
  const auto& entries = (*series_buckets)->entries();
  // Exactly kMaxMetricSeries entries still pass. The test runs before any entry is decoded, which
  // bounds the work below.
  if (static_cast<std::size_t>(entries.size()) > kMaxMetricSeries) {
    return std::unexpected(error("Metric query exceeds the series limit"));
  }
  // No series is a valid empty answer only if nothing matched; otherwise documents matched but
  // fell into no group.
  if (entries.empty()) {
    if (*matched == 0) return std::vector<MetricSeries>{};
    return std::unexpected(error(kOmittedObservations));
  }
  std::uint64_t counted = 0;
  for (const auto& entry : entries) {
    // A wrapped sum could happen to equal the matched count and hide an omission, so overflow is
    // an error.
    if (__builtin_add_overflow(counted, entry.document_count(), &counted)) {
      return std::unexpected(error("Metric document count overflow"));
    }
  }
  // This is how silent omissions show: with 100 matched and series of 60 and 30 documents, 10 are
  // in no series, and a graph of the rest would look complete.
  if (counted != *matched) return std::unexpected(error(kOmittedObservations));

  std::vector<MetricSeries> all;
  all.reserve(static_cast<std::size_t>(entries.size()));
  std::uint64_t points = 0;
  for (const auto& entry : entries) {
    auto series = read_series(plan, entry);
    if (!series) return std::unexpected(std::move(series.error()));
    points += series->points.size();
    // The limit covers all series together and is tested after each one, so decoding stops at the
    // series that crosses it.
    if (points > kMaxMetricPoints) return std::unexpected(error("Metric query exceeds the point limit"));
    all.push_back(std::move(*series));
  }
  return all;
}

}  // namespace prax::grafana
