#pragma once

// The fuzz targets' own reading of the host's calendar range and of frame times, written
// from the civil-date arithmetic rather than with the plugin's code, so that the two can
// be compared.

#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>

#include <backend/frame.hpp>

namespace fuzz {

// Days since 1970-01-01 of a proleptic Gregorian date.
constexpr std::int64_t days_from_civil(std::int64_t y, std::int64_t m, std::int64_t d) {
  y -= m <= 2 ? 1 : 0;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const std::int64_t yoe = y - era * 400;
  const std::int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  return era * 146097 + yoe * 365 + yoe / 4 - yoe / 100 + doy - 719468;
}

// A UTC date-time of the years -262143 to 262142.
inline bool in_calendar(std::int64_t ms) {
  constexpr std::int64_t kMsPerDay = 86'400'000;
  const std::int64_t day = ms / kMsPerDay - (ms % kMsPerDay < 0 ? 1 : 0);
  return day >= days_from_civil(-262143, 1, 1) && day <= days_from_civil(262142, 12, 31);
}

// A frame time, null when its nanoseconds do not fit 64 signed bits.
inline std::optional<platform::backend::TimeNs> frame_time(std::int64_t ms) {
  constexpr std::int64_t kNsPerMs = 1'000'000;
  if (ms > std::numeric_limits<std::int64_t>::max() / kNsPerMs ||
      ms < std::numeric_limits<std::int64_t>::min() / kNsPerMs) {
    return std::nullopt;
  }
  return platform::backend::TimeNs(std::chrono::nanoseconds(ms * kNsPerMs));
}

}  // namespace fuzz
