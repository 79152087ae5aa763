#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "prax_grafana/metrics/metric_query.hpp"
#include "sorvik/v1/sorvik.pb.h"
#include <prax_sorvik/error.hpp>

namespace store_client {
class AggregationTree;
}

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

// The same decoding over an aggregation tree (see store_client/aggregation_tree.hpp).
prax::Result<std::vector<MetricSeries>> decode_metric_tree(const MetricQueryPlan& plan,
                                                           const store_client::AggregationTree& tree);

// Decodes the bytes of a `QueryRecordsResponse` straight into series, in one strict pass
// over the wire bytes and no generated messages. A wire fault fails with the decoder's
// text ("Sorvik message decode failed: ..."), exactly as decoding the bytes into the
// generated answer would; after that the outcome is decode_metric_result's.
prax::Result<std::vector<MetricSeries>> decode_metric_answer_bytes(const MetricQueryPlan& plan,
                                                                   std::string_view answer_bytes);

}  // namespace prax::grafana
