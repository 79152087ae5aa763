/*
 * Turns each decoded metric series into one platform frame with a time column and a value column
 * of equal length, row i of both coming from point i. The frames keep the order of the series. One
 * time that cannot be represented fails the whole call, so a caller never gets part of the result.
 */
#include "prax_grafana/metrics/metric_frames.hpp"

#include <chrono>
#include <limits>
#include <string>
#include <utility>

namespace prax::grafana {

prax::Result<std::vector<platform::backend::Frame>> metric_series_frames(std::vector<MetricSeries> series,
                                                                         std::string_view metric) {
  using platform::backend::Field;
  using platform::backend::Float64Column;
  using platform::backend::Frame;
  using platform::backend::TimeColumn;
  using platform::backend::TimeNs;
  constexpr auto kMaxFrameTime = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());

  std::vector<Frame> frames;
  frames.reserve(series.size());
  for (auto& one : series) {
    TimeColumn times;
    Float64Column values;
    times.reserve(one.points.size());
    values.reserve(one.points.size());
    for (const auto& point : one.points) {
      // The host's time columns are signed 64-bit nanoseconds; a later time cannot be
      // shown, and wrapping it would show a wrong one.
      if (point.time > kMaxFrameTime) {
        return std::unexpected(prax::Error("Metric point time exceeds the frame time range"));
      }
      // The check above makes this cast exact: no time that reaches it exceeds the signed maximum.
      times.push_back(TimeNs(std::chrono::nanoseconds(static_cast<std::int64_t>(point.time))));
      values.push_back(point.value);
    }
    Frame frame;
    frame.name = std::string(metric);
    frame.fields.push_back(Field{"Time", std::move(times), {}});
    // Only the value field carries the series' labels; they are moved out, as this function owns
    // the vector.
    frame.fields.push_back(Field{std::string(metric), std::move(values), std::move(one.labels)});
    frames.push_back(std::move(frame));
  }
  return frames;
}

}  // namespace prax::grafana
