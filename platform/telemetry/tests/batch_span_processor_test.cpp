/*
 * Tests how the batch processor queues, drops, batches and flushes spans, and how long its
 * shutdown may take. The first tests plug in a fake exporter whose shared state lets the test
 * thread hold exports and wait on a condition variable for progress. The last two build a real
 * provider and time its shutdown against endpoints that stay silent or refuse. Between them,
 * settings are parsed from a made-up environment.
 */
#include "telemetry/batch_span_processor.hpp"

#include <condition_variable>
#include <mutex>

#include <gtest/gtest.h>

#include "otlp_test_env.hpp"
#include "telemetry/otlp_export.hpp"
#include "telemetry/tracer_provider.hpp"
#include "testing_telemetry/otlp_receiver.hpp"

namespace platform::telemetry {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

OtlpSpan span_named(std::string name) {
  OtlpSpan span;
  span.set_name(std::move(name));
  return span;
}

// Records batch sizes; can hold every export at a gate to stand in for a slow endpoint.
class FakeExporter final : public SpanExporter {
 public:
  // Held by shared_ptr because the exporter itself is moved into the processor, while the test
  // still needs to open the gate and read the results.
  struct State {
    std::mutex mutex;
    std::condition_variable changed;
    bool gate_open = true;
    int exports_entered = 0;
    std::vector<std::size_t> batch_sizes;
  };
  explicit FakeExporter(std::shared_ptr<State> state) : state_(std::move(state)) {}

  ExportResult export_spans(std::vector<OtlpSpan>& spans, Clock::time_point deadline) override {
    std::unique_lock lock(state_->mutex);
    ++state_->exports_entered;
    state_->changed.notify_all();
    // Waiting releases the mutex, so the test can look at exports_entered while an export is held.
    // If the deadline passes with the gate shut, the batch is still recorded and reported as a
    // success.
    state_->changed.wait_until(lock, deadline, [&] { return state_->gate_open; });
    // Appended after the gate, so batch_sizes counts finished exports while exports_entered counts
    // started ones.
    state_->batch_sizes.push_back(spans.size());
    state_->changed.notify_all();
    return ExportResult::success;
  }
  void abort_by(Clock::time_point) override {}

