#pragma once

#include <cstdint>
#include <vector>

#include "prax_grafana/host/query.hpp"
#include "sorvik/v1/sorvik.pb.h"
#include <backend/frame.hpp>
#include <prax_sorvik/error.hpp>

namespace prax::grafana {

// The width of one log-volume bucket: the step in whole milliseconds, rounded up.
std::uint64_t volume_bucket_width_ms(std::uint64_t step_ns) noexcept;

// The "volume" aggregation: a histogram of "timestamp_ms" with the given width and offset
// 0, counting the records of each bucket in its one sub-aggregation "count".
::sorvik::v1::AggregationRequest log_volume_aggregation(std::uint64_t bucket_width_ms);

// The log query of a logs target (its search text unchanged, severity and labels), without
// ordering, asking only for the volume aggregation in buckets of step_ns rounded up to
// whole milliseconds. build_log_query's refusals come back unchanged.
prax::Result<::sorvik::v1::NativeQuery> build_log_volume_query(std::int64_t start_ms, std::int64_t end_ms,
                                                               std::uint64_t step_ns, const Query& target);

// The one "Log volume" frame ("Time", "Log count") of the store's answer, one row per
// bucket in the store's order. The answer is checked strictly; the first fault is the
// error (its fixed text, or the JSON reader's for a key or count that is not an integer).
prax::Result<std::vector<platform::backend::Frame>> decode_log_volume(const ::sorvik::v1::QueryRecordsResponse& answer);

}  // namespace prax::grafana
