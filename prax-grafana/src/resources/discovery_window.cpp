/*
 * Turns a wall-clock reading and a look-back span into a start and end in epoch nanoseconds,
 * failing when the reading cannot be expressed that way.
 */
#include "prax_grafana/resources/discovery_window.hpp"

#include <utility>

#include "prax_grafana/host/query_target.hpp"

namespace prax::grafana {

platform::backend::UtcTime system_wall_clock() {
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
}

prax::Result<DiscoveryWindow> discovery_window(platform::backend::UtcTime now, std::chrono::nanoseconds span) {
  auto end = epoch_nanoseconds(now);
  if (!end) return std::unexpected(std::move(end.error()));
  const Nanos length = non_negative_nanos(span);
  // Comparing before subtracting stops the start at the epoch: 5 s after it, a 10 s span gives
  // start 0, not -5 s.
  const EpochNanos start = end->time_since_epoch() < length ? EpochNanos() : *end - length;
  return DiscoveryWindow{start, *end};
}

}  // namespace prax::grafana
