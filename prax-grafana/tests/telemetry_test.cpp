#include "prax_grafana/host/telemetry.hpp"

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <stdlib.h>

#include "otlp_requests.hpp"
#include "testing_telemetry/otlp_receiver.hpp"
#include <telemetry/event.hpp>
#include <telemetry/span.hpp>
#include <testing_telemetry/test_subscriber.hpp>

namespace prax::grafana {
namespace {

namespace telemetry = platform::telemetry;
using namespace std::chrono_literals;
using telemetry::testing::OtlpReceiver;

// One profiling event with a histogram and a counter, and one finished span: what the
// bridges turn into a metric export and a span export.
void record_a_measurement_and_a_span() {
  telemetry::FieldList metrics = {{"phase", std::string("native_query")},
                                  {"histogram.prax.phase.duration_ms", 1.0},
                                  {"monotonic_counter.prax.phase.operations", std::uint64_t{1}}};
  telemetry::emit_event(telemetry::Level::info, "prax_profile", std::nullopt, std::move(metrics));
  { telemetry::Span span = telemetry::Span::open("prax_phase", "prax_profile", telemetry::Level::info); }
}

std::vector<std::string> paths(const OtlpReceiver& receiver) { return test::paths(receiver.requests()); }

std::size_t span_count(const OtlpReceiver& receiver) { return test::span_names(receiver.requests()).size(); }

// Periodic exports far out of reach: whatever a receiver gets was sent by the release.
constexpr const char* kNoPeriodicExport = "600000";

// init_telemetry against a made-up environment, a captured log and a scoped (instead of
// process-wide) installation, so every test starts from nothing.
class TelemetryTest : public ::testing::Test {
 protected:
  TelemetryEnvironment environment(std::map<std::string, std::string> variables) {
    TelemetryEnvironment env;
    env.env = [variables = std::move(variables)](std::string_view name) -> std::optional<std::string> {
      auto it = variables.find(std::string(name));
      if (it == variables.end()) return std::nullopt;
      return it->second;
    };
    env.log_writer = [this](std::string_view line) {
      std::lock_guard lock(mutex_);
      lines_.emplace_back(line);
    };
    env.install = [this](std::shared_ptr<telemetry::Subscriber> subscriber) {
      ++installs_;
      if (refuse_install_) return false;
      installed_.emplace(std::move(subscriber));
      return true;
    };
    return env;
  }

  std::vector<nlohmann::json> log() {
    std::lock_guard lock(mutex_);
    std::vector<nlohmann::json> out;
    for (const auto& line : lines_) out.push_back(nlohmann::json::parse(line));
    return out;
  }

