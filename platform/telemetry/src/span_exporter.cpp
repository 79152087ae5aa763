/*
 * Packs a batch of spans into one OTLP trace request, under a single resource and a single scope,
 * and posts the serialized bytes through the HTTP exporter.
 */
#include "telemetry/span_exporter.hpp"

#include "opentelemetry/proto/collector/trace/v1/trace_service.pb.h"
#include "telemetry/attribute_value.hpp"

namespace platform::telemetry {

OtlpSpanExporter::OtlpSpanExporter(std::unique_ptr<OtlpHttpExporter> http, Resource resource, std::string scope_name)
    : http_(std::move(http)), resource_(std::move(resource)), scope_name_(std::move(scope_name)) {}

ExportResult OtlpSpanExporter::export_spans(std::vector<OtlpSpan>& spans, Clock::time_point deadline) {
  // An empty batch counts as success without any request being sent.
  if (spans.empty()) return ExportResult::success;
  opentelemetry::proto::collector::trace::v1::ExportTraceServiceRequest request;
  auto* resource_spans = request.add_resource_spans();
  for (const auto& [key, value] : resource_.attributes()) {
    *resource_spans->mutable_resource()->add_attributes() = to_key_value(key, value);
  }
  auto* scope_spans = resource_spans->add_scope_spans();
  scope_spans->mutable_scope()->set_name(scope_name_);
  // Spans are moved out to avoid copying them. The vector keeps its size, but its elements must
  // not be used again, even when the export fails.
  for (auto& span : spans) *scope_spans->add_spans() = std::move(span);
  return http_->export_body(request.SerializeAsString(), deadline);
}

}  // namespace platform::telemetry
