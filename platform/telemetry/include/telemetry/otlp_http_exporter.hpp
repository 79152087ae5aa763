#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include "telemetry/otlp_exporter_config.hpp"

namespace platform::telemetry {

enum class ExportResult {
  success,   // 2xx (a partial success is logged and counts as delivered: never retried)
  rejected,  // permanent refusal (400, 413, other 4xx/5xx, oversized body): dropped
  failed,    // transient failures until the deadline or the attempts ran out: dropped
};

// POSTs protobuf bodies to one OTLP/HTTP URL over one reused libcurl handle (keep-alive).
// Not thread-safe for export(): one exporter belongs to one processor thread. abort_by()
// may be called from any thread.
class OtlpHttpExporter {
 public:
  using Clock = std::chrono::steady_clock;

  // Null when libcurl cannot give a handle.
  static std::unique_ptr<OtlpHttpExporter> create(OtlpExporterConfig config);
  ~OtlpHttpExporter();
  OtlpHttpExporter(const OtlpHttpExporter&) = delete;
  OtlpHttpExporter& operator=(const OtlpHttpExporter&) = delete;

  // Sends `body` (a serialized Export*ServiceRequest), retrying transient failures with
  // jittered exponential back-off (Retry-After honoured). Every attempt and every pause
  // ends by `deadline`, by the configured timeout, and by the abort_by() time.
  ExportResult export_body(const std::string& body, Clock::time_point deadline);

  // Makes every running and later export give up at `when` (shutdown's limit). An HTTP
  // exchange already running stops within about a second of it (libcurl's progress
  // callback granularity).
  void abort_by(Clock::time_point when);

  const OtlpExporterConfig& config() const { return config_; }

 private:
  struct Attempt;
  explicit OtlpHttpExporter(OtlpExporterConfig config, void* curl);
  Attempt attempt(const std::string& payload, bool gzipped, Clock::time_point until);
  static int on_progress(void* self, long long, long long, long long, long long);

  OtlpExporterConfig config_;
  void* curl_;  // CURL*, used only by the exporting thread
  std::atomic<Clock::rep> abort_at_;
  std::mutex pause_mutex_;
  std::condition_variable pause_cv_;
};

// Largest body we send, measured before compression.
inline constexpr std::size_t kMaxRequestBytes = 64u << 20;
// Largest response body we read.
inline constexpr std::size_t kMaxResponseBytes = 4u << 20;

}  // namespace platform::telemetry
