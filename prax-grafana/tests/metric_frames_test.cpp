/*
 * Checks how metric_series_frames turns each series into its own frame with a time and a value
 * field, both as long as the list of points. The second test covers the edge where a point's
 * unsigned time no longer fits the frame's signed one.
 */
#include "prax_grafana/metrics/metric_frames.hpp"

#include <chrono>
#include <limits>

#include <gtest/gtest.h>

namespace prax::grafana {
namespace {

using platform::backend::Float64Column;
using platform::backend::TimeColumn;
using platform::backend::TimeNs;

TEST(MetricSeriesFramesTest, OneFramePerSeriesNamedAfterTheMetric) {
  std::vector<MetricSeries> series = {
      {{{1'000'000, 1.5}, {2'000'000, -3.0}}, {{"prax.series.id", "s1"}, {"host.name", "a"}}},
      {{}, {{"prax.series.id", "s2"}}},
  };
  auto frames = metric_series_frames(series, "cpu usage");
  ASSERT_TRUE(frames) << frames.error().message();
  ASSERT_EQ(frames->size(), 2u);

  const auto& first = (*frames)[0];
  EXPECT_EQ(first.name, "cpu usage");
  EXPECT_FALSE(first.meta.has_value());
  ASSERT_EQ(first.fields.size(), 2u);
  EXPECT_EQ(first.fields[0].name, "Time");
  EXPECT_TRUE(first.fields[0].labels.empty());
  EXPECT_EQ(std::get<TimeColumn>(first.fields[0].values),
            (TimeColumn{TimeNs(std::chrono::nanoseconds(1'000'000)), TimeNs(std::chrono::nanoseconds(2'000'000))}));
  EXPECT_EQ(first.fields[1].name, "cpu usage");
  EXPECT_EQ(std::get<Float64Column>(first.fields[1].values), (Float64Column{1.5, -3.0}));
  // The labels go on the value field, while the time field has none; they are what tells apart
  // frames that share the metric's name.
  EXPECT_EQ(first.fields[1].labels, series[0].labels);

  // a series without points still gives its frame, with two empty fields
  const auto& second = (*frames)[1];
  ASSERT_EQ(second.fields.size(), 2u);
  EXPECT_EQ(second.row_count(), 0u);
  EXPECT_EQ(second.fields[1].size(), 0u);
  EXPECT_EQ(second.fields[1].labels.at("prax.series.id"), "s2");

  auto none = metric_series_frames({}, "cpu");
  // No series means no frames and is not an error.
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST(MetricSeriesFramesTest, TimesBeyondTheFrameRangeAreRefusedNotWrapped) {
  // kLast is 9223372036854775807, the last nanosecond a signed 64-bit time can hold. One more is
  // refused, since a plain cast would turn it into a date far before the epoch.
  const auto kLast = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  auto fits = metric_series_frames({{{{kLast, 1.0}}, {}}}, "m");
  ASSERT_TRUE(fits);
  EXPECT_EQ(std::get<TimeColumn>((*fits)[0].fields[0].values)[0].time_since_epoch().count(),
            std::numeric_limits<std::int64_t>::max());
  auto beyond = metric_series_frames({{{{kLast + 1, 1.0}}, {}}}, "m");
  ASSERT_FALSE(beyond);
  EXPECT_EQ(beyond.error().message(), "Metric point time exceeds the frame time range");
}

}  // namespace
}  // namespace prax::grafana
