/*
 * Sets up profiling output for the process and shuts it down again. init_telemetry does nothing
 * unless the profiling switch is on; otherwise it builds optional OTLP providers, installs one
 * subscriber with a layer per output and announces itself with an event. The returned
 * TelemetryGuard shares ownership of the providers and shuts them down when it is destroyed, so it
 * must live as long as events are to be exported.
 */
#include "prax_grafana/host/telemetry.hpp"

#include <string>
#include <utility>
#include <vector>

#include <telemetry/event.hpp>
#include <telemetry/filter.hpp>
#include <telemetry/otlp_export.hpp>

namespace prax::grafana {
namespace {

namespace telemetry = platform::telemetry;

constexpr const char* kProfileTarget = "prax_profile";
constexpr const char* kProfileSwitch = "PRAX_PROFILE";

// Only the exact text "1" switches profiling on; "true", "01", an unset variable or an empty
// lookup function leave it off.
bool profiling_requested(const telemetry::EnvLookup& env) {
  if (!env) return false;
  const std::optional<std::string> value = env(kProfileSwitch);
  return value && *value == "1";
}

}  // namespace

TelemetryGuard::TelemetryGuard(std::shared_ptr<telemetry::TracerProvider> tracer_provider,
                               std::shared_ptr<telemetry::MeterProvider> meter_provider,
                               telemetry::ShutdownLimits shutdown_limits) noexcept
    : tracer_provider_(std::move(tracer_provider)),
      meter_provider_(std::move(meter_provider)),
      shutdown_limits_(shutdown_limits) {}

// The providers held so far are shut down before they are replaced; plain member assignment would
// drop them without the ordered shutdown. The self-assignment test keeps a guard from shutting
// down its own live providers.
TelemetryGuard& TelemetryGuard::operator=(TelemetryGuard&& other) noexcept {
  if (this != &other) {
    shutdown_telemetry(*this);
    tracer_provider_ = std::move(other.tracer_provider_);
    meter_provider_ = std::move(other.meter_provider_);
    shutdown_limits_ = other.shutdown_limits_;
  }
  return *this;
}

TelemetryGuard::~TelemetryGuard() { shutdown_telemetry(*this); }

std::optional<TelemetryGuard> init_telemetry() { return init_telemetry(TelemetryEnvironment{}); }

std::optional<TelemetryGuard> init_telemetry(const TelemetryEnvironment& environment) {
  const telemetry::EnvLookup& env = environment.env;
  if (!profiling_requested(env)) return std::nullopt;

  std::shared_ptr<telemetry::TracerProvider> tracer_provider;
  std::shared_ptr<telemetry::MeterProvider> meter_provider;
  // Export is a second switch on top of profiling. Without it both pointers stay null, and the
  // tests below then add the JSON log layer alone.
  if (telemetry::otlp_export_requested(env)) {
    const telemetry::Resource resource = telemetry::build_resource(env);
    tracer_provider = telemetry::build_tracer_provider(env, resource);
    meter_provider = telemetry::build_meter_provider(env, resource);
  }

  std::vector<std::unique_ptr<telemetry::Layer>> layers;
  // Each layer carries its own target filter, so events of other targets reach neither the log nor
  // the bridges. A new layer needs the same wrapping.
  layers.push_back(telemetry::with_filter(std::make_unique<telemetry::JsonLogLayer>(environment.log_writer),
                                          telemetry::target_equals(kProfileTarget)));
  if (tracer_provider) {
    layers.push_back(telemetry::with_filter(telemetry::make_span_bridge_layer(tracer_provider),
                                            telemetry::target_equals(kProfileTarget)));
  }
  if (meter_provider) {
    layers.push_back(telemetry::with_filter(telemetry::make_metric_bridge_layer(meter_provider),
                                            telemetry::target_equals(kProfileTarget)));
  }
  // A subscriber installed earlier keeps its place; ours is then simply dropped.
  if (environment.install) {
    (void)environment.install(std::make_shared<telemetry::Subscriber>(std::move(layers)));
  }

  // The fields are filled before the providers move into the guard; after the move both pointers
  // would be null and both fields false.
  telemetry::FieldList fields;
  fields.push_back(telemetry::Field{"trace_export", tracer_provider != nullptr});
  fields.push_back(telemetry::Field{"metric_export", meter_provider != nullptr});
  // Emitted after the install step, so that a subscriber installed just above can already receive
  // it.
  telemetry::emit_event(telemetry::Level::info, kProfileTarget, std::string_view("Prax profiling enabled"),
                        std::move(fields));

  return TelemetryGuard(std::move(tracer_provider), std::move(meter_provider), environment.shutdown_limits);
}

void shutdown_telemetry(TelemetryGuard& guard) noexcept {
  // Taken out of the guard first, so that a second call finds nothing to shut down.
  const auto meter = std::move(guard.meter_provider_);
  const auto tracer = std::move(guard.tracer_provider_);
  // After an earlier shutdown, or once the guard has been moved from by assignment, both pointers
  // are null here.
  telemetry::shutdown_in_order(meter.get(), tracer.get(), guard.shutdown_limits_);
}

}  // namespace prax::grafana
