/*
 * Turns specially named event fields into metric measurements. The name's prefix picks the
 * instrument kind and the rest names the instrument; the event's other fields become the
 * attributes of each measurement, which goes to the meter provider.
 */
#include "telemetry/metric_bridge.hpp"

#include <limits>

#include "telemetry/meter_provider.hpp"
#include "telemetry/otlp_export.hpp"
#include "telemetry/span_bridge.hpp"

namespace platform::telemetry {

namespace {

struct Prefix {
  std::string_view text;
  InstrumentKind kind;
};
constexpr Prefix kPrefixes[] = {
    {"monotonic_counter.", InstrumentKind::counter},
    {"counter.", InstrumentKind::up_down_counter},
    {"histogram.", InstrumentKind::histogram},
    {"gauge.", InstrumentKind::gauge},
};

// Strings and booleans have no numeric reading here and give nullopt.
std::optional<MeasurementValue> measurement(const FieldValue& value) {
  if (const auto* i = std::get_if<std::int64_t>(&value)) return *i;
  if (const auto* u = std::get_if<std::uint64_t>(&value)) {
    // Beyond the signed range the OTLP integer point cannot hold it; stay at the top.
    return static_cast<std::int64_t>(std::min<std::uint64_t>(*u, std::numeric_limits<std::int64_t>::max()));
  }
  if (const auto* d = std::get_if<double>(&value)) return *d;
  return std::nullopt;
}

}  // namespace

std::optional<MetricField> metric_field(std::string_view field_name) {
  for (const auto& prefix : kPrefixes) {
    // A bare prefix does not count: "counter.jobs" gives an up-down counter "jobs", while
    // "counter." stays an ordinary field.
    if (field_name.starts_with(prefix.text) && field_name.size() > prefix.text.size()) {
      return MetricField{prefix.kind, field_name.substr(prefix.text.size())};
    }
  }
  return std::nullopt;
}

MetricBridgeLayer::MetricBridgeLayer(std::shared_ptr<MeterProvider> provider) : provider_(std::move(provider)) {}

void MetricBridgeLayer::on_event(const EventRecord& event, const Context&) {
  Attributes attributes;
  bool any_metric = false;
  // Attributes are gathered in a first pass because a metric field may precede them:
  // counter.jobs=1, queue="a" still records jobs with queue="a".
  for (const auto& field : event.fields) {
    if (metric_field(field.name)) {
      any_metric = true;
    } else {
      set_attribute(attributes, field.name, to_attribute_value(field.value));
    }
  }
  if (!any_metric) return;
  for (const auto& field : event.fields) {
    auto metric = metric_field(field.name);
    if (!metric) continue;
    auto value = measurement(field.value);
    // A metric field without a numeric value is skipped, and does not become an attribute either.
    if (!value) continue;
    provider_->record(metric->kind, metric->instrument, *value, attributes);
  }
}

std::unique_ptr<Layer> make_metric_bridge_layer(std::shared_ptr<MeterProvider> provider) {
  // Without a provider there is no layer, so callers must expect nullptr.
  if (!provider) return nullptr;
  return std::make_unique<MetricBridgeLayer>(std::move(provider));
}

}  // namespace platform::telemetry
