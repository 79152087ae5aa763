#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "telemetry/metric_store.hpp"
#include "telemetry/otlp_http_exporter.hpp"
#include "telemetry/resource.hpp"

namespace platform::telemetry {

// Where the periodic reader delivers collected metrics. Called from one thread only.
class MetricExporter {
 public:
  using Clock = std::chrono::steady_clock;
  virtual ~MetricExporter() = default;
  // Delivers one collection (never empty) by `deadline`.
  virtual ExportResult export_metrics(std::vector<OtlpMetric>& metrics, Clock::time_point deadline) = 0;
  virtual void abort_by(Clock::time_point when) = 0;
};

// Wraps each collection into ExportMetricsServiceRequest{ResourceMetrics{resource,
// ScopeMetrics{scope, metrics}}} and POSTs it.
class OtlpMetricExporter final : public MetricExporter {
 public:
  OtlpMetricExporter(std::unique_ptr<OtlpHttpExporter> http, Resource resource, std::string scope_name);
  ExportResult export_metrics(std::vector<OtlpMetric>& metrics, Clock::time_point deadline) override;
  void abort_by(Clock::time_point when) override { http_->abort_by(when); }

 private:
  std::unique_ptr<OtlpHttpExporter> http_;
  Resource resource_;
  std::string scope_name_;
};

}  // namespace platform::telemetry
