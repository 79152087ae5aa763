#pragma once

#include <chrono>
#include <memory>
#include <vector>

#include "opentelemetry/proto/trace/v1/trace.pb.h"
#include "telemetry/otlp_http_exporter.hpp"
#include "telemetry/resource.hpp"

namespace platform::telemetry {

using OtlpSpan = opentelemetry::proto::trace::v1::Span;

// Where the batch span processor delivers finished spans. Called from one thread only.
class SpanExporter {
 public:
  using Clock = std::chrono::steady_clock;
  virtual ~SpanExporter() = default;
  // Delivers one batch (never empty) by `deadline`.
  virtual ExportResult export_spans(std::vector<OtlpSpan>& spans, Clock::time_point deadline) = 0;
  // Makes exports give up at `when` (see OtlpHttpExporter::abort_by).
  virtual void abort_by(Clock::time_point when) = 0;
};

// Wraps each batch into ExportTraceServiceRequest{ResourceSpans{resource, ScopeSpans{
// scope, spans}}} and POSTs it.
class OtlpSpanExporter final : public SpanExporter {
 public:
  OtlpSpanExporter(std::unique_ptr<OtlpHttpExporter> http, Resource resource, std::string scope_name);
  ExportResult export_spans(std::vector<OtlpSpan>& spans, Clock::time_point deadline) override;
  void abort_by(Clock::time_point when) override { http_->abort_by(when); }

 private:
  std::unique_ptr<OtlpHttpExporter> http_;
  Resource resource_;
  std::string scope_name_;
};

}  // namespace platform::telemetry
