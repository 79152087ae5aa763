#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <prax_sorvik/error.hpp>

namespace prax::grafana {

// The value of a target's `operation` key. Which variants a road accepts is decided by
// that road (the metric road refuses rate, histogram_quantile and count; count on a logs
// target selects log volume).
enum class Aggregation {
  latest,
  mean,
  sum,
  min,
  max,
  rate,
  histogram_quantile,
  count,
};

// The JSON name of a variant ("latest", ..., "histogram_quantile", "count").
std::string_view aggregation_name(Aggregation aggregation) noexcept;

// One query target as the host's query editor sends it. Every key has a default, so a
// document with none of them gives a metrics target averaging its values.
struct Query {
  std::string signal = "metrics";
  std::string metric;
  std::string search;
  std::string trace_id;
  std::optional<std::int32_t> severity;
  Aggregation operation = Aggregation::mean;
  // Sorted by key bytes; a key repeated in the document keeps its last value.
  std::map<std::string, std::string> labels;
  std::vector<std::string> group_by;
  std::optional<double> quantile;
  std::uint64_t limit = 100;
  // Continuation of a paged record query, exactly the bytes a previous answer offered.
  std::vector<std::uint8_t> page_token;

  friend bool operator==(const Query&, const Query&) = default;
};

// Reads a target's JSON document. An empty document reads as "{}". The object form
// matches the keys `signal`, `metric`, `search`, `traceId`, `severity`, `operation`,
// `labels`, `groupBy`, `quantile`, `limit`, `pageToken` exactly, skips any other key with
// its value, and refuses a known key given twice; the array form takes up to eleven
// values in that order. Kinds are never coerced. No ranges are checked here. A refusal
// ends with the line and column (from 1) of the part of the document it is about.
prax::Result<Query> read_query(std::string_view json);

}  // namespace prax::grafana