  std::mutex mutex_;
  std::vector<std::string> lines_;
  int installs_ = 0;
  bool refuse_install_ = false;
  std::optional<telemetry::ScopedSubscriber> installed_;
};

TEST_F(TelemetryTest, AnythingButExactlyOneLeavesProfilingOff) {
  const std::optional<std::string> values[] = {std::nullopt, "", "true", "01", " 1", "1 ", "1\n", "0"};
  for (const auto& value : values) {
    std::map<std::string, std::string> variables = {{"OTEL_EXPORTER_OTLP_ENDPOINT", ""}};
    if (value) variables["PRAX_PROFILE"] = *value;
    EXPECT_FALSE(init_telemetry(environment(variables)).has_value()) << (value ? *value : "(unset)");
  }
  EXPECT_EQ(installs_, 0);
  EXPECT_TRUE(log().empty());
}

TEST_F(TelemetryTest, ProcessEnvironmentWithoutTheSwitchGivesNone) {
  ::unsetenv("PRAX_PROFILE");
  EXPECT_FALSE(init_telemetry().has_value());
}

TEST_F(TelemetryTest, OnWithoutEndpointLogsTheStartUpEventOnly) {
  auto guard = init_telemetry(environment({{"PRAX_PROFILE", "1"}}));
  ASSERT_TRUE(guard.has_value());
  EXPECT_FALSE(guard->has_tracer_provider());
  EXPECT_FALSE(guard->has_meter_provider());
  EXPECT_EQ(installs_, 1);

  const auto lines = log();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["@level"], "info");
  EXPECT_EQ(lines[0]["@message"], "Prax profiling enabled");
  EXPECT_EQ(lines[0]["target"], "prax_profile");
  EXPECT_EQ(lines[0]["trace_export"], false);
  EXPECT_EQ(lines[0]["metric_export"], false);
  EXPECT_TRUE(lines[0].contains("@timestamp"));
}

TEST_F(TelemetryTest, OnlyTheProfileTargetIsLogged) {
  auto guard = init_telemetry(environment({{"PRAX_PROFILE", "1"}}));
  ASSERT_TRUE(guard.has_value());
  telemetry::Span span =
      telemetry::Span::open("prax_query", "prax_profile", telemetry::Level::info, {{"request_id", std::uint64_t{2}}});
  telemetry::emit_event(telemetry::Level::error, "grpc_server", std::string_view("Serving plugin"), {});
  telemetry::emit_event(telemetry::Level::info, "prax_profile", std::string_view("Prax query phase"),
                        {{"phase_id", std::uint64_t{1}}}, &span);
  const auto lines = log();
  ASSERT_EQ(lines.size(), 2u);  // start-up event + the profile event
  EXPECT_EQ(lines[1]["@message"], "Prax query phase");
  EXPECT_EQ(lines[1]["phase_id"], 1);
  EXPECT_EQ(lines[1]["span"]["name"], "prax_query");
  EXPECT_EQ(lines[1]["span"]["request_id"], 2);
}

TEST_F(TelemetryTest, AnyEndpointVariableTurnsBothExportsOn) {
  struct Case {
    const char* variable;
    const char* path;  // appended to the receiver's address in the variable
    std::vector<std::string> received;
  };
  // A signal-specific endpoint is used as it is; the other signal then goes to the default
  // local endpoint, and only the named one reaches this receiver.
  const Case cases[] = {
      {"OTEL_EXPORTER_OTLP_ENDPOINT", "", {"/v1/metrics", "/v1/traces"}},
      {"OTEL_EXPORTER_OTLP_TRACES_ENDPOINT", "/v1/traces", {"/v1/traces"}},
      {"OTEL_EXPORTER_OTLP_METRICS_ENDPOINT", "/v1/metrics", {"/v1/metrics"}},
  };
  for (const Case& c : cases) {
    lines_.clear();
    installed_.reset();
    OtlpReceiver receiver;
    {
      auto guard = init_telemetry(environment({{"PRAX_PROFILE", "1"},
                                               {c.variable, receiver.base_url() + c.path},
                                               {"OTEL_BSP_SCHEDULE_DELAY", kNoPeriodicExport},
                                               {"OTEL_METRIC_EXPORT_INTERVAL", kNoPeriodicExport}}));
      ASSERT_TRUE(guard.has_value());
      EXPECT_TRUE(guard->has_tracer_provider()) << c.variable;
      EXPECT_TRUE(guard->has_meter_provider()) << c.variable;
      const auto lines = log();
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_EQ(lines[0]["trace_export"], true);
      EXPECT_EQ(lines[0]["metric_export"], true);
      record_a_measurement_and_a_span();
    }  // release: both providers flush
    EXPECT_EQ(paths(receiver), c.received) << c.variable;
    for (const auto& request : receiver.requests()) EXPECT_TRUE(request.decoded) << request.path;
  }
}

TEST_F(TelemetryTest, EmptyEndpointStillCountsAsPresent) {
  auto guard = init_telemetry(environment({{"PRAX_PROFILE", "1"},
                                           {"OTEL_EXPORTER_OTLP_METRICS_ENDPOINT", ""},
                                           {"OTEL_EXPORTER_OTLP_ENDPOINT", "http://127.0.0.1:9"}}));
  ASSERT_TRUE(guard.has_value());
  EXPECT_TRUE(guard->has_meter_provider());
  EXPECT_TRUE(guard->has_tracer_provider());
}

TEST_F(TelemetryTest, AnInstalledSubscriberKeepsItsPlace) {
  telemetry::TestSubscriber existing;  // stands for the subscriber installed earlier
  refuse_install_ = true;
  auto guard = init_telemetry(environment({{"PRAX_PROFILE", "1"}}));
  ASSERT_TRUE(guard.has_value());  // no failure reaches the caller
  EXPECT_EQ(installs_, 1);
  EXPECT_TRUE(log().empty());  // our log layer was discarded
  const auto events = existing.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].message, "Prax profiling enabled");
}

