#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "prax_grafana/common/time_units.hpp"
#include "prax_grafana/host/query.hpp"
#include "sorvik/v1/sorvik.pb.h"
#include <prax_sorvik/error.hpp>

namespace prax::grafana {

// Most series one metric target may return; the series aggregation asks for one more so
// that a cut-off answer can be told from a complete one.
inline constexpr std::size_t kMaxMetricSeries = 1000;
// Most points one metric target may return, over all its series.
inline constexpr std::uint64_t kMaxMetricPoints = 100000;

// A metrics target translated into one store query whose aggregations do all the work,
// plus what decoding its answer needs.
struct MetricQueryPlan {
  ::sorvik::v1::NativeQuery query;
  // One label name per grouping field of the "series" aggregation, in its field order.
  std::vector<std::string> series_labels;
  // The target had no `groupBy`: series are told apart by the store's series id and
  // carry the four resource labels.
  bool by_series_id = false;
  // The target's aggregation is latest: one observation per series, the newest.
  bool latest = false;
};

// The store index field behind a label name users write ("host.name" and
// "resource.host.name" both give "host_name"). Exact, case-sensitive match; any other
// name, the index field names themselves included, fails with
// "Attribute <name> has no native metric index field".
prax::Result<std::string_view> metric_index_field(std::string_view label_name);

// Builds the store query of a metrics target over [range.start, range.end) in buckets of
// `step`, each rounded up to whole milliseconds. Reads only `metric`, `labels`, `groupBy`
// and `operation` of the target; every refusal carries the text the user sees.
prax::Result<MetricQueryPlan> build_metric_query(const Query& target, NanosRange range, Nanos step);

}  // namespace prax::grafana
