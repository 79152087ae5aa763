/*
 * Packs collected metrics into one OTLP request, under a single resource and a single scope, and
 * hands the serialized bytes to the HTTP exporter, whose result goes back to the caller unchanged.
 */
#include "telemetry/metric_exporter.hpp"

#include "opentelemetry/proto/collector/metrics/v1/metrics_service.pb.h"
#include "telemetry/attribute_value.hpp"

namespace platform::telemetry {

OtlpMetricExporter::OtlpMetricExporter(std::unique_ptr<OtlpHttpExporter> http, Resource resource,
                                       std::string scope_name)
    : http_(std::move(http)), resource_(std::move(resource)), scope_name_(std::move(scope_name)) {}

ExportResult OtlpMetricExporter::export_metrics(std::vector<OtlpMetric>& metrics, Clock::time_point deadline) {
  if (metrics.empty()) return ExportResult::success;
  opentelemetry::proto::collector::metrics::v1::ExportMetricsServiceRequest request;
  auto* resource_metrics = request.add_resource_metrics();
  for (const auto& [key, value] : resource_.attributes()) {
    *resource_metrics->mutable_resource()->add_attributes() = to_key_value(key, value);
  }
  auto* scope_metrics = resource_metrics->add_scope_metrics();
  scope_metrics->mutable_scope()->set_name(scope_name_);
  // Moves each metric into the request to avoid copying its data points, so the caller's vector
  // keeps its length but its elements must not be read again.
  for (auto& metric : metrics) *scope_metrics->add_metrics() = std::move(metric);
  return http_->export_body(request.SerializeAsString(), deadline);
}

}  // namespace platform::telemetry