TEST_F(TelemetryTest, ReleaseRunsOnceAndMovedFromGuardsHoldNothing) {
  OtlpReceiver receiver;
  auto guard = init_telemetry(environment({{"PRAX_PROFILE", "1"},
                                           {"OTEL_EXPORTER_OTLP_ENDPOINT", receiver.base_url()},
                                           {"OTEL_BSP_SCHEDULE_DELAY", kNoPeriodicExport},
                                           {"OTEL_METRIC_EXPORT_INTERVAL", kNoPeriodicExport}}));
  ASSERT_TRUE(guard.has_value());
  auto shared = std::make_shared<TelemetryGuard>(std::move(*guard));
  EXPECT_FALSE(guard->has_meter_provider());
  EXPECT_TRUE(shared->has_meter_provider());
  guard.reset();  // the moved-from guard releases nothing
  EXPECT_TRUE(receiver.requests().empty());
  EXPECT_TRUE(shared->has_tracer_provider());

  record_a_measurement_and_a_span();
  shutdown_telemetry(*shared);
  EXPECT_FALSE(shared->has_tracer_provider());
  EXPECT_FALSE(shared->has_meter_provider());
  // The meter's final export, then the span flush, each exactly once.
  EXPECT_EQ(paths(receiver), (std::vector<std::string>{"/v1/metrics", "/v1/traces"}));
  EXPECT_EQ(span_count(receiver), 1u);
  shutdown_telemetry(*shared);  // a second call is a no-op
  shared.reset();               // and so is the release after it
  EXPECT_EQ(receiver.requests().size(), 2u);
}

// One endpoint never answers: its provider's bound ends the wait, and the other provider
// still delivers. The silent side's bound is short; the other's is long enough that only a
// broken bound (a shared budget the silent side used up) could cost the answering side.
TEST_F(TelemetryTest, ASilentEndpointCostsOnlyItsOwnProvidersBound) {
  for (const bool metrics_silent : {true, false}) {
    SCOPED_TRACE(metrics_silent ? "silent metrics endpoint" : "silent trace endpoint");
    using Mode = OtlpReceiver::Mode;
    OtlpReceiver metrics(metrics_silent ? Mode::never_answer : Mode::answer);
    OtlpReceiver traces(metrics_silent ? Mode::answer : Mode::never_answer);
    auto env = environment({{"PRAX_PROFILE", "1"},
                            {"OTEL_EXPORTER_OTLP_METRICS_ENDPOINT", metrics.base_url() + "/v1/metrics"},
                            {"OTEL_EXPORTER_OTLP_TRACES_ENDPOINT", traces.base_url() + "/v1/traces"},
                            {"OTEL_BSP_SCHEDULE_DELAY", kNoPeriodicExport},
                            {"OTEL_METRIC_EXPORT_INTERVAL", kNoPeriodicExport}});
    env.shutdown_limits = metrics_silent ? telemetry::ShutdownLimits{.meter = 100ms, .tracer = 30s}
                                         : telemetry::ShutdownLimits{.meter = 30s, .tracer = 100ms};
    auto guard = init_telemetry(env);
    ASSERT_TRUE(guard.has_value());
    record_a_measurement_and_a_span();

    const auto started = std::chrono::steady_clock::now();
    guard.reset();
    const auto took = std::chrono::steady_clock::now() - started;
    if (metrics_silent) {
      EXPECT_EQ(paths(traces), std::vector<std::string>{"/v1/traces"});
      EXPECT_EQ(span_count(traces), 1u);
    } else {
      EXPECT_EQ(paths(metrics), std::vector<std::string>{"/v1/metrics"});
    }
    // Without the silent side's bound the exporter's own 10-second timeout would hold the release.
    EXPECT_LT(took, 8s) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
  }
}

TEST(TelemetryShutdownLimitsTest, FitTheHostsTwoSecondWindowWithRoomToSpare) {
  const platform::telemetry::ShutdownLimits limits;
  EXPECT_LT(limits.meter, limits.tracer) << "a silent metrics endpoint must leave the spans their turn";
  EXPECT_LE(limits.meter + limits.tracer, 1800ms);
}

}  // namespace
}  // namespace prax::grafana
