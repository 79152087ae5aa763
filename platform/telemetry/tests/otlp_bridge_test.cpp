// The span and metric bridges end to end: tracing spans and events through a
// subscriber, out of the providers' threads over OTLP/HTTP into a loopback receiver.

#include <map>

#include <gtest/gtest.h>

#include "otlp_test_env.hpp"
#include "telemetry/event.hpp"
#include "telemetry/meter_provider.hpp"
#include "telemetry/metric_bridge.hpp"
#include "telemetry/otlp_export.hpp"
#include "telemetry/span.hpp"
#include "telemetry/span_bridge.hpp"
#include "telemetry/subscriber.hpp"
#include "telemetry/tracer_provider.hpp"
#include "testing_telemetry/otlp_receiver.hpp"

namespace platform::telemetry {
namespace {

using namespace std::chrono_literals;
namespace common = opentelemetry::proto::common::v1;
namespace trace = opentelemetry::proto::trace::v1;
namespace metrics = opentelemetry::proto::metrics::v1;

// Copies the repeated pairs into a map for lookup by key; if a key occurs twice, the later value
// wins. Reading a missing key with operator[] adds an empty value, so tests that check the size do
// so first.
std::map<std::string, common::AnyValue> attributes_of(const google::protobuf::RepeatedPtrField<common::KeyValue>& kvs) {
  std::map<std::string, common::AnyValue> out;
  for (const auto& kv : kvs) out[kv.key()] = kv.value();
  return out;
}

// One profiled request as the profiling code emits it: a prax_query scope with one
// prax_phase child, its start/end events, the outcome recorded at the end, and the
// metrics event.
void emit_profiled_request(std::uint64_t request_id, const std::string& outcome, double duration_ms) {
  // Opened without a parent, so each call starts a trace of its own.
  Span query = Span::open("prax_query", "prax_profile", Level::info, {{"request_id", request_id}});
  {
    // The inner block closes this span before query. The spans are exported in the order they
    // close, which the tests below rely on when they index them.
    Span phase =
        Span::open("prax_phase", "prax_profile", Level::info, {{"phase", std::string("native_query")}}, &query);
    emit_event(Level::info, "prax_profile", "Prax query phase",
               {{"request_id", request_id},
                {"phase", std::string("native_query")},
                {"event", std::string("start")},
                {"outcome", std::string("pending")}},
               &phase);
    emit_event(Level::info, "prax_profile", "Prax query phase",
               {{"request_id", request_id},
                {"phase", std::string("native_query")},
                {"event", std::string("end")},
                {"outcome", outcome}},
               &phase);
    // Recorded after opening, so the bridge has to add it to a span that already exists.
    phase.record("outcome", outcome);
    // The prefixes "histogram." and "monotonic_counter." turn fields into measurements, while
    // phase and outcome become their attributes. The parent is query, so the phase span carries
    // just the start and end events, and the spans test can count two.
    emit_event(Level::info, "prax_profile", std::nullopt,
               {{"phase", std::string("native_query")},
                {"outcome", outcome},
                {"histogram.prax.phase.duration_ms", duration_ms},
                {"histogram.prax.phase.decode_ms", 0.0},
                {"monotonic_counter.prax.phase.operations", std::uint64_t{1}},
                {"monotonic_counter.prax.phase.items", std::uint64_t{0}},
                {"monotonic_counter.prax.phase.bytes", std::uint64_t{0}}},
               &query);
  }
}

// Builds both providers against a loopback receiver and puts a span layer and a metric layer into
// one subscriber. Tests emit inside a ScopedSubscriber, then call shutdown_in_order, and only then
// read the requests, since the data is sent at shutdown.
class OtlpBridgeTest : public ::testing::Test {
 protected:
  // The endpoint is given with a trailing slash although the tests expect plain paths such as
  // /v1/traces, so joining must not double the slash.
  void SetUp() override {
    // Long delays: only shutdown flushes, so every assertion sees one final export.
    env_ = testing::env_of({{"OTEL_EXPORTER_OTLP_ENDPOINT", receiver_.base_url() + "/"},
                            {"OTEL_SERVICE_NAME", "foo"},
                            {"OTEL_BSP_SCHEDULE_DELAY", "60000"},
                            {"OTEL_METRIC_EXPORT_INTERVAL", "60000"}});
    Resource resource = build_resource(env_);
    tracer_ = build_tracer_provider(env_, resource);
    meter_ = build_meter_provider(env_, resource);
    // A fatal failure in SetUp makes GoogleTest skip the test body, so the tests can use both
    // providers without checking them again.
    ASSERT_TRUE(tracer_);
    ASSERT_TRUE(meter_);
    std::vector<std::unique_ptr<Layer>> layers;
    layers.push_back(make_span_bridge_layer(tracer_));
    layers.push_back(make_metric_bridge_layer(meter_));
    subscriber_ = std::make_shared<Subscriber>(std::move(layers));
  }

