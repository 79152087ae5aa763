/*
 * Checks how the profiling switch is read from the environment and what a phase emits between its
 * start and its end. A phase started with a RequestScope shares that scope's request id and hangs
 * its span under the scope's span, while one started without a scope takes a request id of its
 * own. Ending a phase, by finishing it, by recording "end" or by dropping its guard, yields one
 * end event followed by one metrics event. The switch, the id counters and the clock outlive a
 * single test, so the fixture sets all three before a test body runs, and a test that works
 * without it must restore the switch itself.
 */
#include "prax_sorvik/profiling.hpp"

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <stdlib.h>

#include <testing_telemetry/test_subscriber.hpp>

namespace prax::sorvik::profiling {
namespace {

namespace telemetry = platform::telemetry;
using telemetry::FieldList;
using telemetry::RecordedItem;
using namespace std::chrono;

// The match is on the whole string: a near miss such as "01", "11" or "1" with a space or newline
// beside it counts as off, and so does a null pointer, which stands for an unset variable.
TEST(ProfilingSwitchTest, OnlyTheSingleDigitOneTurnsProfilingOn) {
  const struct {
    const char* value;
    bool on;
  } cases[] = {{"1", true},    {nullptr, false}, {"", false},   {"true", false}, {"01", false},
               {"1\n", false}, {" 1", false},    {"1 ", false}, {"0", false},    {"11", false}};
  for (const auto& c : cases) {
    EXPECT_EQ(profiling_switch_on(c.value), c.on) << (c.value ? c.value : "(unset)");
  }
}

// The order matters in both halves: the variable is set, the remembered answer is dropped, and the
// next profiling_enabled() call reads and keeps the new value. Changing the variable after that
// call has no effect until the next reset.
TEST(ProfilingSwitchTest, EnvironmentIsReadOnceOnly) {
  ::setenv("PRAX_PROFILE", "1", 1);
  reset_profiling_enabled_for_testing();
  EXPECT_TRUE(profiling_enabled());
  ::setenv("PRAX_PROFILE", "0", 1);
  EXPECT_TRUE(profiling_enabled());  // the first answer stays

  ::unsetenv("PRAX_PROFILE");
  reset_profiling_enabled_for_testing();
  EXPECT_FALSE(profiling_enabled());
  ::setenv("PRAX_PROFILE", "1", 1);
  EXPECT_FALSE(profiling_enabled());
  ::unsetenv("PRAX_PROFILE");
  // Drops the "off" answer remembered just above, so that it does not carry over into whatever
  // runs next in this process.
  reset_profiling_enabled_for_testing();
}

// A clock the tests move by hand.
std::atomic<std::int64_t> fake_now_ns{1'000'000'000};
// Reads the shared counter on each call, so a phase sees time pass only when a test calls
// advance(). The counter is atomic because a phase may also be timed on a worker thread.
steady_clock::time_point fake_clock() { return steady_clock::time_point{nanoseconds{fake_now_ns.load()}}; }
void advance(nanoseconds by) { fake_now_ns += by.count(); }

// A missing field comes back as the largest 64-bit value, not 0, because several tests expect 0
// and would otherwise pass without the field. A field holding another type makes std::get throw,
// which fails the test.
std::uint64_t u64(const RecordedItem& item, std::string_view name) {
  const auto* field = telemetry::find_field(item.fields, name);
  return field ? std::get<std::uint64_t>(field->value) : ~std::uint64_t{0};
}
std::string text(const RecordedItem& item, std::string_view name) {
  const auto* field = telemetry::find_field(item.fields, name);
  return field ? std::get<std::string>(field->value) : "<missing>";
}
// The readings checked here are never negative, so -1.0 can't be mistaken for a real one, in
// particular for the 0.0 expected of an unused decode time.
double f64(const RecordedItem& item, std::string_view name) {
  const auto* field = telemetry::find_field(item.fields, name);
  return field ? std::get<double>(field->value) : -1.0;
}
std::vector<std::string> names(const FieldList& fields) {
  std::vector<std::string> out;
  for (const auto& field : fields) out.push_back(field.name);
  return out;
}
// The message is optional, and an empty optional never equals the text, so metrics events, which
// carry no message, are not matched.
bool is_phase_event(const RecordedItem& item) { return item.message == "Prax query phase"; }

// Profiling on, counters as in a fresh process, a recording subscriber, the fake clock.
class ProfilingTest : public ::testing::Test {
 protected:
  // The subscriber member is built before this body runs, so it is already in place when the
  // switch, the counters and the clock are set.
  ProfilingTest() {
    force_profiling_enabled_for_testing(true);
    reset_profiling_counters_for_testing();
    set_profiling_clock_for_testing(fake_clock);
  }
  // Guards local to a test body are gone before this runs, so the "interrupted" ends they emit on
  // the way out still see profiling forced on and the fake clock.
  ~ProfilingTest() override {
    set_profiling_clock_for_testing(nullptr);
    reset_profiling_enabled_for_testing();
  }

  // "phase:event:outcome" for every phase event, in order.
  std::vector<std::string> phase_log() const {
    std::vector<std::string> out;
    for (const auto& event : telemetry_.events()) {
      if (is_phase_event(event)) {
        out.push_back(text(event, "phase") + ":" + text(event, "event") + ":" + text(event, "outcome"));
      }
    }
    return out;
  }
  // Metrics events are told apart by their missing message alone; a new kind of event without a
  // message would be counted here too.
  std::vector<RecordedItem> metrics_events() const {
    std::vector<RecordedItem> out;
    for (const auto& event : telemetry_.events()) {
      if (!event.message) out.push_back(event);
    }
    return out;
  }

  telemetry::TestSubscriber telemetry_;
};

// Request ids and phase ids come from separate counters, both starting at 1. The connect phase has
// no scope and so uses up request id 1 itself, the scope then gets 2, and its two phases share
// that 2 while taking phase ids 2 and 3.
TEST_F(ProfilingTest, FreshProcessIdsForConnectPhaseAndFirstTargetScope) {
  PhaseGuard connect = start_phase(kPhaseDatasourceConnect);
  EXPECT_EQ(connect.request_id(), 1u);
  EXPECT_EQ(connect.phase_id(), 1u);
  finish_phase(std::move(connect), kOutcomeOk);

  RequestScope scope = RequestScope::open();
  EXPECT_TRUE(scope.active());
  EXPECT_EQ(scope.request_id(), 2u);
  PhaseGuard target = start_phase(kPhaseGrafanaTarget, &scope);
  EXPECT_EQ(target.request_id(), 2u);
  EXPECT_EQ(target.phase_id(), 2u);
  PhaseGuard native = start_phase(kPhaseNativeQuery, &scope);
  EXPECT_EQ(native.request_id(), 2u);
  EXPECT_EQ(native.phase_id(), 3u);

  // A second target gets its own request id; its phases share it.
  RequestScope other = RequestScope::open();
  EXPECT_EQ(other.request_id(), 3u);
  // The guard is a temporary, so this phase ends as soon as the statement does.
  EXPECT_EQ(start_phase(kPhaseGrafanaTarget, &other).request_id(), 3u);
}

TEST_F(ProfilingTest, TargetWithNativeQueryEmitsTheFullSequence) {
  RequestScope scope = RequestScope::open();
  const std::uint64_t request_id = scope.request_id();
  {
    PhaseGuard target = start_phase(kPhaseGrafanaTarget, &scope);
    PhaseGuard native = start_phase(kPhaseNativeQuery, &scope);
    // Both phases are open while the clock moves, so each of them lasts 1500 microseconds.
    advance(microseconds{1500});
    finish_phase(std::move(native), kOutcomeOk);
    finish_phase(std::move(target), kOutcomeOk);
  }
  EXPECT_EQ(phase_log(), (std::vector<std::string>{"grafana_target:start:pending", "native_query:start:pending",
                                                   "native_query:end:ok", "grafana_target:end:ok"}));

  // The two starts sit at positions 0 and 1, and the ends with their metrics at 2 to 5. The fixed
  // indices below rely on this, hence the size check that stops the test first.
  const auto events = telemetry_.events();
  ASSERT_EQ(events.size(), 6u);  // 4 phase events + 2 metrics events
  // The names are compared as ordered lists, so adding, renaming or merely reordering a field in
  // the emitted events breaks this test.
  const std::vector<std::string> phase_fields = {"request_id", "phase_id", "phase", "event",    "outcome",
                                                 "elapsed_us", "items",    "bytes", "decode_us"};
  const std::vector<std::string> metric_fields = {"phase",
                                                  "outcome",
                                                  "histogram.prax.phase.duration_ms",
                                                  "histogram.prax.phase.decode_ms",
                                                  "monotonic_counter.prax.phase.operations",
                                                  "monotonic_counter.prax.phase.items",
                                                  "monotonic_counter.prax.phase.bytes"};
  for (const auto& event : events) {
    EXPECT_EQ(event.target, "prax_profile");
    EXPECT_EQ(event.level, telemetry::Level::info);
    if (is_phase_event(event)) {
      EXPECT_EQ(names(event.fields), phase_fields);
      EXPECT_EQ(u64(event, "request_id"), request_id);
    } else {
      EXPECT_EQ(names(event.fields), metric_fields);
      EXPECT_EQ(u64(event, "monotonic_counter.prax.phase.operations"), 1u);
      EXPECT_EQ(u64(event, "monotonic_counter.prax.phase.items"), 0u);
      EXPECT_EQ(u64(event, "monotonic_counter.prax.phase.bytes"), 0u);
      EXPECT_EQ(f64(event, "histogram.prax.phase.decode_ms"), 0.0);
      // The metrics event belongs to the target's scope, not to the phase span.
      EXPECT_EQ(event.parent, scope.span().id());
    }
  }
  // Order: native end, its metrics, target end, its metrics.
  EXPECT_EQ(text(events[2], "event"), "end");
  EXPECT_EQ(text(events[3], "phase"), "native_query");
  EXPECT_FALSE(events[3].message.has_value());
  // The phase event reports whole microseconds and the metrics event fractional milliseconds: 1500
  // and 1500 / 1000 = 1.5 for the same phase.
  EXPECT_EQ(u64(events[2], "elapsed_us"), 1500u);
  EXPECT_DOUBLE_EQ(f64(events[3], "histogram.prax.phase.duration_ms"), 1.5);

  // Spans: prax_query { request_id } and two prax_phase { phase } under it; each phase
  // event belongs to its phase's span; the outcome is recorded into the span at the end.
  const auto spans = telemetry_.spans();
  ASSERT_EQ(spans.size(), 3u);
  EXPECT_EQ(spans[0].name, "prax_query");
  EXPECT_EQ(spans[0].fields, (FieldList{{"request_id", request_id}}));
  // Spans are listed in the order they were opened: the scope's at 0, the target's at 1 and the
  // native query's at 2. Both phases are children of the scope; the native query's span is not
  // nested in the target's.
  for (int i : {1, 2}) {
    EXPECT_EQ(spans[i].name, "prax_phase");
    EXPECT_EQ(spans[i].target, "prax_profile");
    EXPECT_EQ(spans[i].parent, spans[0].span);
  }
  EXPECT_EQ(spans[1].fields, (FieldList{{"phase", std::string("grafana_target")}}));
  EXPECT_EQ(events[0].parent, spans[1].span);
  EXPECT_EQ(events[1].parent, spans[2].span);
  std::vector<std::string> recorded;
  for (const auto& item : telemetry_.items()) {
    if (item.kind == RecordedItem::Kind::span_recorded) {
      // Besides checking the name, this makes sure that there is a first field before it is read
      // below.
      ASSERT_EQ(names(item.fields), std::vector<std::string>{"outcome"});
      recorded.push_back(std::get<std::string>(item.fields[0].value));
    }
  }
  EXPECT_EQ(recorded, (std::vector<std::string>{"ok", "ok"}));
}

TEST_F(ProfilingTest, ConnectPhaseOutsideAScopeHasItsOwnRequestIdAndRootSpan) {
  // Started before the scope is opened, so that its span is the first one recorded and can be
  // looked up at index 0.
  PhaseGuard connect = start_phase(kPhaseDatasourceConnect);
  RequestScope scope = RequestScope::open();
  EXPECT_NE(connect.request_id(), scope.request_id());
  finish_phase(std::move(connect), kOutcomeError);
  EXPECT_EQ(telemetry_.spans().at(0).parent, telemetry::kNoSpan);
  EXPECT_EQ(metrics_events().at(0).parent, telemetry::kNoSpan);
  EXPECT_EQ(phase_log().back(), "datasource_connect:end:error");
}

TEST_F(ProfilingTest, TimeoutDurationCarriesMillisecondFractions) {
  RequestScope scope = RequestScope::open();
  PhaseGuard native = start_phase(kPhaseNativeQuery, &scope);
  // 60 s + 250 µs is 60,000,250 µs, or 60000.25 ms; a duration cut to whole milliseconds would
  // lose the .25.
  advance(seconds{60} + microseconds{250});
  finish_phase(std::move(native), kOutcomeTimeout);
  const auto metrics = metrics_events();
  ASSERT_EQ(metrics.size(), 1u);
  EXPECT_EQ(text(metrics[0], "outcome"), "timeout");
  EXPECT_DOUBLE_EQ(f64(metrics[0], "histogram.prax.phase.duration_ms"), 60000.25);
  EXPECT_GE(f64(metrics[0], "histogram.prax.phase.duration_ms"), 60000.0);
}

// Locals are destroyed in reverse order of declaration: native, target, scope, connect. The
// scope's span therefore closes after both phases under it, and the connect phase, declared first,
// ends last.
TEST_F(ProfilingTest, AbandonedRequestInterruptsInnermostFirst) {
  {
    PhaseGuard connect = start_phase(kPhaseDatasourceConnect);
    RequestScope scope = RequestScope::open();
    PhaseGuard target = start_phase(kPhaseGrafanaTarget, &scope);
    PhaseGuard native = start_phase(kPhaseNativeQuery, &scope);
    // Cancellation: the coroutine frame unwinds, dropping guards in reverse order.
  }
  EXPECT_EQ(phase_log(),
            (std::vector<std::string>{"datasource_connect:start:pending", "grafana_target:start:pending",
                                      "native_query:start:pending", "native_query:end:interrupted",
                                      "grafana_target:end:interrupted", "datasource_connect:end:interrupted"}));
  EXPECT_EQ(metrics_events().size(), 3u);
  // Every span closed.
  std::size_t closed = 0;
  for (const auto& item : telemetry_.items()) closed += item.kind == RecordedItem::Kind::span_closed;
  // Three phase spans and the scope's own span.
  EXPECT_EQ(closed, 4u);
}

// The inner block makes the target's guard go out of scope before the log is read; otherwise its
// "interrupted" end would not be there yet.
TEST_F(ProfilingTest, FailedTargetEndsInterruptedAfterNativeError) {
  RequestScope scope = RequestScope::open();
  {
    PhaseGuard target = start_phase(kPhaseGrafanaTarget, &scope);
    PhaseGuard native = start_phase(kPhaseNativeQuery, &scope);
    finish_phase(std::move(native), kOutcomeError);
    // The target returns its error without ending its phase.
  }
  EXPECT_EQ(phase_log(), (std::vector<std::string>{"grafana_target:start:pending", "native_query:start:pending",
                                                   "native_query:end:error", "grafana_target:end:interrupted"}));
}

// Ownership of the open phase moves with the guard, so of the three drops only the first one on
// the new owner emits an end.
TEST_F(ProfilingTest, APhaseEndsExactlyOnceWhateverEndsIt) {
  PhaseGuard first = start_phase(kPhaseNativeQuery);
  PhaseGuard moved = std::move(first);
  drop_phase_guard(first);  // moved-from: inert
  drop_phase_guard(moved);  // ends it "interrupted"
  drop_phase_guard(moved);  // already ended
  {
    PhaseGuard holder = start_phase(kPhaseGrafanaTarget);
    // The right-hand side runs before the assignment, so the log shows the new phase's start ahead
    // of the old phase's "interrupted" end.
    holder = start_phase(kPhaseDatasourceConnect);  // the replaced phase is interrupted
    finish_phase(std::move(holder), kOutcomeOk);
  }
  EXPECT_EQ(phase_log(), (std::vector<std::string>{"native_query:start:pending", "native_query:end:interrupted",
                                                   "grafana_target:start:pending", "datasource_connect:start:pending",
                                                   "grafana_target:end:interrupted", "datasource_connect:end:ok"}));
}

TEST_F(ProfilingTest, EndRecordedDirectlyFinishesThePhase) {
  {
    PhaseGuard connect = start_phase(kPhaseDatasourceConnect);
    // An "end" event recorded by hand does the same work as finish_phase: it marks the guard
    // finished and emits the metrics, here with the outcome "error" that later calls can't
    // replace.
    record_phase_event(connect, "end", kOutcomeError);
    EXPECT_TRUE(connect.finished());
    record_phase_event(connect, "end", kOutcomeOk);  // a second end is ignored
    finish_phase(std::move(connect), kOutcomeOk);    // and so is finishing it again
  }                                                  // dropping it adds no "interrupted"
  EXPECT_EQ(phase_log(),
            (std::vector<std::string>{"datasource_connect:start:pending", "datasource_connect:end:error"}));
  EXPECT_EQ(metrics_events().size(), 1u);
}

TEST_F(ProfilingTest, NonEndEventsEmitNoMetricsAndRecordNoOutcome) {
  PhaseGuard native = start_phase(kPhaseNativeQuery);
  // These totals are set on the guard while the phase is open and are reported when it ends;
  // decode_us is converted on the way, 2500 µs becoming 2.5 ms.
  native.items = 4;
  native.bytes = 4096;
  native.decode_us = 2500;
  record_phase_event(native, "progress", "pending");
  EXPECT_TRUE(metrics_events().empty());
  finish_phase(std::move(native), kOutcomeOk);
  const auto metrics = metrics_events();
  ASSERT_EQ(metrics.size(), 1u);
  EXPECT_EQ(u64(metrics[0], "monotonic_counter.prax.phase.items"), 4u);
  EXPECT_EQ(u64(metrics[0], "monotonic_counter.prax.phase.bytes"), 4096u);
  EXPECT_DOUBLE_EQ(f64(metrics[0], "histogram.prax.phase.decode_ms"), 2.5);
  int records = 0;
  for (const auto& item : telemetry_.items()) records += item.kind == RecordedItem::Kind::span_recorded;
  // The single record is the outcome written at the end; the "progress" event wrote none.
  EXPECT_EQ(records, 1);
}

TEST_F(ProfilingTest, ScopeTravelsToAnotherThread) {
  RequestScope scope = RequestScope::open();
  std::uint64_t seen = 0;
  // The worker borrows the scope by pointer and writes to a local of this thread. The join below
  // keeps both alive long enough and orders the write to seen before it is read.
  std::thread worker([&] {
    PhaseGuard native = start_phase(kPhaseNativeQuery, &scope);
    seen = native.request_id();
    finish_phase(std::move(native), kOutcomeOk);
  });
  worker.join();
  EXPECT_EQ(seen, scope.request_id());
}

// Runs without the fixture, so the counters may hold values left by earlier tests; they are
// compared with their values beforehand, not with fixed numbers.
TEST(ProfilingOffTest, NothingIsEmittedAndNoCounterMoves) {
  force_profiling_enabled_for_testing(false);
  telemetry::TestSubscriber telemetry;
  const std::uint64_t request_before = peek_next_request_id();
  const std::uint64_t phase_before = peek_next_phase_id();
  {
    // The block makes the guards and the scope go away before the checks below, which thus also
    // cover what dropping them emits.
    RequestScope scope = RequestScope::open();
    EXPECT_FALSE(scope.active());
    EXPECT_EQ(scope.request_id(), 0u);
    EXPECT_TRUE(scope.span().is_none());
    PhaseGuard target = start_phase(kPhaseGrafanaTarget, &scope);
    PhaseGuard native = start_phase(kPhaseNativeQuery, &scope);
    EXPECT_FALSE(native.enabled());
    EXPECT_EQ(native.request_id(), 0u);
    EXPECT_EQ(native.phase_id(), 0u);
    // Even a disabled guard keeps its phase name, while its ids stay 0 and its span is none.
    EXPECT_EQ(native.phase(), "native_query");
    EXPECT_TRUE(native.span().is_none());
    record_phase_event(native, "end", "ok");
    finish_phase(std::move(native), kOutcomeOk);
  }
  EXPECT_TRUE(telemetry.items().empty());
  EXPECT_EQ(peek_next_request_id(), request_before);
  EXPECT_EQ(peek_next_phase_id(), phase_before);
  // Lifts the forced "off", which would otherwise stay in effect for later tests that don't set
  // the switch themselves.
  reset_profiling_enabled_for_testing();
}

}  // namespace
}  // namespace prax::sorvik::profiling
