#include "detail/calendar_time.hpp"

#include <chrono>

#include <backend/conversion.hpp>

namespace prax::grafana::detail {

// One calendar for the whole process: the framework's, which also judges the host's times.
bool in_calendar_range(std::int64_t epoch_ms) noexcept { return platform::backend::in_calendar_range(epoch_ms); }

std::optional<platform::backend::TimeNs> frame_time_from_ms(std::int64_t epoch_ms) noexcept {
  std::int64_t ns = 0;
  if (__builtin_mul_overflow(epoch_ms, std::int64_t{1'000'000}, &ns)) return std::nullopt;
  return platform::backend::TimeNs(std::chrono::nanoseconds(ns));
}

}  // namespace prax::grafana::detail