 private:
  std::shared_ptr<State> state_;
};

TEST(OtlpBatchSpanProcessorTest, FullQueueDropsWithoutBlockingTheCaller) {
  auto state = std::make_shared<FakeExporter::State>();
  state->gate_open = false;
  BatchSpanProcessorSettings settings;
  settings.schedule_delay = 1ms;
  settings.max_queue_size = 4;
  settings.max_export_batch_size = 1;
  BatchSpanProcessor processor(std::make_unique<FakeExporter>(state), settings);

  processor.on_end(span_named("first"));
  {
    // Waits until the worker has taken the first span out of the queue. Without this the span
    // could still fill one of the four slots and the drop count below would vary.
    std::unique_lock lock(state->mutex);
    ASSERT_TRUE(state->changed.wait_for(lock, 5s, [&] { return state->exports_entered == 1; }));
  }
  // The exporter is stuck; the queue takes four more and drops the rest at once.
  const auto start = Clock::now();
  for (int i = 0; i < 10; ++i) processor.on_end(span_named("more"));
  EXPECT_LT(Clock::now() - start, 100ms);
  // Ten spans arrive for four free slots, so 10 - 4 = 6 are dropped.
  EXPECT_EQ(processor.dropped_spans(), 6u);

  {
    // Changing the gate under the mutex keeps the exporter from missing the change between testing
    // its condition and going to sleep.
    std::lock_guard lock(state->mutex);
    state->gate_open = true;
  }
  state->changed.notify_all();
  EXPECT_TRUE(processor.shutdown(5s));
  // The held span plus the four queued ones: shutdown drains the queue before it returns.
  EXPECT_EQ(processor.exported_spans(), 5u);
  EXPECT_EQ(processor.dropped_spans(), 6u);
  processor.on_end(span_named("after shutdown"));
  // A span that arrives after shutdown is counted as dropped, 6 + 1 = 7.
  EXPECT_EQ(processor.dropped_spans(), 7u);
  EXPECT_FALSE(processor.shutdown(5s));  // already shut down
}

TEST(OtlpBatchSpanProcessorTest, AFullBatchGoesOutBeforeTheScheduleDelay) {
  auto state = std::make_shared<FakeExporter::State>();
  BatchSpanProcessorSettings settings;
  settings.schedule_delay = 60s;  // never reached in this test
  settings.max_export_batch_size = 3;
  BatchSpanProcessor processor(std::make_unique<FakeExporter>(state), settings);
  for (int i = 0; i < 7; ++i) processor.on_end(span_named("s"));
  {
    std::unique_lock lock(state->mutex);
    // Seven spans make two full batches of three. Seeing both before shutdown shows that size, not
    // the 60 s timer or the final flush, sent them.
    ASSERT_TRUE(state->changed.wait_for(lock, 5s, [&] { return state->batch_sizes.size() == 2; }));
  }
  EXPECT_TRUE(processor.shutdown(5s));  // the remaining span is flushed at shutdown
  std::lock_guard lock(state->mutex);
  EXPECT_EQ(state->batch_sizes, (std::vector<std::size_t>{3, 3, 1}));
}

TEST(OtlpBatchSpanProcessorTest, TheScheduleDelaySendsAPartialBatch) {
  auto state = std::make_shared<FakeExporter::State>();
  BatchSpanProcessorSettings settings;
  settings.schedule_delay = 20ms;
  BatchSpanProcessor processor(std::make_unique<FakeExporter>(state), settings);
  processor.on_end(span_named("lonely"));
  std::unique_lock lock(state->mutex);
  EXPECT_TRUE(state->changed.wait_for(lock, 5s, [&] { return state->batch_sizes.size() == 1; }));
  // export_spans locks this same mutex, so holding it through shutdown would block any export made
  // there.
  lock.unlock();
  processor.shutdown(5s);
}

TEST(OtlpBatchSpanProcessorTest, SettingsFromTheEnvironment) {
  auto defaults = BatchSpanProcessorSettings::from_env(testing::env_of({}));
  EXPECT_EQ(defaults.schedule_delay, 5000ms);
  EXPECT_EQ(defaults.export_timeout, 30000ms);
  EXPECT_EQ(defaults.max_queue_size, 2048u);
  EXPECT_EQ(defaults.max_export_batch_size, 512u);

  auto set = BatchSpanProcessorSettings::from_env(testing::env_of({{"OTEL_BSP_SCHEDULE_DELAY", "100"},
                                                                   {"OTEL_BSP_EXPORT_TIMEOUT", "250"},
                                                                   {"OTEL_BSP_MAX_QUEUE_SIZE", "64"},
                                                                   {"OTEL_BSP_MAX_EXPORT_BATCH_SIZE", "512"}}));
  EXPECT_EQ(set.schedule_delay, 100ms);
  EXPECT_EQ(set.export_timeout, 250ms);
  EXPECT_EQ(set.max_queue_size, 64u);
  EXPECT_EQ(set.max_export_batch_size, 64u);  // clamped to the queue size

  // Each unusable value falls back to its own default: text that is not a number, a zero and a
  // negative. The queue size is then 2048 again, so the batch size of 512 needs no clamping.
  auto invalid = BatchSpanProcessorSettings::from_env(testing::env_of({{"OTEL_BSP_SCHEDULE_DELAY", "soon"},
                                                                       {"OTEL_BSP_MAX_QUEUE_SIZE", "0"},
                                                                       {"OTEL_BSP_MAX_EXPORT_BATCH_SIZE", "-1"}}));
  EXPECT_EQ(invalid.schedule_delay, 5000ms);
  EXPECT_EQ(invalid.max_queue_size, 2048u);
  EXPECT_EQ(invalid.max_export_batch_size, 512u);
}

// The shutdown limit holds against an endpoint that accepts connections but never
// answers, although the exporter's own timeout (10 s) and the processor's (30 s) are
// both far longer. The limit is shortened here; init_telemetry passes 5 s.
TEST(OtlpBatchSpanProcessorTest, ShutdownIsBoundedAgainstASilentEndpoint) {
  testing::OtlpReceiver silent(testing::OtlpReceiver::Mode::never_answer);
  auto env = testing::env_of({{"OTEL_EXPORTER_OTLP_ENDPOINT", silent.base_url()}});
  auto provider = build_tracer_provider(env, build_resource(env));
  ASSERT_TRUE(provider);
  for (int i = 0; i < 3; ++i) provider->on_end(span_named("stuck"));
  const auto start = Clock::now();
  // False because the spans were not delivered within the limit.
  EXPECT_FALSE(shutdown(*provider, 500ms));
  const auto elapsed = Clock::now() - start;
  // The lower bound shows that shutdown really waited for the endpoint instead of giving up at
  // once; it leaves 50 ms of slack under the 500 ms limit.
  EXPECT_GE(elapsed, 450ms);
  EXPECT_LT(elapsed, 2s);
}

TEST(OtlpBatchSpanProcessorTest, ShutdownAgainstARefusingEndpointReturnsPromptly) {
  auto env = testing::env_of({{"OTEL_EXPORTER_OTLP_TRACES_ENDPOINT", "http://127.0.0.1:1/v1/traces"}});
  auto provider = build_tracer_provider(env, build_resource(env));
  ASSERT_TRUE(provider);
  provider->on_end(span_named("refused"));
  const auto start = Clock::now();
  // A refused connection loses the span, so shutdown reports failure even though it need not use
  // up its limit.
  EXPECT_FALSE(shutdown(*provider, 800ms));
  EXPECT_LT(Clock::now() - start, 2s);
}

}  // namespace
}  // namespace platform::telemetry
