#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "telemetry/metric_exporter.hpp"
#include "telemetry/metric_store.hpp"
#include "telemetry/otlp_env.hpp"

namespace platform::telemetry {

struct PeriodicMetricReaderSettings {
  std::chrono::milliseconds interval{60000};        // OTEL_METRIC_EXPORT_INTERVAL (> 0)
  std::chrono::milliseconds export_timeout{30000};  // OTEL_METRIC_EXPORT_TIMEOUT, 0 = none

  static PeriodicMetricReaderSettings from_env(const EnvLookup& env);
};

// Collects the store every interval on its own thread and exports the result (a cycle
// without any series sends nothing). Exports never overlap.
class PeriodicMetricReader {
 public:
  using Clock = std::chrono::steady_clock;

  PeriodicMetricReader(std::shared_ptr<const MetricStore> store, std::unique_ptr<MetricExporter> exporter,
                       PeriodicMetricReaderSettings settings);
  ~PeriodicMetricReader();
  PeriodicMetricReader(const PeriodicMetricReader&) = delete;
  PeriodicMetricReader& operator=(const PeriodicMetricReader&) = delete;

  // One final collection and export, then stops the thread, within about `limit`. True
  // when the final export succeeded (or there was nothing to send). Later calls return
  // false at once.
  bool shutdown(std::chrono::milliseconds limit);

 private:
  void run();
  ExportResult collect_and_export(Clock::time_point deadline);

  std::shared_ptr<const MetricStore> store_;
  std::unique_ptr<MetricExporter> exporter_;
  PeriodicMetricReaderSettings settings_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;                                       // guarded by mutex_
  bool stopped_ = false;                                        // shutdown() already ran
  Clock::time_point stop_deadline_ = Clock::time_point::max();  // guarded by mutex_
  bool final_ok_ = false;                                       // guarded by mutex_
  std::thread thread_;
};

}  // namespace platform::telemetry
