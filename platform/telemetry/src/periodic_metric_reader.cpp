/*
 * Runs a background thread that collects the metric store at a fixed interval and passes the
 * result to an exporter. run() sleeps on wake_ until the next cycle or a stop, and exports once
 * more after the stop so that the latest totals are sent. shutdown() sets the stop flag and
 * deadline under mutex_, wakes the thread, joins it and returns the result of that last export.
 */
#include "telemetry/periodic_metric_reader.hpp"

#include <pthread.h>

#include "otlp_env_parse.hpp"
#include "telemetry/otlp_exporter_config.hpp"

namespace platform::telemetry {

namespace {

constexpr std::chrono::milliseconds kDestructorShutdownLimit{5000};

using Clock = PeriodicMetricReader::Clock;

Clock::time_point after(Clock::time_point from, std::chrono::milliseconds span) {
  if (from > Clock::time_point::max() - span) return Clock::time_point::max();
  return from + span;
}

// Unset and malformed values both give nullopt, so the caller keeps its default; only a malformed
// one causes a warning.
std::optional<std::chrono::milliseconds> duration_from(const EnvLookup& env, const std::string& name) {
  auto text = detail::non_empty(env, name);
  if (!text) return std::nullopt;
  auto value = parse_milliseconds(*text);
  if (!value) detail::warn(name + " is not a whole number of milliseconds; ignored");
  return value;
}

std::uint64_t wall_now_unix_nano() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
}

}  // namespace

PeriodicMetricReaderSettings PeriodicMetricReaderSettings::from_env(const EnvLookup& env) {
  PeriodicMetricReaderSettings settings;
  // An interval of 0 would collect in a tight loop; it is outside the valid range.
  if (auto v = duration_from(env, "OTEL_METRIC_EXPORT_INTERVAL"); v && v->count() > 0) settings.interval = *v;
  // Zero is accepted here, unlike for the interval: run() takes a timeout of 0 as no limit.
  if (auto v = duration_from(env, "OTEL_METRIC_EXPORT_TIMEOUT")) settings.export_timeout = *v;
  return settings;
}

PeriodicMetricReader::PeriodicMetricReader(std::shared_ptr<const MetricStore> store,
                                           std::unique_ptr<MetricExporter> exporter,
                                           PeriodicMetricReaderSettings settings)
    : store_(std::move(store)), exporter_(std::move(exporter)), settings_(settings) {
  // Settings can also be passed in directly, so the interval is checked again here. This must
  // happen before the thread starts, because run() reads it.
  if (settings_.interval.count() <= 0) settings_.interval = std::chrono::milliseconds(60000);
  thread_ = std::thread([this] { run(); });
}

PeriodicMetricReader::~PeriodicMetricReader() {
  // Normally shut down already; otherwise the usual bound keeps exit from hanging
  // on a silent endpoint.
  shutdown(kDestructorShutdownLimit);
}

ExportResult PeriodicMetricReader::collect_and_export(Clock::time_point deadline) {
  std::vector<OtlpMetric> metrics = store_->collect(wall_now_unix_nano());
  if (metrics.empty()) return ExportResult::success;  // nothing recorded yet: no POST
  return exporter_->export_metrics(metrics, deadline);
}

void PeriodicMetricReader::run() {
  pthread_setname_np(pthread_self(), "prax-otlp-meter");  // at most 15 characters on Linux
  std::unique_lock lock(mutex_);
  auto next = after(Clock::now(), settings_.interval);
  while (!stopping_) {
    // The predicate is tested before sleeping, so a stop signalled before the thread got here is
    // not missed.
    wake_.wait_until(lock, next, [&] { return stopping_; });
    if (stopping_) break;
    const auto started = Clock::now();
    const auto deadline =
        settings_.export_timeout.count() > 0 ? after(started, settings_.export_timeout) : Clock::time_point::max();
    // The mutex is released during the export, or shutdown() could not set its deadline and abort
    // a slow request.
    lock.unlock();
    collect_and_export(deadline);
    lock.lock();
    // The interval runs from start to start; a cycle that overran starts the next one
    // right away rather than bunching several.
    next = after(next, settings_.interval);
    // With a 60 s interval, a cycle due at 60 s that ends at 210 s would leave the next one due at
    // 120 s; it is moved to 210 s, and the missed cycles are not made up.
    if (next < Clock::now()) next = Clock::now();
  }
  // shutdown() wrote this deadline under the same mutex, together with stopping_, so it is set
  // once the loop has ended. The export timeout may shorten it further.
  auto deadline = stop_deadline_;
  if (settings_.export_timeout.count() > 0)
    deadline = std::min(deadline, after(Clock::now(), settings_.export_timeout));
  lock.unlock();
  const bool ok = collect_and_export(deadline) == ExportResult::success;
  lock.lock();
  final_ok_ = ok;
}

// Only the first call stops the thread and reports the final export; later calls, including the
// destructor's, return false at once.
bool PeriodicMetricReader::shutdown(std::chrono::milliseconds limit) {
  {
    std::lock_guard lock(mutex_);
    if (stopped_) return false;
    stopped_ = true;
    stopping_ = true;
    stop_deadline_ = after(Clock::now(), limit);
    // Limits an export that is already running as well as the final one; without it, the join
    // below could wait for the exporter's own, longer deadline.
    exporter_->abort_by(stop_deadline_);
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
  std::lock_guard lock(mutex_);
  return final_ok_;
}

}  // namespace platform::telemetry
