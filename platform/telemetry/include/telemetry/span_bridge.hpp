#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "telemetry/attribute_value.hpp"
#include "telemetry/layer.hpp"
#include "telemetry/span_exporter.hpp"

namespace platform::telemetry {

class TracerProvider;

// Turns the tracing spans it sees into OTLP spans of one tracer: the span's name, kind
// INTERNAL, its fields (and later recorded values) as attributes, its events as span
// events named by their message with their fields (plus "level" and "target") as
// attributes. The provider's sampler decides which spans are kept. A child shares its parent's trace id and links to
// it; a span whose parent this layer never saw links to the nearest ancestor it did see, or starts a new trace.
// Thread-safe; closing a span hands it to the provider's batch processor without
// waiting for any export.
class SpanBridgeLayer final : public Layer {
 public:
  explicit SpanBridgeLayer(std::shared_ptr<TracerProvider> provider);

  void on_new_span(const SpanOpened& span, const Context& context) override;
  void on_record(const SpanRecorded& record, const Context& context) override;
  void on_event(const EventRecord& event, const Context& context) override;
  void on_close(SpanId id, const Context& context) override;

 private:
  struct OpenSpan {
    OtlpSpan span;  // ids, name, kind, start time, events so far
    Attributes attributes;
    std::chrono::steady_clock::time_point started;
    bool sampled = true;  // a sampled-out span is tracked only so its children follow it
  };

  std::shared_ptr<TracerProvider> provider_;
  std::mutex mutex_;
  std::unordered_map<SpanId, OpenSpan> open_;
};

// A tracing field value as an OTLP attribute value (an unsigned value above the signed
// 64-bit range travels as its decimal text rather than wrapping).
AttributeValue to_attribute_value(const FieldValue& value);

}  // namespace platform::telemetry
