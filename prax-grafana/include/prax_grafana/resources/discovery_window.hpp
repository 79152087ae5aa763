#pragma once

// The time window that the health probe and the query editor's discovery look at: the
// span that ends at the wall clock's reading.

#include <chrono>
#include <functional>

#include "prax_grafana/common/time_units.hpp"
#include <backend/requests.hpp>
#include <prax_sorvik/error.hpp>

namespace prax::grafana {

// Reads the wall clock (UTC). Handlers take one so that tests can set the time.
using WallClock = std::function<platform::backend::UtcTime()>;

// The system's wall clock.
platform::backend::UtcTime system_wall_clock();

// Whole nanoseconds since the Unix epoch, as discovery takes them.
using DiscoveryWindow = NanosRange;

// [now - span, now], the start held at the epoch when `now` is closer to it than `span`.
// Error: `now` does not convert to nanoseconds since the epoch (epoch_nanoseconds), which
// for a UtcTime means only a reading before the epoch.
prax::Result<DiscoveryWindow> discovery_window(platform::backend::UtcTime now, std::chrono::nanoseconds span);

}  // namespace prax::grafana
