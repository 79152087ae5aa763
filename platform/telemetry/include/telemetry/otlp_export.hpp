#pragma once

// What init_telemetry needs from the OTLP/HTTP export layer: the resource, the two
// providers with their exporter threads, the two bridge layers and the ordered shutdown.
//
// Typical use (init_telemetry / shutdown_telemetry):
//
//   auto env = process_environment();
//   Resource resource = build_resource(env);
//   std::shared_ptr<TracerProvider> tracer;
//   std::shared_ptr<MeterProvider> meter;
//   if (otlp_export_requested(env)) {
//     tracer = build_tracer_provider(env, resource);   // null when building failed
//     meter = build_meter_provider(env, resource);     // null when building failed
//   }
//   if (tracer) layers.push_back(make_span_bridge_layer(tracer));
//   if (meter) layers.push_back(make_metric_bridge_layer(meter));
//   ...
//   // at release: meter first, then tracer, each within its own bound and both within one
//   shutdown_in_order(meter.get(), tracer.get(), ShutdownLimits{});
//
// Nothing here throws, and export failures (endpoint down, refused batches) never reach
// the callers: spans and measurements are handed to the providers without blocking, and
// the HTTP work happens on the providers' own threads.

#include <chrono>
#include <memory>

#include "telemetry/otlp_env.hpp"
#include "telemetry/resource.hpp"

namespace platform::telemetry {

class Layer;           // the tracing core's layer interface (telemetry/layer.hpp)
class TracerProvider;  // telemetry/tracer_provider.hpp
class MeterProvider;   // telemetry/meter_provider.hpp

// The service name this plugin reports; it beats every value the environment supplies.
inline constexpr const char* kServiceName = "prax-grafana";
// The tracer and meter (instrumentation scope) name of the bridges.
inline constexpr const char* kTracerName = "prax-grafana";
// How long releasing the telemetry may wait: each provider for its final export, and the
// release as a whole. The host gives a stopped plugin 2 seconds to exit before it kills it;
// the whole release, with an endpoint that never answers too, is over within 1.2 s and
// leaves the rest of the window to the rest of the exit on a busy machine. The meter, shut down
// first, has the smaller part, so that a silent metrics endpoint leaves the spans at least
// `release - meter` of their own.
struct ShutdownLimits {
  std::chrono::milliseconds meter{400};
  std::chrono::milliseconds tracer{1200};
  std::chrono::milliseconds release{1200};
};

// True when OTEL_EXPORTER_OTLP_ENDPOINT, OTEL_EXPORTER_OTLP_TRACES_ENDPOINT or
// OTEL_EXPORTER_OTLP_METRICS_ENDPOINT is present, even with an empty value. (Where the
// exporters then send is decided separately by the endpoint rules, where empty = unset.)
bool otlp_export_requested(const EnvLookup& env);

// The SDK default resource (telemetry.sdk.*, OTEL_RESOURCE_ATTRIBUTES, OTEL_SERVICE_NAME)
// with "service.name" = "prax-grafana" applied last.
Resource build_resource(const EnvLookup& env);

// A tracer provider: OTLP/HTTP span exporter (endpoint, headers, timeout, compression from
// the OTEL_EXPORTER_OTLP_[TRACES_]* variables) behind a batch span processor running on
// its own thread (OTEL_BSP_* variables), sampling by OTEL_TRACES_SAMPLER[_ARG] (default
// parentbased_always_on). Null when the exporter cannot be built (for
// example an endpoint that is not an http/https URL, or no HTTP client handle).
std::shared_ptr<TracerProvider> build_tracer_provider(const EnvLookup& env, const Resource& resource);

// A meter provider: OTLP/HTTP metric exporter with cumulative temporality
// (OTEL_EXPORTER_OTLP_[METRICS_]* variables) and a periodic reader on its own thread
// (OTEL_METRIC_EXPORT_INTERVAL / _TIMEOUT). Null when the exporter cannot be built.
std::shared_ptr<MeterProvider> build_meter_provider(const EnvLookup& env, const Resource& resource);

// The span bridge: every span the layer sees becomes an OTLP span of the tracer
// "prax-grafana" (fields as attributes, parent links, events as span events).
std::unique_ptr<Layer> make_span_bridge_layer(std::shared_ptr<TracerProvider> provider);

// The metric bridge: every event field named "monotonic_counter.X", "counter.X",
// "histogram.X" or "gauge.X" becomes a measurement of instrument X; the event's other
// fields become the data point's attributes.
std::unique_ptr<Layer> make_metric_bridge_layer(std::shared_ptr<MeterProvider> provider);

// Final collection and export of every metric, then stops the reader thread. Returns
// within about `limit` even when the endpoint never answers (every export attempt is
// bounded by what is left of it). True when the final export succeeded. Idempotent.
bool shutdown(MeterProvider& provider, std::chrono::milliseconds limit);

// Exports every queued span, then stops the processor thread, within about `limit`
// (the exporter's own 10 s timeout is capped by what is left). True when everything
// queued was exported. Idempotent.
bool shutdown(TracerProvider& provider, std::chrono::milliseconds limit);

// Shuts the meter provider down within `limits.meter`, then the tracer provider within
// `limits.tracer`, and both together within `limits.release`: the tracer gets the smaller of
// its own bound and what the meter left of the release. Null providers are skipped and the
// results ignored.
void shutdown_in_order(MeterProvider* meter, TracerProvider* tracer, const ShutdownLimits& limits);

}  // namespace platform::telemetry
