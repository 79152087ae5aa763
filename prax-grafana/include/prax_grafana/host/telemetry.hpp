#pragma once

#include <functional>
#include <memory>
#include <optional>

#include <telemetry/json_log_layer.hpp>
#include <telemetry/otlp_env.hpp>
#include <telemetry/otlp_export.hpp>
#include <telemetry/subscriber.hpp>

namespace platform::telemetry {
class TracerProvider;
class MeterProvider;
}  // namespace platform::telemetry

namespace prax::grafana {

// The exporters' providers, kept so that they can be flushed and stopped at the end.
// Releasing the guard (destroying it) runs shutdown_telemetry; hold it in one shared
// object so that this happens once, when the last holder lets go. Movable; a moved-from
// guard holds nothing and releases nothing.
class TelemetryGuard {
 public:
  TelemetryGuard(std::shared_ptr<platform::telemetry::TracerProvider> tracer_provider,
                 std::shared_ptr<platform::telemetry::MeterProvider> meter_provider,
                 platform::telemetry::ShutdownLimits shutdown_limits = {}) noexcept;
  TelemetryGuard(TelemetryGuard&& other) noexcept = default;
  TelemetryGuard& operator=(TelemetryGuard&& other) noexcept;
  TelemetryGuard(const TelemetryGuard&) = delete;
  TelemetryGuard& operator=(const TelemetryGuard&) = delete;
  ~TelemetryGuard();

  bool has_tracer_provider() const noexcept { return tracer_provider_ != nullptr; }
  bool has_meter_provider() const noexcept { return meter_provider_ != nullptr; }

 private:
  friend void shutdown_telemetry(TelemetryGuard& guard) noexcept;

  std::shared_ptr<platform::telemetry::TracerProvider> tracer_provider_;
  std::shared_ptr<platform::telemetry::MeterProvider> meter_provider_;
  platform::telemetry::ShutdownLimits shutdown_limits_;
};

// What init_telemetry reads and where it writes; the defaults are the process's own.
// Tests replace them to run without touching the environment, standard error or the
// process-wide subscriber (which can be installed only once).
struct TelemetryEnvironment {
  platform::telemetry::EnvLookup env = platform::telemetry::process_environment();
  platform::telemetry::LineWriter log_writer = platform::telemetry::write_line_to_stderr;
  // Installs the subscriber; false when one was already installed.
  std::function<bool(std::shared_ptr<platform::telemetry::Subscriber>)> install =
      platform::telemetry::set_global_default;
  // How long the release waits for each provider's final export, and for both together.
  platform::telemetry::ShutdownLimits shutdown_limits{};
};

// Sets up self-telemetry once at start-up when PRAX_PROFILE is exactly "1": the JSON log
// layer on standard error and, when an OTLP endpoint variable is present, the span and
// metric export; every layer sees only the target "prax_profile". Returns none when
// profiling is off. Never fails: an exporter that cannot be built is left out, and an
// already installed subscriber keeps its place.
std::optional<TelemetryGuard> init_telemetry();
std::optional<TelemetryGuard> init_telemetry(const TelemetryEnvironment& environment);

// Shuts the meter provider down (final export), then the tracer provider, each within its
// own bound and both within the release's (the guard's ShutdownLimits), ignoring their
// results, and releases both. A second call does nothing.
void shutdown_telemetry(TelemetryGuard& guard) noexcept;

}  // namespace prax::grafana
