#pragma once

#include <string_view>
#include <vector>

#include "prax_grafana/metrics/metric_series.hpp"
#include <backend/frame.hpp>
#include <prax_sorvik/error.hpp>

namespace prax::grafana {

// One frame per series, in order, named after the metric: a "Time" field of the point
// times and a value field (named after the metric too) carrying the series' labels. No
// metadata. Fails when a point time lies beyond the frames' signed 64-bit nanoseconds.
prax::Result<std::vector<platform::backend::Frame>> metric_series_frames(std::vector<MetricSeries> series,
                                                                         std::string_view metric);

}  // namespace prax::grafana
