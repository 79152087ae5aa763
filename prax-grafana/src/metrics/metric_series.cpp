/*
 * Decodes a store answer into metric series and refuses the whole answer when its counts, keys or
 * values do not add up. The byte and message entry points both build an aggregation tree and pass
 * it to decode_metric_tree. That function first checks totals and limits, then reads each series
 * bucket: the key gives the labels, the value type label picks the aggregate to read, and the time
 * buckets give the points. The plan must be the one that produced the query, since key values are
 * matched to labels by position. The first error met stops the decoding and is returned.
 */
#include "prax_grafana/metrics/metric_series.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <string_view>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>

#include "detail/json_value.hpp"
#include "prax_grafana/common/time_units.hpp"
#include <store_client/aggregation_tree.hpp>

namespace prax::grafana {
namespace {

using store_client::AggregationTree;
using Variant = AggregationTree::Variant;

// Must equal the value type label build_metric_query puts in series_labels, or read_series finds
// no type and refuses every series.
constexpr std::string_view kValueTypeLabel = "prax.value.type";
// Outward text: keep byte for byte.
constexpr std::string_view kOmittedObservations =
    "Metric grouping omitted observations: a requested dimension is missing or the series limit was reached";
// Outward text: keep byte for byte.
constexpr std::string_view kLatestNotUnique =
    "Latest requires a unique observation per group at the newest millisecond. Add grouping dimensions or "
    "filter to a single series";

// Pairs the name of a resource aggregate in the answer with the label shown for it. The fields
// must match those build_metric_query requests, since a missing aggregate fails the decoding.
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

// One answer's tree with the lookups the decoding needs.
class AnswerReader {
 public:
  // The reader keeps only a reference, and find returns pointers into the tree, so the tree must
  // outlive both.
  explicit AnswerReader(const AggregationTree& tree) : tree_(tree) {}

  const AggregationTree& tree() const { return tree_; }

  // The first result called `name` (byte for byte), or "Sorvik omitted aggregate <name>".
  prax::Result<const AggregationTree::Result*> find(const AggregationTree::Run& results, std::string_view name) const {
    const AggregationTree::Result* found = nullptr;
    tree_.each_result(results, [&](std::uint32_t at) {
      // The walk callbacks in this file return true to go on and false to stop.
      if (tree_.result(at).name != name) return true;
      found = &tree_.result(at);
      return false;
    });
    if (found == nullptr) return std::unexpected(prax::Error(fmt::format("Sorvik omitted aggregate {}", name)));
    return found;
  }

  static prax::Result<const AggregationTree::Result*> expect_bucket(const AggregationTree::Result& result) {
    if (result.variant != Variant::bucket) {
      return std::unexpected(prax::Error(fmt::format("Sorvik returned a non-bucket aggregation for {}", result.name)));
    }
    return &result;
  }

