/*
 * Collects finished spans in a bounded queue and exports them in batches from one worker thread.
 * Callers of on_end() only append or drop under the mutex; run() takes batches out under the same
 * mutex and releases it while exporting. shutdown() sets a stop flag and deadline, wakes the
 * worker, and joins it once the queue is drained or the time is up.
 */
#include "telemetry/batch_span_processor.hpp"

#include <algorithm>

#include <pthread.h>

#include "otlp_env_parse.hpp"
#include "telemetry/otlp_exporter_config.hpp"

namespace platform::telemetry {

namespace {

constexpr std::chrono::milliseconds kDestructorShutdownLimit{5000};

std::optional<std::int64_t> integer_from(const EnvLookup& env, const std::string& name) {
  auto text = detail::non_empty(env, name);
  if (!text) return std::nullopt;
  auto value = parse_milliseconds(*text);  // the same 0..2^31-1 integer rule
  if (!value) {
    detail::warn(name + " is not a valid non-negative integer; ignored");
    return std::nullopt;
  }
  return value->count();
}

using Clock = BatchSpanProcessor::Clock;

// Saturates at the clock's maximum instead of overflowing, so a huge delay means "practically
// never". The span must not be negative, or the subtraction would itself overflow.
Clock::time_point after(Clock::time_point from, std::chrono::milliseconds span) {
  if (from > Clock::time_point::max() - span) return Clock::time_point::max();
  return from + span;
}

// Guards against settings built by hand: at least one span per queue and batch.
BatchSpanProcessorSettings normalized(BatchSpanProcessorSettings settings) {
  // The queue size is raised first because clamp needs an upper bound of at least 1: queue 0 with
  // batch 512 becomes 1 and 1.
  settings.max_queue_size = std::max<std::size_t>(settings.max_queue_size, 1);
  settings.max_export_batch_size = std::clamp<std::size_t>(settings.max_export_batch_size, 1, settings.max_queue_size);
  return settings;
}

}  // namespace

BatchSpanProcessorSettings BatchSpanProcessorSettings::from_env(const EnvLookup& env) {
  BatchSpanProcessorSettings settings;
  if (auto v = integer_from(env, "OTEL_BSP_SCHEDULE_DELAY")) settings.schedule_delay = std::chrono::milliseconds(*v);
  if (auto v = integer_from(env, "OTEL_BSP_EXPORT_TIMEOUT")) settings.export_timeout = std::chrono::milliseconds(*v);
  // Zero keeps the default for the two sizes, while for the delay and the timeout above it is a
  // real setting.
  if (auto v = integer_from(env, "OTEL_BSP_MAX_QUEUE_SIZE"); v && *v > 0) {
    settings.max_queue_size = static_cast<std::size_t>(*v);
  }
  if (auto v = integer_from(env, "OTEL_BSP_MAX_EXPORT_BATCH_SIZE"); v && *v > 0) {
    settings.max_export_batch_size = static_cast<std::size_t>(*v);
  }
  settings.max_export_batch_size = std::min(settings.max_export_batch_size, settings.max_queue_size);
  return settings;
}

BatchSpanProcessor::BatchSpanProcessor(std::unique_ptr<SpanExporter> exporter, BatchSpanProcessorSettings settings)
    : exporter_(std::move(exporter)), settings_(normalized(settings)) {
  // Started in the constructor body, when every member is initialised, because run() uses them at
  // once.
  thread_ = std::thread([this] { run(); });
}

BatchSpanProcessor::~BatchSpanProcessor() {
  // Normally shut down already; otherwise the usual bound keeps exit from hanging
  // on a silent endpoint.
  shutdown(kDestructorShutdownLimit);
}

void BatchSpanProcessor::on_end(OtlpSpan span) {
  bool wake = false;
  {
    std::lock_guard lock(mutex_);
    // A full queue drops the arriving span and keeps the older ones, so the caller never waits for
    // room.
    if (stopping_ || queue_.size() >= settings_.max_queue_size) {
      dropped_.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    queue_.push_back(std::move(span));
    // The first span ends the worker's untimed wait and a full batch ends its timed one. With a
    // batch size of 3, the second span wakes nobody.
    wake = queue_.size() == 1 || queue_.size() >= settings_.max_export_batch_size;
  }
  if (wake) wake_.notify_one();
}

BatchSpanProcessor::Clock::time_point BatchSpanProcessor::export_deadline(Clock::time_point now) const {
  // A timeout of zero means no time limit.
  if (settings_.export_timeout.count() == 0) return Clock::time_point::max();
  return after(now, settings_.export_timeout);
}

void BatchSpanProcessor::run() {
  pthread_setname_np(pthread_self(), "prax-otlp-spans");  // at most 15 characters on Linux
  std::unique_lock lock(mutex_);
  for (;;) {
    // Sleep without a timer while nothing is queued; the schedule delay starts with the
    // first span of a batch.
    wake_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
    // A full batch or a stop skips the delay, so a backlog goes out batch after batch.
    if (!stopping_ && queue_.size() < settings_.max_export_batch_size) {
      const auto due = after(Clock::now(), settings_.schedule_delay);
      wake_.wait_until(lock, due, [&] { return stopping_ || queue_.size() >= settings_.max_export_batch_size; });
    }
    if (queue_.empty()) {
      if (stopping_) break;
      continue;
    }
    const auto now = Clock::now();
    if (stopping_ && now >= stop_deadline_) {
      // Out of time: what is still queued cannot be delivered.
      dropped_.fetch_add(queue_.size(), std::memory_order_relaxed);
      queue_.clear();
      all_delivered_ = false;
      break;
    }
    const std::size_t take = std::min(queue_.size(), settings_.max_export_batch_size);
    std::vector<OtlpSpan> batch;
    batch.reserve(take);
    for (std::size_t i = 0; i < take; ++i) {
      batch.push_back(std::move(queue_.front()));
      queue_.pop_front();
    }
    auto deadline = export_deadline(now);
    // While stopping, no export may run past the shutdown deadline, however long its own timeout
    // is.
    if (stopping_) deadline = std::min(deadline, stop_deadline_);
    // Released so that on_end() can keep queueing during a slow export.
    lock.unlock();
    const ExportResult result = exporter_->export_spans(batch, deadline);
    lock.lock();
    if (result == ExportResult::success) {
      exported_.fetch_add(take, std::memory_order_relaxed);
    } else {
      dropped_.fetch_add(take, std::memory_order_relaxed);
      // Failures before the stop only count as dropped; shutdown() reports those seen once
      // stopping has begun.
      if (stopping_) all_delivered_ = false;
    }
  }
}

bool BatchSpanProcessor::shutdown(std::chrono::milliseconds limit) {
  {
    std::lock_guard lock(mutex_);
    // Only the first call stops the worker; a later one, such as the destructor's, returns false
    // at once.
    if (stopped_) return false;
    stopped_ = true;
    stopping_ = true;
    stop_deadline_ = after(Clock::now(), limit);
    // Bounds an export already under way, whose deadline was computed before the stop.
    exporter_->abort_by(stop_deadline_);
  }
  wake_.notify_all();
  // Joined without the mutex, which the worker needs in order to finish.
  if (thread_.joinable()) thread_.join();
  std::lock_guard lock(mutex_);
  return all_delivered_;
}

}  // namespace platform::telemetry