  // Metrics go first and traces second; the metrics test checks this order in the receiver.
  void shutdown_in_order() {
    EXPECT_TRUE(shutdown(*meter_, 5s));
    EXPECT_TRUE(shutdown(*tracer_, 5s));
  }

  std::vector<testing::ReceivedRequest> requests_to(const std::string& path) {
    std::vector<testing::ReceivedRequest> out;
    for (auto& r : receiver_.requests()) {
      if (r.path == path) out.push_back(r);
    }
    return out;
  }

  // Declared first and so destroyed last, which keeps the endpoint up until the fixture's
  // references to the providers are gone.
  testing::OtlpReceiver receiver_;
  EnvLookup env_;
  std::shared_ptr<TracerProvider> tracer_;
  std::shared_ptr<MeterProvider> meter_;
  std::shared_ptr<Subscriber> subscriber_;
};

TEST_F(OtlpBridgeTest, SpansArriveWithNamesAttributesParentsAndOneTraceId) {
  {
    ScopedSubscriber scope(subscriber_);
    emit_profiled_request(7, "ok", 12.5);
  }
  shutdown_in_order();

  auto traces = requests_to("/v1/traces");
  // Both spans fit in one batch and the 60 s delay is not reached, so shutdown sends them in a
  // single request.
  ASSERT_EQ(traces.size(), 1u);
  ASSERT_TRUE(traces[0].decoded);
  ASSERT_EQ(traces[0].traces.resource_spans_size(), 1);
  const auto& rs = traces[0].traces.resource_spans(0);
  auto resource = attributes_of(rs.resource().attributes());
  EXPECT_EQ(resource["service.name"].string_value(), "prax-grafana");
  EXPECT_EQ(resource["telemetry.sdk.name"].string_value(), "prax-telemetry");
  ASSERT_EQ(rs.scope_spans_size(), 1);
  EXPECT_EQ(rs.scope_spans(0).scope().name(), "prax-grafana");

  const auto& spans = rs.scope_spans(0).spans();
  ASSERT_EQ(spans.size(), 2);
  // A child closes before its parent, so the phase comes first.
  const trace::Span& phase = spans[0];
  const trace::Span& query = spans[1];
  EXPECT_EQ(phase.name(), "prax_phase");
  EXPECT_EQ(query.name(), "prax_query");
  // OTLP over protobuf carries ids as raw bytes, 16 for a trace and 8 for a span, not as hex text.
  EXPECT_EQ(query.trace_id().size(), 16u);
  EXPECT_EQ(query.span_id().size(), 8u);
  // An all-zero trace id counts as invalid in OpenTelemetry.
  EXPECT_NE(query.trace_id(), std::string(16, '\0'));
  // An empty parent id marks the root span of a trace.
  EXPECT_TRUE(query.parent_span_id().empty());
  // The child takes over the trace id of its parent but has a span id of its own.
  EXPECT_EQ(phase.trace_id(), query.trace_id());
  EXPECT_EQ(phase.parent_span_id(), query.span_id());
  EXPECT_NE(phase.span_id(), query.span_id());
  EXPECT_EQ(phase.kind(), trace::Span::SPAN_KIND_INTERNAL);
  EXPECT_GE(query.end_time_unix_nano(), query.start_time_unix_nano());
  EXPECT_GE(phase.start_time_unix_nano(), query.start_time_unix_nano());

  // The field was emitted as an unsigned 64-bit number; OTLP has only a signed integer value, so
  // it is read back as int_value.
  EXPECT_EQ(attributes_of(query.attributes())["request_id"].int_value(), 7);
  auto phase_attributes = attributes_of(phase.attributes());
  EXPECT_EQ(phase_attributes["phase"].string_value(), "native_query");
  EXPECT_EQ(phase_attributes["outcome"].string_value(), "ok");

  // The start and end events are attached to the span in the order they were emitted.
  ASSERT_EQ(phase.events_size(), 2);
  EXPECT_EQ(phase.events(0).name(), "Prax query phase");
  EXPECT_EQ(attributes_of(phase.events(0).attributes())["event"].string_value(), "start");
  EXPECT_EQ(attributes_of(phase.events(1).attributes())["outcome"].string_value(), "ok");
  EXPECT_GT(phase.events(0).time_unix_nano(), 0u);
}

TEST_F(OtlpBridgeTest, SeparateRequestsGetSeparateTraces) {
  {
    ScopedSubscriber scope(subscriber_);
    emit_profiled_request(1, "ok", 1);
    emit_profiled_request(2, "ok", 1);
  }
  shutdown_in_order();
  auto traces = requests_to("/v1/traces");
  ASSERT_EQ(traces.size(), 1u);
  const auto& spans = traces[0].traces.resource_spans(0).scope_spans(0).spans();
  ASSERT_EQ(spans.size(), 4);
  // Each request closes its phase and then its query, so spans 0 and 1 belong to the first request
  // and spans 2 and 3 to the second.
  EXPECT_EQ(spans[0].trace_id(), spans[1].trace_id());
  EXPECT_EQ(spans[2].trace_id(), spans[3].trace_id());
  EXPECT_NE(spans[0].trace_id(), spans[2].trace_id());
}

TEST_F(OtlpBridgeTest, MetricEventsBecomeCumulativeInstrumentsWithTheOtherFieldsAsAttributes) {
  {
    ScopedSubscriber scope(subscriber_);
    emit_profiled_request(1, "ok", 3.0);
    emit_profiled_request(2, "ok", 30.0);
    emit_profiled_request(3, "error", 60000.0);
  }
  shutdown_in_order();

  auto received = receiver_.requests();
  // One request from each provider: the three profiled requests are summed up in a single metrics
  // export.
  ASSERT_EQ(received.size(), 2u);
  EXPECT_EQ(received[0].path, "/v1/metrics");  // the meter provider is shut down first
  EXPECT_EQ(received[1].path, "/v1/traces");
  ASSERT_TRUE(received[0].decoded);
  const auto& rm = received[0].metrics.resource_metrics(0);
  EXPECT_EQ(attributes_of(rm.resource().attributes())["service.name"].string_value(), "prax-grafana");
  EXPECT_EQ(rm.scope_metrics(0).scope().name(), "prax-grafana");

  // Indexed by name so that the test does not depend on the order of metrics in the export.
  std::map<std::string, metrics::Metric> by_name;
  for (const auto& m : rm.scope_metrics(0).metrics()) by_name[m.name()] = m;
  for (const char* name : {"prax.phase.duration_ms", "prax.phase.decode_ms", "prax.phase.operations",
                           "prax.phase.items", "prax.phase.bytes"}) {
    EXPECT_TRUE(by_name.contains(name)) << name;
  }

  const auto& operations = by_name["prax.phase.operations"];
  // If the name were missing, operator[] above would have added an empty metric, and this check
  // would stop the test.
  ASSERT_TRUE(operations.has_sum());
  EXPECT_TRUE(operations.sum().is_monotonic());
  EXPECT_EQ(operations.sum().aggregation_temporality(), metrics::AGGREGATION_TEMPORALITY_CUMULATIVE);
  std::map<std::string, std::int64_t> ops_by_outcome;
  for (const auto& p : operations.sum().data_points()) {
    auto attributes = attributes_of(p.attributes());
    // Checked before the lookups below, which could add entries. It also shows that the metric
    // fields themselves do not leak into the attributes.
    EXPECT_EQ(attributes.size(), 2u);  // exactly phase and outcome
    EXPECT_EQ(attributes["phase"].string_value(), "native_query");
    ops_by_outcome[attributes["outcome"].string_value()] = p.as_int();
  }
  // Requests 1 and 2 share the outcome "ok" and so one series with total 2; request 3 forms the
  // "error" series.
  EXPECT_EQ(ops_by_outcome, (std::map<std::string, std::int64_t>{{"error", 1}, {"ok", 2}}));

  const auto& duration = by_name["prax.phase.duration_ms"];
  ASSERT_TRUE(duration.has_histogram());
  EXPECT_EQ(duration.histogram().aggregation_temporality(), metrics::AGGREGATION_TEMPORALITY_CUMULATIVE);
  for (const auto& p : duration.histogram().data_points()) {
    std::uint64_t total = 0;
    for (auto c : p.bucket_counts()) total += c;
    // Every measurement falls into exactly one bucket, so the bucket counts must add up to the
    // count of the point.
    EXPECT_EQ(total, p.count());
    if (attributes_of(p.attributes())["outcome"].string_value() == "error") {
      EXPECT_EQ(p.bucket_counts(15), 1u);  // a 60-second timeout lands in the last bucket
    } else {
      EXPECT_EQ(p.count(), 2u);
      // The two "ok" requests took 3 ms and 30 ms, which gives a sum of 33.
      EXPECT_DOUBLE_EQ(p.sum(), 33.0);
    }
  }
}

// The sampler turns root spans off, and with a parent-based sampler children follow their parent.
// Neither the query nor the phase is exported, so the receiver gets no request and shutdown still
// succeeds because nothing was left to send.
TEST(OtlpSpanBridgeTest, SampledOutSpansAndTheirChildrenAreNotExported) {
  testing::OtlpReceiver receiver;
  auto env = testing::env_of(
      {{"OTEL_EXPORTER_OTLP_ENDPOINT", receiver.base_url()}, {"OTEL_TRACES_SAMPLER", "parentbased_always_off"}});
  auto tracer = build_tracer_provider(env, build_resource(env));
  ASSERT_TRUE(tracer);
  std::vector<std::unique_ptr<Layer>> layers;
  layers.push_back(make_span_bridge_layer(tracer));
  auto subscriber = std::make_shared<Subscriber>(std::move(layers));
  {
    ScopedSubscriber scope(subscriber);
    emit_profiled_request(1, "ok", 1.0);
  }
  EXPECT_TRUE(shutdown(*tracer, 2s));
  EXPECT_TRUE(receiver.requests().empty());
  EXPECT_EQ(tracer->processor().exported_spans(), 0u);
}

TEST(OtlpPeriodicMetricReaderTest, ExportsRunningTotalsEveryIntervalAndNothingWhenEmpty) {
  testing::OtlpReceiver receiver;
  auto env = testing::env_of({{"OTEL_EXPORTER_OTLP_METRICS_ENDPOINT", receiver.base_url() + "/v1/metrics"},
                              {"OTEL_METRIC_EXPORT_INTERVAL", "30"}});
  auto meter = build_meter_provider(env, build_resource(env));
  ASSERT_TRUE(meter);
  // Longer than three intervals of 30 ms, so the reader has had several chances to send an empty
  // export.
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(receiver.requests().empty());  // no data points: no POST

  meter->record(InstrumentKind::counter, "c", std::int64_t{2}, {});
  // Waits for an export that holds only the 2. Recording the 3 earlier could fold both into the
  // first request, and the check for 2 below would fail.
  ASSERT_TRUE(receiver.wait_for_requests(1, 5s));
  meter->record(InstrumentKind::counter, "c", std::int64_t{3}, {});
  const auto before = receiver.requests().size();
  // One export may already have been collected when the 3 was recorded, so a single further
  // request could still show the old total. The second one is collected after it.
  ASSERT_TRUE(receiver.wait_for_requests(before + 2, 5s));
  EXPECT_TRUE(shutdown(*meter, 2s));

  auto requests = receiver.requests();
  const auto& first = requests.front().metrics.resource_metrics(0).scope_metrics(0).metrics(0).sum().data_points(0);
  const auto& last = requests.back().metrics.resource_metrics(0).scope_metrics(0).metrics(0).sum().data_points(0);
  EXPECT_EQ(first.as_int(), 2);
  // 2 + 3 = 5: the last export carries the running total, not the last step.
  EXPECT_EQ(last.as_int(), 5);
  // Cumulative points keep the start of the series while their end time moves on.
  EXPECT_EQ(first.start_time_unix_nano(), last.start_time_unix_nano());
  EXPECT_GT(last.time_unix_nano(), first.time_unix_nano());
}

TEST(OtlpPeriodicMetricReaderTest, ShutdownIsBoundedAgainstASilentEndpoint) {
  testing::OtlpReceiver silent(testing::OtlpReceiver::Mode::never_answer);
  auto env = testing::env_of({{"OTEL_EXPORTER_OTLP_ENDPOINT", silent.base_url()}});
  auto meter = build_meter_provider(env, build_resource(env));
  ASSERT_TRUE(meter);
  meter->record(InstrumentKind::histogram, "h", 1.0, {});
  const auto start = std::chrono::steady_clock::now();
  // With the endpoint silent, the final export cannot finish within 400 ms, so shutdown reports
  // failure. The check below leaves room for a slow machine.
  EXPECT_FALSE(shutdown(*meter, 400ms));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
}

// A collector that takes both exports and never answers: the meter's own bound ends its
// wait, and the tracer's wait ends with the whole release, long before its own bound (or
// the exporter's 10-second timeout) would. Both exports are still tried, metrics first.
TEST(OtlpShutdownInOrderTest, BothProvidersAreTriedInOrderWithinTheWholeReleasesBound) {
  testing::OtlpReceiver silent(testing::OtlpReceiver::Mode::hold);
  auto env = testing::env_of({{"OTEL_EXPORTER_OTLP_ENDPOINT", silent.base_url()},
                              {"OTEL_BSP_SCHEDULE_DELAY", "600000"},
                              {"OTEL_METRIC_EXPORT_INTERVAL", "600000"}});
  const Resource resource = build_resource(env);
  auto tracer = build_tracer_provider(env, resource);
  auto meter = build_meter_provider(env, resource);
  ASSERT_TRUE(tracer);
  ASSERT_TRUE(meter);
  std::vector<std::unique_ptr<Layer>> layers;
  layers.push_back(make_span_bridge_layer(tracer));
  layers.push_back(make_metric_bridge_layer(meter));
  {
    // The override slot holds the only lasting reference to this subscriber, so it goes away with
    // its layers when the scope ends. The providers live on through the local pointers, ready for
    // the shutdown below.
    ScopedSubscriber scope(std::make_shared<Subscriber>(std::move(layers)));
    emit_profiled_request(1, "ok", 1.0);
  }

  const auto started = std::chrono::steady_clock::now();
  // The meter may use 200 ms of the 500 ms release, which leaves the tracer about 300 ms however
  // large its own limit of 30 s is. The pointers are borrowed, so tracer and meter must outlive
  // the call.
  shutdown_in_order(meter.get(), tracer.get(), ShutdownLimits{.meter = 200ms, .tracer = 30s, .release = 500ms});
  const auto took = std::chrono::steady_clock::now() - started;
  // Shutdown can give up before the receiver has taken note of the second request, so the test
  // waits for both before it reads them.
  ASSERT_TRUE(silent.wait_for_requests(2, 10s));
  const auto requests = silent.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].path, "/v1/metrics");
  EXPECT_EQ(requests[1].path, "/v1/traces");
  // Well above the 500 ms release bound to allow for a busy machine, yet far below the 10 s and 30
  // s that an unbounded wait would take.
  EXPECT_LT(took, 5s) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
}

