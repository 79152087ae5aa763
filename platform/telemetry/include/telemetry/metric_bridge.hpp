#pragma once

#include <memory>
#include <optional>
#include <string_view>

#include "telemetry/layer.hpp"
#include "telemetry/metric_store.hpp"

namespace platform::telemetry {

class MeterProvider;

// Turns event fields named "monotonic_counter.X" (counter), "counter.X" (up-down
// counter), "histogram.X" or "gauge.X" into a measurement of instrument X; every other
// field of the same event becomes an attribute of those measurements. Non-numeric
// values of such fields are ignored. Thread-safe.
class MetricBridgeLayer final : public Layer {
 public:
  explicit MetricBridgeLayer(std::shared_ptr<MeterProvider> provider);
  void on_event(const EventRecord& event, const Context& context) override;

 private:
  std::shared_ptr<MeterProvider> provider_;
};

// The instrument a field name asks for, with the instrument name, or nullopt for an
// ordinary field.
struct MetricField {
  InstrumentKind kind;
  std::string_view instrument;
};
std::optional<MetricField> metric_field(std::string_view field_name);

}  // namespace platform::telemetry
