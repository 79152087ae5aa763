// Cost on the emitting thread of the OTLP bridges (what a profiled query pays per span
// and per metrics event), and the cost of encoding one full batch of spans.

#include <benchmark/benchmark.h>

#include "opentelemetry/proto/collector/trace/v1/trace_service.pb.h"
#include "telemetry/event.hpp"
#include "telemetry/meter_provider.hpp"
#include "telemetry/metric_bridge.hpp"
#include "telemetry/otlp_export.hpp"
#include "telemetry/span.hpp"
#include "telemetry/span_bridge.hpp"
#include "telemetry/subscriber.hpp"
#include "telemetry/tracer_provider.hpp"

namespace {

using namespace platform::telemetry;

// Accepts every batch at once, so only the bridge and the queue are measured.
class NullSpanExporter final : public SpanExporter {
 public:
  ExportResult export_spans(std::vector<OtlpSpan>&, Clock::time_point) override { return ExportResult::success; }
  void abort_by(Clock::time_point) override {}
};

// The metric counterpart of the exporter above: it ignores the batch and reports success, so no
// encoding or network time enters the metric figure.
class NullMetricExporter final : public MetricExporter {
 public:
  ExportResult export_metrics(std::vector<OtlpMetric>&, Clock::time_point) override { return ExportResult::success; }
  void abort_by(Clock::time_point) override {}
};

// Each iteration opens a span, emits one event tied to it, records a late field and destroys the
// span, all inside the timed loop. Building the field lists and their strings is therefore part of
// the figure.
void BM_SpanBridgePhase(benchmark::State& state) {
  BatchSpanProcessorSettings settings;
  // 65536 spans, room for the loop to run ahead of the processor; the "dropped" counter below
  // tells whether that was enough.
  settings.max_queue_size = 1 << 16;
  auto provider = std::make_shared<TracerProvider>(
      Resource{}, std::make_unique<BatchSpanProcessor>(std::make_unique<NullSpanExporter>(), settings));
  std::vector<std::unique_ptr<Layer>> layers;
  layers.push_back(make_span_bridge_layer(provider));
  auto subscriber = std::make_shared<Subscriber>(std::move(layers));
  ScopedSubscriber scope(subscriber);
  for (auto _ : state) {
    // Local to the loop body, so its destructor runs at the end of every iteration, after the
    // outcome has been recorded.
    Span phase = Span::open("prax_phase", "prax_profile", Level::info, {{"phase", std::string("native_query")}});
    emit_event(Level::info, "prax_profile", "Prax query phase",
               {{"request_id", std::uint64_t{1}},
                {"phase", std::string("native_query")},
                {"event", std::string("end")},
                {"outcome", std::string("ok")}},
               &phase);
    phase.record("outcome", std::string("ok"));
  }
  // Read after the timed loop and before shutdown, while the provider is still in use. A non-zero
  // value means some iterations did not have their span queued.
  state.counters["dropped"] = static_cast<double>(provider->processor().dropped_spans());
  provider->shutdown(std::chrono::seconds(5));
}
BENCHMARK(BM_SpanBridgePhase);

void BM_MetricBridgeEvent(benchmark::State& state) {
  // The provider and its reader are given the same store, so what the bridge records is what the
  // reader collects.
  auto store = std::make_shared<MetricStore>();
  auto provider = std::make_shared<MeterProvider>(
      Resource{}, store,
      std::make_unique<PeriodicMetricReader>(store, std::make_unique<NullMetricExporter>(),
                                             PeriodicMetricReaderSettings{}));
  std::vector<std::unique_ptr<Layer>> layers;
  layers.push_back(make_metric_bridge_layer(provider));
  auto subscriber = std::make_shared<Subscriber>(std::move(layers));
  ScopedSubscriber scope(subscriber);
  for (auto _ : state) {
    // No message, only fields: two plain strings, then two histogram and three monotonic counter
    // values named by prefix. The zeros keep the event at its full set of five measurements.
    emit_event(Level::info, "prax_profile", std::nullopt,
               {{"phase", std::string("native_query")},
                {"outcome", std::string("ok")},
                {"histogram.prax.phase.duration_ms", 12.5},
                {"histogram.prax.phase.decode_ms", 0.0},
                {"monotonic_counter.prax.phase.operations", std::uint64_t{1}},
                {"monotonic_counter.prax.phase.items", std::uint64_t{0}},
                {"monotonic_counter.prax.phase.bytes", std::uint64_t{0}}});
  }
  provider->shutdown(std::chrono::seconds(5));
}
BENCHMARK(BM_MetricBridgeEvent);

void BM_EncodeSpanBatch(benchmark::State& state) {
  const int spans = static_cast<int>(state.range(0));
  opentelemetry::proto::collector::trace::v1::ExportTraceServiceRequest request;
  // All spans share one resource and one scope entry, so that wrapping is encoded once per batch.
  auto* scope_spans = request.add_resource_spans()->add_scope_spans();
  for (int i = 0; i < spans; ++i) {
    auto* span = scope_spans->add_spans();
    span->set_name("prax_phase");
    // Trace ids take 16 bytes and span ids 8, as OTLP requires; repeating them leaves the encoded
    // size unchanged.
    span->set_trace_id(std::string(16, '\x01'));
    span->set_span_id(std::string(8, '\x02'));
    *span->add_attributes() = to_key_value("phase", std::string("native_query"));
    *span->add_attributes() = to_key_value("outcome", std::string("ok"));
  }
  std::size_t bytes = 0;
  for (auto _ : state) {
    // A fresh string each time, so its allocation is timed too.
    std::string body = request.SerializeAsString();
    bytes = body.size();
    benchmark::DoNotOptimize(body);
  }
  // The request never changes, so the last size times the iterations is the total.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_EncodeSpanBatch)->Arg(512);

}  // namespace

BENCHMARK_MAIN();
