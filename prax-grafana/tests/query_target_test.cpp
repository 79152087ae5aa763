/*
 * Checks how a single target is turned into store terms and when it is refused. The first two
 * tests cover the arithmetic: host times to epoch nanoseconds, and the width of a metric bucket.
 * The next runs a table of bad targets through query_target, with a client that reaches no store
 * or with a failed connection, and compares the exact texts. The order of the checks matters,
 * since a target with several faults shows the text of the first one met. The last test follows a
 * failed target through its telemetry events.
 */
#include "prax_grafana/host/query_target.hpp"

#include <limits>
#include <string>
#include <vector>

#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <gtest/gtest.h>

#include "plugin_test_support.hpp"
#include "prax_grafana/logs/log_roads.hpp"
#include "prax_grafana/traces/trace_roads.hpp"
#include <testing_telemetry/test_subscriber.hpp>

namespace prax::grafana {
namespace {

using namespace std::chrono_literals;
using platform::backend::HostTime;
using platform::backend::UtcTime;

// Nanoseconds in one millisecond, unsigned to match the expected values in the table.
constexpr std::uint64_t kMsNs = 1'000'000;

// The limit comes from signed 64 bits although the result is unsigned. 9,223,372,036,854 ms gives
// 9,223,372,036,854,000,000 ns, just below the maximum of 9,223,372,036,854,775,807; one
// millisecond more gives 9,223,372,036,855,000,000 and is refused.
TEST(EpochNanosecondsTest, HostMillisecondsConvertExactlyOrRefuseWithTheirReason) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  // The last millisecond whose nanoseconds fit signed 64 bits (2262-04-11).
  constexpr std::int64_t kLastMs = kMax / 1'000'000;
  // A row expects either a value in ns or a text in refusal; ns decides which one is checked.
  struct Case {
    std::int64_t ms;
    std::optional<std::uint64_t> ns;
    std::string_view refusal;
  };
  const Case cases[] = {
      {0, 0, {}},
      {1'700'000'000'123, 1'700'000'000'123 * kMsNs, {}},
      {kLastMs, static_cast<std::uint64_t>(kLastMs) * kMsNs, {}},
      {kLastMs + 1, std::nullopt, kTimestampOutOfRangeText},
      {kMax, std::nullopt, kTimestampOutOfRangeText},
      // Overflow is checked before the sign: far before the epoch is out of range too.
      {kMin, std::nullopt, kTimestampOutOfRangeText},
      {-kLastMs - 1, std::nullopt, kTimestampOutOfRangeText},
      {-1, std::nullopt, kIntegerConversionText},
      {-1'000, std::nullopt, kIntegerConversionText},
  };
  for (const Case& c : cases) {
    auto ns = epoch_nanoseconds(HostTime(std::chrono::milliseconds(c.ms)));
    if (c.ns) {
      ASSERT_TRUE(ns) << c.ms << " ms: " << ns.error().message();
      EXPECT_EQ(*ns, EpochNanos(Nanos(*c.ns)));
    } else {
      ASSERT_FALSE(ns) << c.ms << " ms";
      EXPECT_EQ(ns.error().message(), c.refusal) << c.ms << " ms";
    }
  }
  // The nanosecond instants of the discovery window: half a second before the epoch is
  // seconds 0 and nanoseconds -500,000,000.
  auto before = epoch_nanoseconds(UtcTime(-500ms));
  // Conversion refuses negative instants instead of wrapping them into huge unsigned values.
  ASSERT_FALSE(before);
  EXPECT_EQ(before.error().message(), kIntegerConversionText);
  EXPECT_EQ(epoch_nanoseconds(UtcTime(1'500ms)).value(), EpochNanos(Nanos(1'500 * kMsNs)));
}

// The step is the largest of the interval, the range divided by the points and rounded up, and 1
// ms, with the points first brought into 1 to 10,000. For 200 s over 20,000 points the cap leaves
// 10,000, so the step is 20 ms and not 10 ms.
TEST(BucketStepTest, LargerOfIntervalAndPerPointStepAndAtLeastOneMillisecond) {
  struct Case {
    Nanos range;
    std::chrono::nanoseconds interval;
    std::int64_t max_data_points;
    Nanos step;
  };
  // Rounding up keeps the bucket count within the points: 10 s + 1 ns over 10 points is
  // 1,000,000,000.1 ns, so 1 s + 1 ns. The last but one row shows that 1 ms is a floor and not a
  // grid, as 1 ms + 1 ns stays as it is.
  const Case cases[] = {
      {3'600s, 15s, 1'000, 15s},     // per point 3.6 s < interval
      {3'600s, 1s, 1'000, 3'600ms},  // per point wins
      {1s, 0s, 10'000, 1ms},         // 100 us raised to 1 ms
      {10s, 0s, 0, 10s},             // 0 points mean one
      {10s, 0s, 1, 10s},
      {10s, 0s, -7, 10s},
      {200s, 0s, 20'000, 20ms},       // capped at 10,000 points
      {10s + 1ns, 0s, 10, 1s + 1ns},  // rounded up
      {0ns, 0s, 1'000, 1ms},          // empty range
      {1ms + 1ns, 0s, 1, 1ms + 1ns},
      {1s, -5s, 1'000, 1ms},  // a negative interval counts as none
  };
  for (const Case& c : cases) {
    EXPECT_EQ(bucket_step(c.range, c.interval, c.max_data_points), c.step)
        << c.range.count() << " ns over " << c.max_data_points << " points, interval " << c.interval.count();
  }
}

// A client whose channel leads nowhere: every refusal below must come before any store call.
prax::sorvik::DatasourceClient unreachable_client() {
  // Creating a gRPC channel does not connect, so the client is built without error although
  // nothing can be reached through it.
  auto channel = grpc::CreateChannel("127.0.0.1:1", grpc::InsecureChannelCredentials());
  return prax::sorvik::DatasourceClient(store_client::SorvikClient(channel),
                                        prax::sorvik::DatasourceSettings{"http://127.0.0.1:1", "t", "b", "s"},
                                        test::test_pool().executor());
}

// The times are taken as given, even reversed or out of range, because the refusal table needs
// such ranges. Interval and point count stay valid, so they are never the cause of a refusal.
DataQuery target(Query query, HostTime from, HostTime to) {
  DataQuery target;
  target.ref_id = "A";
  target.time_range = {from, to};
  target.interval = 1s;
  target.max_data_points = 1'000;
  target.query = std::move(query);
  return target;
}

// The other fields keep their defaults; a test then sets just the one it wants refused.
Query with_signal(std::string signal) {
  Query query;
  query.signal = std::move(signal);
  return query;
}

// An ordinary instant well inside the convertible range, so that a row fails only for the fault it
// names.
constexpr HostTime kStart{std::chrono::seconds(1'700'000'000)};
// The first millisecond whose nanoseconds no longer fit signed 64 bits.
constexpr HostTime kPast2262{std::chrono::milliseconds(std::numeric_limits<std::int64_t>::max() / 1'000'000 + 1)};
// The longest range accepted, end included: exactly this length passes and one millisecond more is
// refused.
constexpr auto k31Days = std::chrono::hours(24 * 31);

// The order is target count, connection, time conversion, range length, signal, then the checks of
// the chosen road. The first row breaks three rules at once, with a failed connection and a
// reversed range besides the count, and must still show the count's text.
TEST(QueryTargetTest, RefusalsComeInOrderWithoutAStoreCall) {
  // The table rows keep pointers to these two results, so both must outlive the table.
  const prax::Result<prax::sorvik::DatasourceClient> connected = unreachable_client();
  const prax::Result<prax::sorvik::DatasourceClient> not_connected =
      std::unexpected(prax::Error("cannot connect to Sorvik endpoint"));

  // A default query counts as a metric query, so the missing name is what refuses it.
  Query no_metric;  // metrics, empty metric name
  Query unindexed = with_signal("logs");
  unindexed.labels = {{"not.indexed", "x"}};
  Query zero_limit_logs = with_signal("logs");
  zero_limit_logs.limit = 0;
  Query big_limit_logs = with_signal("logs");
  big_limit_logs.limit = 1'001;
  // A trace id selects the lookup of one trace, whose refusals are hidden behind a fixed text. The
  // search without an id, below, refuses the same limit of 0 with a text that names the allowed
  // range.
  Query trace_zero_limit = with_signal("traces");
  trace_zero_limit.trace_id = "0123456789abcdef0123456789abcdef";
  trace_zero_limit.limit = 0;
  Query trace_with_search = with_signal("traces");
  trace_with_search.trace_id = "0123456789abcdef0123456789abcdef";
  trace_with_search.search = "GET";
  Query search_zero_limit = with_signal("traces");
  search_zero_limit.limit = 0;
  // Counting turns the logs query into a volume query. Its refusal reaches the caller in its own
  // words, while the plain log queries above show just the road's fixed text.
  Query volume_bad_severity = with_signal("logs");
  volume_bad_severity.operation = Aggregation::count;
  volume_bad_severity.severity = 25;

  // The connection is held by pointer, so many rows can share one client.
  struct Case {
    const char* what;
    bool too_many;
    const prax::Result<prax::sorvik::DatasourceClient>* connection;
    DataQuery target;
    std::string text;
  };
  // The rows follow the order of the checks. A reversed range gets the same text as one that is
  // too long, while an empty range passes. Signal names must match exactly: "Metrics" and "metric"
  // are both unknown.
  const std::vector<Case> cases{
      {"too many first", true, &not_connected, target(Query{}, kStart, kStart - 1s), std::string(kTooManyTargetsText)},
      {"no connection", false, &not_connected, target(Query{}, kStart, kStart - 1s),
       std::string(kConnectionFailedText)},
      {"start before epoch", false, &connected, target(Query{}, HostTime(-1ms), kStart),
       std::string(kIntegerConversionText)},
      {"end before epoch", false, &connected, target(Query{}, HostTime(0s), HostTime(-1s)),
       std::string(kIntegerConversionText)},
      {"start after 2262", false, &connected, target(Query{}, kPast2262, kStart),
       std::string(kTimestampOutOfRangeText)},
      {"end after 2262", false, &connected, target(Query{}, kStart, kPast2262), std::string(kTimestampOutOfRangeText)},
      {"end before start", false, &connected, target(Query{}, kStart, kStart - 1ms), std::string(kRangeTooLongText)},
      {"31 days and a millisecond", false, &connected, target(Query{}, kStart, kStart + k31Days + 1ms),
       std::string(kRangeTooLongText)},
      // Both accepted by the range check: the unknown signal is what refuses them.
      {"exactly 31 days", false, &connected, target(with_signal("Metrics"), kStart, kStart + k31Days),
       std::string(kUnknownSignalText)},
      {"empty range", false, &connected, target(with_signal("metric"), kStart, kStart),
       std::string(kUnknownSignalText)},
      {"builder text unchanged", false, &connected, target(no_metric, kStart, kStart + 1h),
       "A metric name is required"},
      {"log label not indexed", false, &connected, target(unindexed, kStart, kStart + 1h),
       std::string(kLogQueryFailedText)},
      {"log limit 0", false, &connected, target(zero_limit_logs, kStart, kStart + 1h),
       std::string(kLogQueryFailedText)},
      {"log limit 1001", false, &connected, target(big_limit_logs, kStart, kStart + 1h),
       std::string(kLogQueryFailedText)},
      {"trace limit 0", false, &connected, target(trace_zero_limit, kStart, kStart + 1h),
       std::string(kTraceQueryFailedText)},
      {"trace id with search", false, &connected, target(trace_with_search, kStart, kStart + 1h),
       std::string(kTraceQueryFailedText)},
      {"trace search limit", false, &connected, target(search_zero_limit, kStart, kStart + 1h),
       "trace search limit must be 1..=1000"},
      {"log volume severity", false, &connected, target(volume_bad_severity, kStart, kStart + 1h), "invalid severity"},
  };
  for (const Case& c : cases) {
    // Two layers come back: the outer optional is empty if the deadline passed, and the inner
    // result holds the frames or the refusal. They are asserted in that order, before the error is
    // read.
    auto frames = test::run_with_deadline(query_target(c.too_many, *c.connection, c.target));
    ASSERT_TRUE(frames) << c.what << ": did not finish";
    ASSERT_FALSE(*frames) << c.what;
    EXPECT_EQ(frames->error().message(), c.text) << c.what;
  }
}

// Returns a marker for an absent field, so the phase comparison fails with readable text and not
// on a null pointer.
std::string field_text(const platform::telemetry::RecordedItem& item, std::string_view name) {
  const auto* field = platform::telemetry::find_field(item.fields, name);
  return field ? std::get<std::string>(field->value) : "<missing>";
}

// A failed target never records "error" for its phase: it ends "interrupted" as its guard
// goes, inside the target's request scope.
TEST(QueryTargetTest, AFailedTargetEndsItsPhaseInterrupted) {
  // Forced on before the scope is opened and the target runs, so that their phase events are
  // recorded whatever the environment says.
  prax::sorvik::profiling::force_profiling_enabled_for_testing(true);
  {
    platform::telemetry::TestSubscriber telemetry;
    const prax::Result<prax::sorvik::DatasourceClient> not_connected =
        std::unexpected(prax::Error("cannot connect to Sorvik endpoint"));
    // Opened here and passed by pointer, so it must outlive the query. It does: run_with_deadline
    // returns only after the work has ended, even when it had to cancel it.
    const prax::sorvik::profiling::RequestScope scope = prax::sorvik::profiling::RequestScope::open();
    auto frames =
        test::run_with_deadline(query_target(false, not_connected, target(Query{}, kStart, kStart + 1h), &scope));
    // The target finished in time, and it finished with an error.
    ASSERT_TRUE(frames && !*frames);

    std::vector<std::string> phases;
    for (const auto& event : telemetry.events()) {
      // Other events may be recorded too; only the phase events count here.
      if (event.message != "Prax query phase") continue;
      phases.push_back(field_text(event, "phase") + ":" + field_text(event, "event") + ":" +
                       field_text(event, "outcome"));
      const auto* request_id = platform::telemetry::find_field(event.fields, "request_id");
      // Asserted before the pointer is used; a phase event without a request id ends the test at
      // this point.
      ASSERT_NE(request_id, nullptr);
      // The target's events carry the id of the scope it was given, which ties them to their
      // request.
      EXPECT_EQ(std::get<std::uint64_t>(request_id->value), scope.request_id());
    }
    // There is no connection phase, because query_target receives a connection result that was
    // already decided.
    EXPECT_EQ(phases, (std::vector<std::string>{"grafana_target:start:pending", "grafana_target:end:interrupted"}));
  }
  // The switch is global to the process, so it is put back for the tests that run later.
  prax::sorvik::profiling::reset_profiling_enabled_for_testing();
}

}  // namespace
}  // namespace prax::grafana
