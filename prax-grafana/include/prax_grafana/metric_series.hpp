#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <prax_sorvik/error.hpp>

#include "prax_grafana/metric_query.hpp"
#include "sorvik/v1/sorvik.pb.h"

namespace prax::grafana {

struct MetricPoint {
  std::uint64_t time = 0;  // nanoseconds since the epoch: a bucket start, or the observation for latest
  double value = 0;        // always finite

  friend bool operator==(const MetricPoint&, const MetricPoint&) = default;
};

struct MetricSeries {
  std::vector<MetricPoint> points;            // ascending by time, no time twice
  std::map<std::string, std::string> labels;  // label name to value

  friend bool operator==(const MetricSeries&, const MetricSeries&) = default;
};

// Turns the store's answer to a plan's query into series, one per series bucket in the
// store's order. The answer must be complete and consistent with the plan; the first
// inconsistency fails the whole target with the text the user sees, and nothing partial
// is returned. Reads only `aggregation_results`.
prax::Result<std::vector<MetricSeries>> decode_metric_result(const MetricQueryPlan& plan,
                                                             const ::sorvik::v1::QueryRecordsResponse& answer);

}  // namespace prax::grafana
