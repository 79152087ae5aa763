/*
 * Builds the OTLP export pipelines from environment variables and shuts them down within a time
 * budget. For each signal, a configuration yields an HTTP exporter, which is wrapped in a
 * signal-specific exporter and then in a batch processor or periodic reader owned by a provider. A
 * null provider means that this signal is not exported, and the other signal can still work.
 */
#include "telemetry/otlp_export.hpp"

#include <algorithm>
#include <system_error>

#include "telemetry/meter_provider.hpp"
#include "telemetry/metric_exporter.hpp"
#include "telemetry/otlp_exporter_config.hpp"
#include "telemetry/span_exporter.hpp"
#include "telemetry/tracer_provider.hpp"

namespace platform::telemetry {

bool otlp_export_requested(const EnvLookup& env) {
  // Presence alone counts here, an empty value included.
  for (const char* name :
       {"OTEL_EXPORTER_OTLP_ENDPOINT", "OTEL_EXPORTER_OTLP_TRACES_ENDPOINT", "OTEL_EXPORTER_OTLP_METRICS_ENDPOINT"}) {
    if (env(name).has_value()) return true;
  }
  return false;
}

Resource build_resource(const EnvLookup& env) {
  Resource resource = default_resource(env);
  resource.set("service.name", kServiceName);
  return resource;
}

// Each step hands ownership of its result to the next, so a failure part way through frees what
// was already built. Missing configuration, a failed HTTP set-up and an exception all give the
// caller the same nullptr.
std::shared_ptr<TracerProvider> build_tracer_provider(const EnvLookup& env, const Resource& resource) {
  auto config = otlp_exporter_config(env, OtlpSignal::traces);
  if (!config) return nullptr;
  auto http = OtlpHttpExporter::create(std::move(*config));
  if (!http) return nullptr;
  try {
    auto exporter = std::make_unique<OtlpSpanExporter>(std::move(http), resource, kTracerName);
    auto processor =
        std::make_unique<BatchSpanProcessor>(std::move(exporter), BatchSpanProcessorSettings::from_env(env));
    return std::make_shared<TracerProvider>(resource, std::move(processor), Sampler::from_env(env));
  } catch (const std::exception&) {
    return nullptr;  // no thread or no memory: this signal goes without export
  }
}

std::shared_ptr<MeterProvider> build_meter_provider(const EnvLookup& env, const Resource& resource) {
  auto config = otlp_exporter_config(env, OtlpSignal::metrics);
  if (!config) return nullptr;
  auto http = OtlpHttpExporter::create(std::move(*config));
  if (!http) return nullptr;
  try {
    // The store is shared: the provider and the reader must hold the same object, or the reader
    // would collect from a store that receives no measurements. The reader is built first, while
    // the local pointer is still valid, and the provider then takes that pointer by move.
    auto store = std::make_shared<MetricStore>();
    auto exporter = std::make_unique<OtlpMetricExporter>(std::move(http), resource, kTracerName);
    auto reader =
        std::make_unique<PeriodicMetricReader>(store, std::move(exporter), PeriodicMetricReaderSettings::from_env(env));
    return std::make_shared<MeterProvider>(resource, std::move(store), std::move(reader));
  } catch (const std::exception&) {
    return nullptr;
  }
}

bool shutdown(MeterProvider& provider, std::chrono::milliseconds limit) { return provider.shutdown(limit); }

bool shutdown(TracerProvider& provider, std::chrono::milliseconds limit) { return provider.shutdown(limit); }

// The meter goes first and the tracer gets what remains of the common budget. With a release limit
// of 5 s and 3 s for each provider, a meter that uses its full 3 s leaves the tracer 2 s. A null
// provider is skipped and uses no time.
void shutdown_in_order(MeterProvider* meter, TracerProvider* tracer, const ShutdownLimits& limits) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point release_ends = Clock::now() + limits.release;
  const auto within_release = [&](std::chrono::milliseconds own) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(release_ends - Clock::now());
    // Once the budget is spent the remainder is negative, so it is raised to zero and the tracer
    // is still told to shut down.
    return std::max(std::chrono::milliseconds::zero(), std::min(left, own));
  };
  if (meter) (void)shutdown(*meter, within_release(limits.meter));
  if (tracer) (void)shutdown(*tracer, within_release(limits.tracer));
}

}  // namespace platform::telemetry