// The bad address is set for traces alone, so a missing tracer provider must not take the metrics
// down with it.
TEST(OtlpBuildTest, AnEndpointThatIsNotHttpLeavesTheProviderAbsent) {
  auto env = testing::env_of({{"OTEL_EXPORTER_OTLP_TRACES_ENDPOINT", "grpc://x:4317"}});
  EXPECT_EQ(build_tracer_provider(env, build_resource(env)), nullptr);
  EXPECT_NE(build_meter_provider(env, build_resource(env)), nullptr);  // metrics use the default
  // A null provider gives a null layer. Subscriber calls its layers without a null check, so
  // callers have to leave such a layer out of the list.
  EXPECT_EQ(make_span_bridge_layer(nullptr), nullptr);
}

// The kind comes from a prefix that must stand at the very start of the field name, and the rest,
// dots included, is the instrument name. So "monotonic_counter.a.b" gives the counter "a.b". A
// plain name, a prefix with nothing after it, and "my_counter.x", where the prefix does not come
// first, are ordinary fields.
TEST(OtlpMetricBridgeTest, FieldNamesSelectTheInstrument) {
  EXPECT_EQ(metric_field("monotonic_counter.a.b")->kind, InstrumentKind::counter);
  EXPECT_EQ(metric_field("monotonic_counter.a.b")->instrument, "a.b");
  EXPECT_EQ(metric_field("counter.x")->kind, InstrumentKind::up_down_counter);
  EXPECT_EQ(metric_field("histogram.x")->kind, InstrumentKind::histogram);
  EXPECT_EQ(metric_field("gauge.x")->kind, InstrumentKind::gauge);
  EXPECT_FALSE(metric_field("phase"));
  EXPECT_FALSE(metric_field("counter."));
  EXPECT_FALSE(metric_field("my_counter.x"));
}

}  // namespace
}  // namespace platform::telemetry
