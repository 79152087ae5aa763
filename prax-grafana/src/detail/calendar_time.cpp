#include "detail/calendar_time.hpp"

#include <chrono>

namespace prax::grafana::detail {
namespace {

constexpr std::int64_t kMsPerDay = 86'400'000;

constexpr std::int64_t floor_div(std::int64_t a, std::int64_t b) noexcept {
  const std::int64_t q = a / b;
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

// Days since 1970-01-01 of a proleptic Gregorian date (Howard Hinnant's days_from_civil,
// in 64-bit arithmetic so that the whole calendar range is exact).
constexpr std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) noexcept {
  y -= m <= 2 ? 1 : 0;
  const std::int64_t era = floor_div(y, 400);
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

constexpr std::int64_t kFirstDay = days_from_civil(kMinCalendarYear, 1, 1);
constexpr std::int64_t kLastDay = days_from_civil(kMaxCalendarYear, 12, 31);

static_assert(days_from_civil(1970, 1, 1) == 0);
static_assert(days_from_civil(2000, 3, 1) == 11017);

}  // namespace

bool in_calendar_range(std::int64_t epoch_ms) noexcept {
  const std::int64_t day = floor_div(epoch_ms, kMsPerDay);
  return day >= kFirstDay && day <= kLastDay;
}

std::optional<platform::backend::TimeNs> frame_time_from_ms(std::int64_t epoch_ms) noexcept {
  std::int64_t ns = 0;
  if (__builtin_mul_overflow(epoch_ms, std::int64_t{1'000'000}, &ns)) return std::nullopt;
  return platform::backend::TimeNs(std::chrono::nanoseconds(ns));
}

}  // namespace prax::grafana::detail
