#pragma once

// One target of a QueryData request: the request-wide refusals, the time range in the
// units the store queries need, the bucket step of aggregated answers, and the road its
// `signal` selects.
//
// A road is one of the five ways a target is answered, each its own run_*_road coroutine
// from query to frames: metric series (metrics/metric_road.hpp), log volume and log
// records (logs/log_roads.hpp), trace search and trace by ID (traces/trace_roads.hpp).
// The aggregation roads ask the store for aggregations only; the record roads fetch one
// page of stored records.

#include <chrono>
#include <cstdint>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "prax_grafana/common/time_units.hpp"
#include "prax_grafana/host/plugin_model.hpp"
#include <backend/frame.hpp>
#include <prax_sorvik/datasource_client.hpp>
#include <prax_sorvik/error.hpp>
#include <prax_sorvik/profiling.hpp>
#include <store_client/outward_text.hpp>

namespace prax::grafana {

// Outward text: keep byte for byte.
inline constexpr std::string_view kTooManyTargetsText = "at most 32 query targets are permitted";
// Outward text: keep byte for byte.
inline constexpr std::string_view kConnectionFailedText =
    "Sorvik datasource connection failed; verify read-only credentials";
// Outward text: keep byte for byte.
inline constexpr std::string_view kTimestampOutOfRangeText = "timestamp exceeds supported range";
// A time before the Unix epoch does not convert to unsigned nanoseconds.
// Outward text: keep byte for byte.
inline constexpr std::string_view kIntegerConversionText = "out of range integral type conversion attempted";
// Outward text: keep byte for byte.
inline constexpr std::string_view kRangeTooLongText = "query range must be at most 31 days";
// Outward text: keep byte for byte.
inline constexpr std::string_view kUnknownSignalText = "signal must be metrics, logs or traces";

// 31 days of 86,400 seconds.
inline constexpr Nanos kMaxQueryRange = std::chrono::days(31);
static_assert(store_client::states_number(kRangeTooLongText, kMaxQueryRange / std::chrono::days(1)));
// No bucket is narrower than one millisecond.
inline constexpr Nanos kMinStep = Millis(1);
inline constexpr std::int64_t kMaxDataPoints = 10'000;

// The time limits of the roads; tests shorten them.
struct RoadLimits {
  // Covers a whole record retrieval (index query and batch reads).
  std::chrono::milliseconds record_retrieval{60'000};
};

// The instant `seconds` + `nanos` after the epoch (nanos may be negative for instants
// before the epoch), summed in signed 64-bit nanoseconds. Refusals: kTimestampOutOfRangeText
// on overflow, kIntegerConversionText for an instant before the epoch.
prax::Result<EpochNanos> epoch_nanoseconds(std::chrono::seconds seconds, std::chrono::nanoseconds nanos);
prax::Result<EpochNanos> epoch_nanoseconds(platform::backend::UtcTime time);
// The same for the host's milliseconds, whose whole range is far wider than nanoseconds'.
prax::Result<EpochNanos> epoch_nanoseconds(platform::backend::HostTime time);

// The bucket width of aggregated answers: the larger of the interval and the range split
// into `max_data_points` (taken within 1..10,000) rounded up, and at least one millisecond.
Nanos bucket_step(Nanos range, std::chrono::nanoseconds interval, std::int64_t max_data_points) noexcept;

// Answers one target with its frames, or an error value whose display text the user sees.
// Refusals come in this order and cost no store call: too many targets, no connection, a
// time outside the epoch range, a range over 31 days (or reversed), an unknown signal.
// The phase "grafana_target" (inside `scope` when given) ends "ok" with the frames; on any
// failure it ends "interrupted".
// Completes with the frames or the error; cancelling it abandons the road where it stands
// (its store operation is dropped and its connection lease evicts the connection).
boost::asio::awaitable<prax::Result<std::vector<platform::backend::Frame>>> query_target(
    bool too_many_targets, const prax::Result<prax::sorvik::DatasourceClient>& connection, const DataQuery& target,
    const prax::sorvik::profiling::RequestScope* scope = nullptr, const RoadLimits& limits = {});

}  // namespace prax::grafana
