#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

#include "telemetry/otlp_env.hpp"
#include "telemetry/span_exporter.hpp"

namespace platform::telemetry {

struct BatchSpanProcessorSettings {
  std::chrono::milliseconds schedule_delay{5000};   // OTEL_BSP_SCHEDULE_DELAY
  std::chrono::milliseconds export_timeout{30000};  // OTEL_BSP_EXPORT_TIMEOUT, 0 = none
  std::size_t max_queue_size = 2048;                // OTEL_BSP_MAX_QUEUE_SIZE
  std::size_t max_export_batch_size = 512;          // OTEL_BSP_MAX_EXPORT_BATCH_SIZE (<= queue)

  // Reads the OTEL_BSP_* variables; invalid values keep the defaults, and the batch size
  // is clamped to the queue size.
  static BatchSpanProcessorSettings from_env(const EnvLookup& env);
};

// Collects finished spans in a bounded queue and exports them in batches from its own
// thread: when the schedule delay has passed or a full batch is waiting. on_end() never
// blocks on the export: a full queue drops the span and counts it.
class BatchSpanProcessor {
 public:
  using Clock = std::chrono::steady_clock;

  BatchSpanProcessor(std::unique_ptr<SpanExporter> exporter, BatchSpanProcessorSettings settings);
  ~BatchSpanProcessor();  // shuts down (5 s limit) unless shutdown() already ran
  BatchSpanProcessor(const BatchSpanProcessor&) = delete;
  BatchSpanProcessor& operator=(const BatchSpanProcessor&) = delete;

  // Queues a finished span; drops it when the queue is full or after shutdown.
  void on_end(OtlpSpan span);

  // Exports everything queued, then stops the thread, all within about `limit`. True when
  // every queued span was delivered. Later calls return false at once.
  bool shutdown(std::chrono::milliseconds limit);

  std::uint64_t dropped_spans() const { return dropped_.load(std::memory_order_relaxed); }
  std::uint64_t exported_spans() const { return exported_.load(std::memory_order_relaxed); }

 private:
  void run();
  Clock::time_point export_deadline(Clock::time_point now) const;

  std::unique_ptr<SpanExporter> exporter_;
  BatchSpanProcessorSettings settings_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<OtlpSpan> queue_;
  bool stopping_ = false;                                       // guarded by mutex_
  bool stopped_ = false;                                        // shutdown() already ran
  Clock::time_point stop_deadline_ = Clock::time_point::max();  // guarded by mutex_
  bool all_delivered_ = true;                                   // guarded by mutex_
  std::atomic<std::uint64_t> dropped_{0};
  std::atomic<std::uint64_t> exported_{0};
  std::thread thread_;
};

}  // namespace platform::telemetry
