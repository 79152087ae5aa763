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
  const std::uint64_t length = span.count() < 0 ? 0 : static_cast<std::uint64_t>(span.count());
  return DiscoveryWindow{*end < length ? 0 : *end - length, *end};
}

}  // namespace prax::grafana
