#pragma once

// The plugin's times carry their unit in their type: instants and steps are whole unsigned
// nanoseconds, the store's time fields whole milliseconds. Milliseconds passed where
// nanoseconds are expected widen implicitly, as chrono allows for every exact conversion;
// the other way round does not compile, so every rounding to the store's unit is one of the
// named functions below.

#include <chrono>
#include <cstdint>

namespace prax::grafana {

using Nanos = std::chrono::duration<std::uint64_t, std::nano>;
using Millis = std::chrono::duration<std::uint64_t, std::milli>;

// Instants since the Unix epoch (the system clock's epoch).
using EpochNanos = std::chrono::sys_time<Nanos>;
using EpochMillis = std::chrono::sys_time<Millis>;

// The two ends of a query target's time range or of a discovery window, in one unit.
template <typename Duration>
struct EpochRange {
  std::chrono::sys_time<Duration> start{};
  std::chrono::sys_time<Duration> end{};

  friend bool operator==(const EpochRange&, const EpochRange&) = default;
};
using NanosRange = EpochRange<Nanos>;
using MillisRange = EpochRange<Millis>;

inline constexpr std::uint64_t kNanosPerMilli = Nanos(Millis(1)).count();

// Rounded down to whole milliseconds: the range the log and trace queries ask the store for.
constexpr EpochMillis floor_millis(EpochNanos instant) noexcept { return std::chrono::floor<Millis>(instant); }
constexpr MillisRange floor_millis(NanosRange range) noexcept {
  return {floor_millis(range.start), floor_millis(range.end)};
}

// Rounded up to whole milliseconds: the metric bounds and every bucket width, so that no
// bucket is narrower than its step. The largest value rounds up without overflow
// (2^64 - 1 ns gives 18,446,744,073,710 ms).
constexpr Millis ceil_millis(Nanos duration) noexcept { return std::chrono::ceil<Millis>(duration); }
constexpr EpochMillis ceil_millis(EpochNanos instant) noexcept { return std::chrono::ceil<Millis>(instant); }

// The count of the store's signed millisecond fields. Milliseconds rounded from unsigned
// nanoseconds are below 2^64 / 10^6 and so always fit.
constexpr std::int64_t signed_epoch_millis(EpochMillis instant) noexcept {
  return static_cast<std::int64_t>(instant.time_since_epoch().count());
}

// The host's durations are signed; a negative one counts as none.
constexpr Nanos non_negative_nanos(std::chrono::nanoseconds duration) noexcept {
  return duration.count() < 0 ? Nanos(0) : Nanos(static_cast<std::uint64_t>(duration.count()));
}

}  // namespace prax::grafana