 private:
  const AggregationTree& tree_;
};

prax::Result<std::uint64_t> matched_count(const AnswerReader& answer) {
  auto matched = answer.find(answer.tree().top_level(), "matched");
  if (!matched) return std::unexpected(std::move(matched.error()));
  const AggregationTree::Result& result = **matched;
  if (result.variant != Variant::metric) {
    return std::unexpected(prax::Error(fmt::format("Sorvik returned a non-scalar aggregation for {}", result.name)));
  }
  if (!result.has_value_json) return prax::fail("Sorvik omitted the matching document count");
  auto value = detail::parse_json(result.value_json());
  if (!value) return std::unexpected(std::move(value.error()));
  if (!value->is_number_unsigned()) return prax::fail("Sorvik omitted the matching document count");
  return value->get<std::uint64_t>();
}

// The series' labels from its bucket key.
prax::Result<void> read_key_labels(const MetricQueryPlan& plan, const AnswerReader& answer,
                                   const AggregationTree::Entry& entry, std::map<std::string, std::string>& labels) {
  // This check keeps the index in the walk below inside series_labels. An ungrouped query has four
  // fixed labels plus the series id, so its key must hold exactly five values.
  if (static_cast<std::size_t>(entry.key_json.size) != plan.series_labels.size()) {
    return prax::fail("Unexpected metric group key shape");
  }
  std::size_t i = 0;
  prax::Result<void> outcome;
  answer.tree().each_text(entry.key_json, [&](std::uint32_t at) {
    auto value = detail::parse_json_label(answer.tree().text(at).text);
    if (!value) {
      outcome = std::unexpected(prax::Error("Invalid metric group key", std::move(value.error())));
      return false;
    }
    labels.insert_or_assign(plan.series_labels[i++], std::move(*value));
    return true;
  });
  return outcome;
}

// When series are told apart by series id, the most frequent resource values.
prax::Result<void> read_resource_labels(const MetricQueryPlan& plan, const AnswerReader& answer,
                                        const AggregationTree::Entry& entry,
                                        std::map<std::string, std::string>& labels) {
  if (!plan.by_series_id) return {};
  for (const auto& resource : kResourceLabels) {
    auto result = answer.find(entry.children, resource.field);
    if (!result) return std::unexpected(std::move(result.error()));
    // An aggregate that is absent altogether is an error above, but one without values only leaves
    // its label out.
    if ((*result)->variant != Variant::metric || (*result)->top_values().size == 0) continue;
    auto value = detail::parse_json_label(answer.tree().text((*result)->top_values().first).text);
    if (!value) return std::unexpected(std::move(value.error()));
    labels.insert_or_assign(std::string(resource.label), std::move(*value));
  }
  return {};
}

// Turns a time bucket's key into a point whose value stays 0.0 until read_series fills it in.
prax::Result<MetricPoint> read_point_time(const AnswerReader& answer, const AggregationTree::Entry& bucket) {
  if (bucket.key_json.size != 1) return prax::fail("Unexpected metric time bucket key");
  auto millis = detail::parse_json_u64(answer.tree().text(bucket.key_json.first).text);
  if (!millis) return std::unexpected(std::move(millis.error()));
  // Dividing the limit keeps the check itself from overflowing. At 1,000,000 ns per millisecond
  // the largest accepted key is 18,446,744,073,709; metric_series_frames later applies the lower
  // signed limit.
  if (*millis > std::numeric_limits<std::uint64_t>::max() / kNanosPerMilli) {
    return prax::fail("Metric time overflow");
  }
  return MetricPoint{*millis * kNanosPerMilli, 0.0};
}

// Reads the bucket's aggregate for the series' value type. The value_type text is also the
// aggregate's name, so read_series lets only "double" or "integer" through to here.
prax::Result<double> read_point_value(const AnswerReader& answer, const AggregationTree::Entry& bucket,
                                      std::string_view value_type) {
  auto found = answer.find(bucket.children, value_type);
  if (!found) return std::unexpected(std::move(found.error()));
  const AggregationTree::Result& result = **found;
  if (result.variant != Variant::metric) {
    return std::unexpected(prax::Error(fmt::format("Sorvik returned a non-scalar aggregation for {}", value_type)));
  }
  // Every record in the bucket must have contributed a value. With 5 records and 4 contributions
  // the aggregate would describe only part of the bucket, so it is refused.
  if (result.contributing_count != bucket.document_count) {
    return prax::fail("Native numeric aggregation encountered non-finite or missing metric values");
  }
  if (!result.has_value_json) return prax::fail("Sorvik omitted a scalar metric aggregate");
  auto value = detail::parse_json_number(result.value_json());
  if (!value) return std::unexpected(std::move(value.error()));
  if (!*value) return prax::fail("Sorvik metric aggregate is not numeric");
  double number = **value;
  if (!std::isfinite(number)) return prax::fail("Non-finite metric aggregate");
  return number;
}

// Builds one series from its bucket, labels first, because the value type among them names the
// aggregate that each point reads.
prax::Result<MetricSeries> read_series(const MetricQueryPlan& plan, const AnswerReader& answer,
                                       const AggregationTree::Entry& entry) {
  MetricSeries series;
  if (auto labels = read_key_labels(plan, answer, entry, series.labels); !labels) {
    return std::unexpected(std::move(labels.error()));
  }
  // The value type is judged before the resource labels are looked for: a series of a type
  // we cannot evaluate is refused for that, whatever else its bucket lacks.
  auto type_label = series.labels.find(std::string(kValueTypeLabel));
  const std::string value_type = type_label == series.labels.end() ? std::string() : type_label->second;
  if (value_type != "double" && value_type != "integer") {
    return std::unexpected(
        prax::Error(fmt::format("Native scalar aggregation cannot evaluate metric value type {}", value_type)));
  }
  if (auto labels = read_resource_labels(plan, answer, entry, series.labels); !labels) {
    return std::unexpected(std::move(labels.error()));
  }

  auto time_result = answer.find(entry.children, "time");
  if (!time_result) return std::unexpected(std::move(time_result.error()));
  auto time = AnswerReader::expect_bucket(**time_result);
  if (!time) return std::unexpected(std::move(time.error()));
  const AggregationTree::Run& buckets = (*time)->entries();
  // A further page would mean points absent from this answer, so the series is refused, not shown
  // with a gap.
  if (!(*time)->next_page_token().empty()) return prax::fail("Metric time buckets are incomplete");
  // The size test comes first, so buckets.first is read only when a bucket exists. Two records at
  // the newest millisecond give a document_count of 2 and fail; the minimum would otherwise pick
  // one of them without notice.
  if (plan.latest && (buckets.size != 1 || answer.tree().entry(buckets.first).document_count != 1)) {
    return prax::fail(kLatestNotUnique);
  }

  series.points.reserve(buckets.size);
  // Duplicates are refused as they arrive, so the first fault in the store's order is the
  // one reported. Times usually arrive ascending, which needs only a comparison with the
  // previous one; the first time out of order switches to a set of every time so far.
  bool ascending = true;
  std::unordered_set<std::uint64_t> seen;
  prax::Result<void> outcome;
  answer.tree().each_entry(buckets, [&](std::uint32_t at) {
    const AggregationTree::Entry& bucket = answer.tree().entry(at);
    auto point = read_point_time(answer, bucket);
    if (!point) {
      outcome = std::unexpected(std::move(point.error()));
      return false;
    }
    bool fresh = false;
    // For times 10, 20, 15, the first two pass on comparison alone; then 15 fills the set with 10
    // and 20 and is added as new. A further 20 would be found in the set and refused.
    if (ascending && (series.points.empty() || point->time > series.points.back().time)) {
      fresh = true;
    } else {
      if (ascending) {
        ascending = false;
        for (const auto& earlier : series.points) seen.insert(earlier.time);
      }
      fresh = seen.insert(point->time).second;
    }
    if (!fresh) {
      outcome = prax::fail("Duplicate native metric time bucket");
      return false;
    }
    auto value = read_point_value(answer, bucket, value_type);
    if (!value) {
      outcome = std::unexpected(std::move(value.error()));
      return false;
    }
    point->value = *value;
    series.points.push_back(*point);
    return true;
  });
  if (!outcome) return std::unexpected(std::move(outcome.error()));
  // Points are stored in arrival order, so they need sorting only if a time came out of order. No
  // two times are equal here, so an unstable sort still gives one possible result.
  if (!ascending) {
    std::sort(series.points.begin(), series.points.end(),
              [](const MetricPoint& a, const MetricPoint& b) { return a.time < b.time; });
  }
  return series;
}

}  // namespace

// Checks the whole answer before decoding any series: page completeness, series limit, then record
// totals. Only the plan's label list and flags are read, so its query may already have been moved
// away.
prax::Result<std::vector<MetricSeries>> decode_metric_tree(const MetricQueryPlan& plan,
                                                           const store_client::AggregationTree& tree) {
  const AnswerReader answer(tree);
  auto matched = matched_count(answer);
  if (!matched) return std::unexpected(std::move(matched.error()));

  auto series_result = answer.find(tree.top_level(), "series");
  if (!series_result) return std::unexpected(std::move(series_result.error()));
  auto series_buckets = AnswerReader::expect_bucket(**series_result);
  if (!series_buckets) return std::unexpected(std::move(series_buckets.error()));
  if (!(*series_buckets)->next_page_token().empty()) {
    return prax::fail("Metric series result is incomplete");
  }
  const AggregationTree::Run& entries = (*series_buckets)->entries();
  if (static_cast<std::size_t>(entries.size) > kMaxMetricSeries) {
    return prax::fail("Metric query exceeds the series limit");
  }
  if (entries.size == 0) {
    // No matching records is a valid empty answer; matches without a series bucket mean that
    // records were left out.
    if (*matched == 0) return std::vector<MetricSeries>{};
    return prax::fail(kOmittedObservations);
  }
  std::uint64_t counted = 0;
  bool overflow = false;
  tree.each_entry(entries, [&](std::uint32_t at) {
    // Stops at the first wrap, since a wrapped sum could equal the matched count by chance.
    overflow = __builtin_add_overflow(counted, tree.entry(at).document_count, &counted);
    return !overflow;
  });
  if (overflow) return prax::fail("Metric document count overflow");
  // If 100 records matched and the buckets hold 60 and 30, the sum of 90 shows that 10 fell
  // outside every returned series.
  if (counted != *matched) return prax::fail(kOmittedObservations);

  std::vector<MetricSeries> all;
  all.reserve(entries.size);
  std::uint64_t points = 0;
  prax::Result<void> outcome;
  tree.each_entry(entries, [&](std::uint32_t at) {
    auto series = read_series(plan, answer, tree.entry(at));
    if (!series) {
      outcome = std::unexpected(std::move(series.error()));
      return false;
    }
    points += series->points.size();
    // The limit covers all series together: two series that each stay within it can still exceed
    // it in sum.
    if (points > kMaxMetricPoints) {
      outcome = prax::fail("Metric query exceeds the point limit");
      return false;
    }
    all.push_back(std::move(*series));
    return true;
  });
  if (!outcome) return std::unexpected(std::move(outcome.error()));
  return all;
}

// The temporary tree lives until decode_metric_tree returns, which is enough because the returned
// series own their labels and points.
prax::Result<std::vector<MetricSeries>> decode_metric_result(const MetricQueryPlan& plan,
                                                             const ::sorvik::v1::QueryRecordsResponse& answer) {
  return decode_metric_tree(plan, store_client::aggregation_tree_of(answer));
}

prax::Result<std::vector<MetricSeries>> decode_metric_answer_bytes(const MetricQueryPlan& plan,
                                                                   std::string_view answer_bytes) {
  auto tree = store_client::read_aggregation_tree(answer_bytes);
  if (!tree) return std::unexpected(prax::Error(std::move(tree.error())));
  return decode_metric_tree(plan, *tree);
}

}  // namespace prax::grafana
