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

prax::Result<std::uint64_t> epoch_nanoseconds(std::int64_t seconds, std::int64_t nanos) {
  std::int64_t scaled = 0;
  std::int64_t total = 0;
  if (__builtin_mul_overflow(seconds, kNanosPerSecond, &scaled) || __builtin_add_overflow(scaled, nanos, &total)) {
    return prax::fail(kTimestampOutOfRangeText);
  }
  if (total < 0) return prax::fail(kIntegerConversionText);
  return static_cast<std::uint64_t>(total);
}

prax::Result<std::uint64_t> epoch_nanoseconds(platform::backend::UtcTime time) {
  // Truncating division: before the epoch the seconds are one higher and the nanoseconds
  // a negative remainder, so the sum is exact.
  const std::int64_t since_epoch = time.time_since_epoch().count();
  return epoch_nanoseconds(since_epoch / kNanosPerSecond, since_epoch % kNanosPerSecond);
}

prax::Result<std::uint64_t> epoch_nanoseconds(platform::backend::HostTime time) {
  constexpr std::int64_t kMillisPerSecond = 1'000;
  const std::int64_t since_epoch = time.time_since_epoch().count();
  // The remainder is at most 999 ms either way, so its nanoseconds always fit.
  return epoch_nanoseconds(since_epoch / kMillisPerSecond,
                           (since_epoch % kMillisPerSecond) * static_cast<std::int64_t>(kNanosPerMilli));
}

std::uint64_t bucket_step_ns(std::uint64_t range_ns, std::chrono::nanoseconds interval,
                             std::int64_t max_data_points) noexcept {
  const std::uint64_t points =
      max_data_points < 2 ? 1 : static_cast<std::uint64_t>(std::min(max_data_points, kMaxDataPoints));
  const std::uint64_t interval_ns = interval.count() < 0 ? 0 : static_cast<std::uint64_t>(interval.count());
  const std::uint64_t per_point_ns = range_ns / points + (range_ns % points != 0 ? 1 : 0);
  return std::max({interval_ns, per_point_ns, kMinStepNs});
}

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

  auto start_ns = epoch_nanoseconds(target.time_range.from);
  if (!start_ns) co_return std::unexpected(std::move(start_ns.error()));
  auto end_ns = epoch_nanoseconds(target.time_range.to);
  if (!end_ns) co_return std::unexpected(std::move(end_ns.error()));
  if (*end_ns < *start_ns || *end_ns - *start_ns > kMaxQueryRangeNs) co_return prax::fail(kRangeTooLongText);
  const std::uint64_t range_ns = *end_ns - *start_ns;
  const std::uint64_t start_ms = *start_ns / kNanosPerMilli;
  const std::uint64_t end_ms = *end_ns / kNanosPerMilli;

  const prax::sorvik::DatasourceClient& client = *connection;
  const Query& query = target.query;
  FramesResult frames;
  if (query.signal == "metrics") {
    const std::uint64_t step_ns = bucket_step_ns(range_ns, target.interval, target.max_data_points);
    frames = co_await run_metric_road(client, query, *start_ns, *end_ns, step_ns, scope);
  } else if (query.signal == "logs") {
    if (query.operation == Aggregation::count) {
      const std::uint64_t step_ns = bucket_step_ns(range_ns, target.interval, target.max_data_points);
      frames = co_await run_log_volume_road(client, query, start_ms, end_ms, step_ns, scope);
    } else {
      frames = co_await run_log_records_road(client, query, start_ms, end_ms, limits.record_retrieval, scope);
    }
  } else if (query.signal == "traces") {
    if (!query.trace_id.empty()) {
      frames = co_await run_trace_by_id_road(client, query, start_ms, end_ms, limits.record_retrieval, scope);
    } else {
      frames = co_await run_trace_search_road(client, query, start_ms, end_ms, scope);
    }
  } else {
    co_return prax::fail(kUnknownSignalText);
  }
  if (!frames) co_return frames;

  for (const Frame& frame : *frames) {
    auto checked = platform::backend::check_field_lengths(frame);
    if (!checked) co_return std::unexpected(prax::Error(std::move(checked.error())));
  }
  prax::sorvik::profiling::finish_phase(std::move(phase), prax::sorvik::profiling::kOutcomeOk);
  co_return frames;
}

}  // namespace prax::grafana
