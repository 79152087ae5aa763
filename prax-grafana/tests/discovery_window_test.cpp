/*
 * Checks that discovery_window ends at the given clock reading and starts one span earlier, with
 * the start held at the epoch when the span reaches past it and no window at all for a clock
 * before the epoch.
 */
#include "prax_grafana/resources/discovery_window.hpp"

#include <gtest/gtest.h>

namespace prax::grafana {
namespace {

using namespace std::chrono_literals;
using platform::backend::UtcTime;

// [start, end] as nanoseconds since the epoch.
DiscoveryWindow window_between(std::uint64_t start, std::uint64_t end) {
  return {EpochNanos(Nanos(start)), EpochNanos(Nanos(end))};
}

// With a span of 1 s, a clock at 500'000'000 ns would start below zero and is held at 0, while
// 1'000'000'001 ns starts at exactly 1.
TEST(DiscoveryWindowTest, EndsAtTheClockAndStartsNoEarlierThanTheEpoch) {
  const struct {
    std::int64_t now_ns;
    std::chrono::nanoseconds span;
    DiscoveryWindow expected;
  } cases[] = {
      {0, 1s, window_between(0, 0)},
      {500'000'000, 1s, window_between(0, 500'000'000)},
      {1'000'000'000, 1s, window_between(0, 1'000'000'000)},
      {1'000'000'001, 1s, window_between(1, 1'000'000'001)},
      {1'700'000'000'123'456'789, 1s, window_between(1'699'999'999'123'456'789, 1'700'000'000'123'456'789)},
      {1'700'000'000'000'000'000, 1h, window_between(1'699'996'400'000'000'000, 1'700'000'000'000'000'000)},
      {3'599'999'999'999, 1h, window_between(0, 3'599'999'999'999)},
      {INT64_MAX, 1h, window_between(static_cast<std::uint64_t>(INT64_MAX) - 3'600'000'000'000, INT64_MAX)},
  };
  for (const auto& c : cases) {
    const auto window = discovery_window(UtcTime(std::chrono::nanoseconds(c.now_ns)), c.span);
    ASSERT_TRUE(window) << c.now_ns;
    EXPECT_EQ(*window, c.expected) << c.now_ns;
  }
}

TEST(DiscoveryWindowTest, RefusesAClockBeforeTheEpoch) {
  // One nanosecond before the epoch is already refused, not clamped, whereas a clock at 0 gives
  // the empty window [0, 0].
  EXPECT_FALSE(discovery_window(UtcTime(std::chrono::nanoseconds(-1)), 1s));
  EXPECT_FALSE(discovery_window(UtcTime(std::chrono::nanoseconds(INT64_MIN)), 1h));
}

TEST(DiscoveryWindowTest, SystemClockIsAfterTheEpoch) {
  const auto window = discovery_window(system_wall_clock(), 1h);
  ASSERT_TRUE(window);
  // The real clock is far more than an hour past the epoch, so no clamping shortens the window.
  EXPECT_EQ(window->end - window->start, Nanos(3'600'000'000'000));
}

}  // namespace
}  // namespace prax::grafana
