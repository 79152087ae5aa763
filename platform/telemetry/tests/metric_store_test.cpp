/*
 * Checks how the metric store turns single measurements into OTLP metrics. Each test records
 * values under an instrument kind, name, attribute set and time, then collects and inspects the
 * result. Collecting does not reset anything: sums are cumulative and gauges keep their value.
 * Times are small made-up numbers passed in by the test, so start and end stamps can be compared
 * exactly.
 */
#include "telemetry/metric_store.hpp"

#include <gtest/gtest.h>

namespace platform::telemetry {
namespace {

namespace metrics = opentelemetry::proto::metrics::v1;

// Returns a pointer into the given vector, valid only while that vector lives and is unchanged, or
// null if no metric has the name.
const OtlpMetric* find(const std::vector<OtlpMetric>& all, const std::string& name) {
  for (const auto& m : all) {
    if (m.name() == name) return &m;
  }
  return nullptr;
}

Attributes phase(const std::string& name, const std::string& outcome = "ok") {
  return {{"phase", name}, {"outcome", outcome}};
}

TEST(OtlpMetricStoreTest, CountersAccumulateAcrossCollections) {
  MetricStore store;
  // The time of this first measurement, 100, becomes the start of the series and stays so in later
  // collections.
  store.record(InstrumentKind::counter, "ops", std::int64_t{1}, phase("native_query"), 100);
  auto first = store.collect(200);
  store.record(InstrumentKind::counter, "ops", std::int64_t{2}, phase("native_query"), 300);
  auto second = store.collect(400);
  auto third = store.collect(500);  // no new measurement: the series is still exported

  for (const auto* collection : {&first, &second, &third}) {
    const OtlpMetric* m = find(*collection, "ops");
    ASSERT_NE(m, nullptr);
    ASSERT_TRUE(m->has_sum());
    EXPECT_TRUE(m->sum().is_monotonic());
    EXPECT_EQ(m->sum().aggregation_temporality(), metrics::AGGREGATION_TEMPORALITY_CUMULATIVE);
    ASSERT_EQ(m->sum().data_points_size(), 1);
    EXPECT_EQ(m->sum().data_points(0).start_time_unix_nano(), 100u);  // fixed start
  }
  EXPECT_EQ(find(first, "ops")->sum().data_points(0).as_int(), 1);
  // 1 + 2 = 3: the second collection reports the running total, not the 2 added since the first.
  EXPECT_EQ(find(second, "ops")->sum().data_points(0).as_int(), 3);
  EXPECT_EQ(find(third, "ops")->sum().data_points(0).as_int(), 3);
  // The end stamp is the time passed to collect, even when nothing new was measured.
  EXPECT_EQ(find(third, "ops")->sum().data_points(0).time_unix_nano(), 500u);
}

TEST(OtlpMetricStoreTest, EachAttributeSetIsItsOwnSeriesWhateverTheFieldOrder) {
  MetricStore store;
  store.record(InstrumentKind::counter, "ops", std::int64_t{1}, {{"phase", "a"}, {"outcome", "ok"}}, 1);
  // The same pairs in another order must land in the first series, so phase "a" reaches 1 + 1 = 2
  // while "b" stays separate with 5.
  store.record(InstrumentKind::counter, "ops", std::int64_t{1}, {{"outcome", "ok"}, {"phase", "a"}}, 2);
  store.record(InstrumentKind::counter, "ops", std::int64_t{5}, {{"phase", "b"}, {"outcome", "ok"}}, 3);
  auto all = store.collect(10);
  const auto& points = find(all, "ops")->sum().data_points();
  ASSERT_EQ(points.size(), 2);
  // Points are looked up by their phase, so the test does not depend on the order of the series.
  std::map<std::string, std::int64_t> by_phase;
  for (const auto& p : points) {
    for (const auto& kv : p.attributes()) {
      if (kv.key() == "phase") by_phase[kv.value().string_value()] = p.as_int();
    }
  }
  EXPECT_EQ(by_phase, (std::map<std::string, std::int64_t>{{"a", 2}, {"b", 5}}));
}

TEST(OtlpMetricStoreTest, UpDownCounterGoesBothWaysButACounterIgnoresNegatives) {
  MetricStore store;
  store.record(InstrumentKind::up_down_counter, "inflight", std::int64_t{3}, {}, 1);
  store.record(InstrumentKind::up_down_counter, "inflight", std::int64_t{-5}, {}, 2);
  store.record(InstrumentKind::counter, "ops", 2.5, {}, 1);
  store.record(InstrumentKind::counter, "ops", -1.0, {}, 2);
  auto all = store.collect(10);
  EXPECT_FALSE(find(all, "inflight")->sum().is_monotonic());
  EXPECT_EQ(find(all, "inflight")->sum().data_points(0).as_int(), -2);
  EXPECT_DOUBLE_EQ(find(all, "ops")->sum().data_points(0).as_double(), 2.5);
}

TEST(OtlpMetricStoreTest, HistogramUsesTheDefaultBucketsWithUpperBoundsInclusive) {
  MetricStore store;
  for (double v : {0.0, 5.0, 5.5, 10000.0, 10000.5, 60000.0}) {
    store.record(InstrumentKind::histogram, "prax.phase.duration_ms", v, phase("native_query", "timeout"), 7);
  }
  auto all = store.collect(9);
  const OtlpMetric* m = find(all, "prax.phase.duration_ms");
  ASSERT_NE(m, nullptr);
  ASSERT_TRUE(m->has_histogram());
  EXPECT_EQ(m->histogram().aggregation_temporality(), metrics::AGGREGATION_TEMPORALITY_CUMULATIVE);
  const auto& p = m->histogram().data_points(0);
  // Fifteen bounds split the range into sixteen buckets; the last one takes everything above the
  // highest bound.
  ASSERT_EQ(p.explicit_bounds_size(), 15);
  EXPECT_EQ(std::vector<double>(p.explicit_bounds().begin(), p.explicit_bounds().end()), kDefaultHistogramBounds);
  ASSERT_EQ(p.bucket_counts_size(), 16);
  std::vector<std::uint64_t> expected(16, 0);
  expected[0] = 1;   // 0
  expected[1] = 1;   // 5 (upper bound inclusive)
  expected[2] = 1;   // 5.5
  // 10000 equals the highest bound and so still belongs below it, while 10000.5 falls into the
  // last bucket.
  expected[14] = 1;  // 10000
  expected[15] = 2;  // 10000.5 and a 60-second timeout
  EXPECT_EQ(std::vector<std::uint64_t>(p.bucket_counts().begin(), p.bucket_counts().end()), expected);
  EXPECT_EQ(p.count(), 6u);
  ASSERT_TRUE(p.has_sum());
  // 0 + 5 + 5.5 + 10000 + 10000.5 + 60000 = 80011.
  EXPECT_DOUBLE_EQ(p.sum(), 80010.5 + 0.5);
  EXPECT_DOUBLE_EQ(p.min(), 0.0);
  EXPECT_DOUBLE_EQ(p.max(), 60000.0);
  EXPECT_EQ(p.start_time_unix_nano(), 7u);
}

TEST(OtlpMetricStoreTest, GaugeKeepsTheLastValue) {
  MetricStore store;
  store.record(InstrumentKind::gauge, "queue", 4.0, {}, 1);
  store.record(InstrumentKind::gauge, "queue", 2.0, {}, 2);
  auto all = store.collect(3);
  ASSERT_TRUE(find(all, "queue")->has_gauge());
  EXPECT_DOUBLE_EQ(find(all, "queue")->gauge().data_points(0).as_double(), 2.0);
  // A second collection without a new measurement still reports the last value.
  EXPECT_DOUBLE_EQ(store.collect(4)[0].gauge().data_points(0).as_double(), 2.0);
}

// The first record fixes "x" as an integer counter. A histogram value under the same name and a
// NaN are both ignored, and 2.0 is converted, so the total is 1 + 2 = 3.
TEST(OtlpMetricStoreTest, MismatchedKindsAndNonFiniteValuesAreIgnored) {
  MetricStore store;
  // A store without measurements yields no metrics at all, rather than empty ones.
  EXPECT_TRUE(store.collect(1).empty());
  store.record(InstrumentKind::counter, "x", std::int64_t{1}, {}, 1);
  store.record(InstrumentKind::histogram, "x", 3.0, {}, 2);
  store.record(InstrumentKind::counter, "x", std::numeric_limits<double>::quiet_NaN(), {}, 3);
  store.record(InstrumentKind::counter, "x", 2.0, {}, 4);  // converted to the integer type
  auto all = store.collect(5);
  ASSERT_EQ(all.size(), 1u);
  ASSERT_TRUE(all[0].has_sum());
  EXPECT_EQ(all[0].sum().data_points(0).as_int(), 3);
}

}  // namespace
}  // namespace platform::telemetry
