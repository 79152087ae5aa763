/*
 * Answers one target of a query request: it checks the time range, picks a road by signal and
 * returns the road's frames. query_target turns both ends of the range into unsigned epoch
 * nanoseconds, derives a bucket step where a road draws a graph, and awaits exactly one road. The
 * time and step helpers hold no state. Failures come back as values, so the caller can go on with
 * its next target.
 */
#include "prax_grafana/host/query_target.hpp"

#include <algorithm>
#include <limits>
#include <string>
#include <utility>

#include "prax_grafana/common/time_units.hpp"
#include "prax_grafana/logs/log_roads.hpp"
#include "prax_grafana/metrics/metric_road.hpp"
#include "prax_grafana/traces/trace_roads.hpp"

namespace prax::grafana {
namespace {

using platform::backend::Frame;
using FramesResult = prax::Result<std::vector<Frame>>;

constexpr std::int64_t kNanosPerSecond = 1'000'000'000;

}  // namespace

// Refuses what cannot be held: 9,223,372,036 seconds still fit in signed 64-bit nanoseconds, while
// 9,223,372,037 overflow in the multiplication. The addition is checked too, since the nanoseconds
// can push a fitting product over the edge.
prax::Result<EpochNanos> epoch_nanoseconds(std::chrono::seconds seconds, std::chrono::nanoseconds nanos) {
  std::int64_t scaled = 0;
  std::int64_t total = 0;
  if (__builtin_mul_overflow(seconds.count(), kNanosPerSecond, &scaled) ||
      __builtin_add_overflow(scaled, nanos.count(), &total)) {
    return prax::fail(kTimestampOutOfRangeText);
  }
  // Times before the epoch get a text of their own. For -1.5 s the parts are -1 and -500,000,000,
  // the total is -1,500,000,000, and the cast to unsigned below would make it a huge future time.
  if (total < 0) return prax::fail(kIntegerConversionText);
  return EpochNanos(Nanos(static_cast<std::uint64_t>(total)));
}

prax::Result<EpochNanos> epoch_nanoseconds(platform::backend::UtcTime time) {
  // duration_cast truncates towards zero: before the epoch the seconds are one higher and
  // the nanoseconds a negative remainder, so the sum is exact.
  const std::chrono::nanoseconds since_epoch = time.time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch);
  return epoch_nanoseconds(seconds, since_epoch - seconds);
}

// Splitting first matters for far-off times: the whole millisecond count scaled to nanoseconds
// could overflow unnoticed, whereas the seconds go through the checked multiplication. 1,500 ms
// becomes 1 s and 500,000,000 ns.
prax::Result<EpochNanos> epoch_nanoseconds(platform::backend::HostTime time) {
  const std::chrono::milliseconds since_epoch = time.time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch);
  // The remainder is at most 999 ms either way, so its nanoseconds always fit.
  return epoch_nanoseconds(seconds, since_epoch - seconds);
}

// The step is the largest of three: the panel's interval, the range divided over the allowed
// points, and the fixed minimum. A larger interval therefore gives fewer points than allowed,
// never more detail.
Nanos bucket_step(Nanos range, std::chrono::nanoseconds interval, std::int64_t max_data_points) noexcept {
  // Zero, negative and one all count as a single point, so the division below never has a zero
  // divisor; large requests are capped at kMaxDataPoints.
  const std::uint64_t points =
      max_data_points < 2 ? 1 : static_cast<std::uint64_t>(std::min(max_data_points, kMaxDataPoints));
  // Rounded up, or the buckets could outnumber the points: 10 s over 3 points gives 3,333,333,334
  // ns, not 3,333,333,333.
  const Nanos per_point = range / points + Nanos(range % points != Nanos(0) ? 1 : 0);
  return std::max({non_negative_nanos(interval), per_point, kMinStep});
}

// The references are used after suspension points, so the caller must keep the connection, target,
// scope and limits alive until the coroutine has finished. The scope is null when profiling is
// off.
boost::asio::awaitable<FramesResult> query_target(bool too_many_targets,
                                                  const prax::Result<prax::sorvik::DatasourceClient>& connection,
                                                  const DataQuery& target,
                                                  const prax::sorvik::profiling::RequestScope* scope,
                                                  const RoadLimits& limits) {
  // Every early return below leaves the phase unfinished, so it ends "interrupted".
  prax::sorvik::profiling::PhaseGuard phase =
      prax::sorvik::profiling::start_phase(prax::sorvik::profiling::kPhaseGrafanaTarget, scope);

  if (too_many_targets) co_return prax::fail(kTooManyTargetsText);
  // The connection's own text (a settings or endpoint detail) is not shown.
  if (!connection) co_return prax::fail(kConnectionFailedText);

  auto start = epoch_nanoseconds(target.time_range.from);
  if (!start) co_return std::unexpected(std::move(start.error()));
  auto end = epoch_nanoseconds(target.time_range.to);
  if (!end) co_return std::unexpected(std::move(end.error()));
  // The order test comes first, so the length is never computed for a reversed range. Equal ends
  // pass with length zero; the step is then set by the interval or the minimum.
  if (*end < *start || *end - *start > kMaxQueryRange) co_return prax::fail(kRangeTooLongText);
  const NanosRange range{*start, *end};
  const Nanos range_length = *end - *start;
  // The log and trace roads ask the store in whole milliseconds, rounded down.
  const MillisRange store_range = floor_millis(range);

  const prax::sorvik::DatasourceClient& client = *connection;
  const Query& query = target.query;
  FramesResult frames;
  if (query.signal == "metrics") {
    const Nanos step = bucket_step(range_length, target.interval, target.max_data_points);
    frames = co_await run_metric_road(client, query, range, step, scope);
  } else if (query.signal == "logs") {
    // For logs, only the count operation draws a histogram; any other operation lists the records
    // themselves.
    if (query.operation == Aggregation::count) {
      const Nanos step = bucket_step(range_length, target.interval, target.max_data_points);
      frames = co_await run_log_volume_road(client, query, store_range, step, scope);
    } else {
      frames = co_await run_log_records_road(client, query, store_range, limits.record_retrieval, scope);
    }
  } else if (query.signal == "traces") {
    if (!query.trace_id.empty()) {
      frames = co_await run_trace_by_id_road(client, query, store_range, limits.record_retrieval, scope);
    } else {
      frames = co_await run_trace_search_road(client, query, store_range, scope);
    }
  } else {
    co_return prax::fail(kUnknownSignalText);
  }
  if (!frames) co_return frames;

  // One frame with uneven columns fails the whole target, even if its other frames are well
  // formed.
  for (const Frame& frame : *frames) {
    auto checked = platform::backend::check_field_lengths(frame);
    if (!checked) co_return std::unexpected(prax::Error(std::move(checked.error())));
  }
  // Reached only after the length checks, so the ok outcome covers the frames as well as the road.
  prax::sorvik::profiling::finish_phase(std::move(phase), prax::sorvik::profiling::kOutcomeOk);
  co_return frames;
}

}  // namespace prax::grafana
