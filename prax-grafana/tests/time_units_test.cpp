/*
 * Pins the conversions between nanosecond and millisecond times at the values where they are
 * easiest to get wrong: one step either side of a whole millisecond, the ends of the integer
 * ranges, and negative input. The tests share no state beyond the constant for the largest
 * unsigned value.
 */
#include "prax_grafana/common/time_units.hpp"

#include <cstdint>
#include <limits>

#include <gtest/gtest.h>

namespace prax::grafana {
namespace {

constexpr std::uint64_t kLargest = std::numeric_limits<std::uint64_t>::max();

TEST(TimeUnitsTest, NanosecondsRoundToMillisecondsDownOrUp) {
  const struct {
    std::uint64_t nanos;
    std::uint64_t floor_ms;
    std::uint64_t ceil_ms;
  } cases[] = {
      {0, 0, 0},
      {1, 0, 1},
      {999'999, 0, 1},
      {1'000'000, 1, 1},
      {1'000'001, 1, 2},
      {1'500'000, 1, 2},
      {1'999'999, 1, 2},
      {60'000'000'000, 60'000, 60'000},
      {kLargest - 1, kLargest / 1'000'000, kLargest / 1'000'000 + 1},
      // The largest value rounds up without wrapping to 0.
      {kLargest, 18'446'744'073'709, 18'446'744'073'710},
  };
  for (const auto& c : cases) {
    const EpochNanos instant{Nanos(c.nanos)};
    EXPECT_EQ(floor_millis(instant).time_since_epoch().count(), c.floor_ms) << c.nanos << " ns";
    // Adding 999'999 before dividing would wrap for kLargest and yield 0, so this row holds only
    // if rounding up avoids that sum.
    EXPECT_EQ(ceil_millis(instant).time_since_epoch().count(), c.ceil_ms) << c.nanos << " ns";
    EXPECT_EQ(ceil_millis(Nanos(c.nanos)).count(), c.ceil_ms) << c.nanos << " ns";
    // The store's signed fields hold every rounded-down instant, the largest included.
    EXPECT_EQ(signed_epoch_millis(floor_millis(instant)), static_cast<std::int64_t>(c.floor_ms)) << c.nanos << " ns";
  }
}

TEST(TimeUnitsTest, RangeRoundsBothEndsDown) {
  // The end is rounded down like the start, so 1'999'999 ns becomes 1 ms and a partial last
  // millisecond is dropped.
  const NanosRange range{EpochNanos(Nanos(1'999'999)), EpochNanos(Nanos(kLargest))};
  const MillisRange expected{EpochMillis(Millis(1)), EpochMillis(Millis(18'446'744'073'709))};
  EXPECT_EQ(floor_millis(range), expected);
}

TEST(TimeUnitsTest, MillisecondsWidenToNanosecondsExactly) {
  EXPECT_EQ(kNanosPerMilli, 1'000'000u);
  // The product is 551'615 below the unsigned 64-bit maximum, so one millisecond more would
  // overflow.
  const EpochNanos widened = EpochMillis(Millis(18'446'744'073'709));
  EXPECT_EQ(widened.time_since_epoch().count(), 18'446'744'073'709'000'000u);
}

TEST(TimeUnitsTest, NegativeHostDurationsCountAsNone) {
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  const struct {
    std::int64_t host_ns;
    std::uint64_t nanos;
  } cases[] = {{kMin, 0}, {-1, 0}, {0, 0}, {1, 1}, {999'999, 999'999}, {kMax, static_cast<std::uint64_t>(kMax)}};
  for (const auto& c : cases) {
    // A plain cast would turn -1 into the largest unsigned value, a wait of centuries instead of
    // none.
    EXPECT_EQ(non_negative_nanos(std::chrono::nanoseconds(c.host_ns)).count(), c.nanos) << c.host_ns << " ns";
  }
}

}  // namespace
}  // namespace prax::grafana
