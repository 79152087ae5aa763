#pragma once

#include <vector>

#include "prax_grafana/common/time_units.hpp"
#include "prax_grafana/host/query.hpp"
#include "sorvik/v1/sorvik.pb.h"
#include <backend/frame.hpp>
#include <prax_sorvik/error.hpp>

namespace prax::grafana {

// The width of one log-volume bucket: the step in whole milliseconds, rounded up.
Millis volume_bucket_width(Nanos step) noexcept;

// The "volume" aggregation: a histogram of "timestamp_ms" with the given width and offset
// 0, counting the records of each bucket in its one sub-aggregation "count".
::sorvik::v1::AggregationRequest log_volume_aggregation(Millis bucket_width);

// The log query of a logs target over `range` (its search text unchanged, severity and
// labels), without ordering, asking only for the volume aggregation in buckets of `step`
// rounded up to whole milliseconds. build_log_query's refusals come back unchanged.
prax::Result<::sorvik::v1::NativeQuery> build_log_volume_query(MillisRange range, Nanos step, const Query& target);

// The one "Log volume" frame ("Time", "Log count") of the store's answer, one row per
// bucket in the store's order. The answer is checked strictly; the first fault is the
// error (its fixed text, or the JSON reader's for a key or count that is not an integer).
prax::Result<std::vector<platform::backend::Frame>> decode_log_volume(const ::sorvik::v1::QueryRecordsResponse& answer);

}  // namespace prax::grafana
