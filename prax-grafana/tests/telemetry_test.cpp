#include "prax_grafana/telemetry.hpp"

#include <stdlib.h>

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <telemetry/event.hpp>
#include <telemetry/span.hpp>
#include <telemetry/test_subscriber.hpp>

namespace prax::grafana {
namespace {

namespace telemetry = platform::telemetry;

// init_telemetry against a made-up environment, a captured log and a scoped (instead of
// process-wide) installation, so every test starts from nothing.
class TelemetryTest : public ::testing::Test {
 protected:
  TelemetryEnvironment environment(std::map<std::string, std::string> variables) {
    TelemetryEnvironment env;
    env.env = [variables = std::move(variables)](std::string_view name)
        -> std::optional<std::string> {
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
  const std::optional<std::string> values[] = {std::nullopt, "", "true", "01", " 1", "1 ",
                                               "1\n", "0"};
  for (const auto& value : values) {
    std::map<std::string, std::string> variables = {{"OTEL_EXPORTER_OTLP_ENDPOINT", ""}};
    if (value) variables["PRAX_PROFILE"] = *value;
    EXPECT_FALSE(init_telemetry(environment(variables)).has_value())
        << (value ? *value : "(unset)");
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
      telemetry::Span::open("prax_query", "prax_profile", telemetry::Level::info,
                            {{"request_id", std::uint64_t{2}}});
  telemetry::emit_event(telemetry::Level::error, "grpc_server",
                        std::string_view("Serving plugin"), {});
  telemetry::emit_event(telemetry::Level::info, "prax_profile",
                        std::string_view("Prax query phase"), {{"phase_id", std::uint64_t{1}}},
                        &span);
  const auto lines = log();
  ASSERT_EQ(lines.size(), 2u);  // start-up event + the profile event
  EXPECT_EQ(lines[1]["@message"], "Prax query phase");
  EXPECT_EQ(lines[1]["phase_id"], 1);
  EXPECT_EQ(lines[1]["span"]["name"], "prax_query");
  EXPECT_EQ(lines[1]["span"]["request_id"], 2);
}

TEST_F(TelemetryTest, AnyEndpointVariableTurnsBothExportsOn) {
  // Port 9 on loopback refuses at once, so the final exports fail fast.
  const char* variables[] = {"OTEL_EXPORTER_OTLP_ENDPOINT", "OTEL_EXPORTER_OTLP_TRACES_ENDPOINT",
                             "OTEL_EXPORTER_OTLP_METRICS_ENDPOINT"};
  for (const char* variable : variables) {
    lines_.clear();
    installed_.reset();
    {
      auto guard = init_telemetry(environment({{"PRAX_PROFILE", "1"},
                                               {variable, "http://127.0.0.1:9"},
                                               {"OTEL_EXPORTER_OTLP_TIMEOUT", "500"}}));
      ASSERT_TRUE(guard.has_value());
      EXPECT_TRUE(guard->has_tracer_provider()) << variable;
      EXPECT_TRUE(guard->has_meter_provider()) << variable;
      const auto lines = log();
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_EQ(lines[0]["trace_export"], true);
      EXPECT_EQ(lines[0]["metric_export"], true);
      telemetry::FieldList metrics = {{"phase", std::string("native_query")},
                                      {"histogram.prax.phase.duration_ms", 1.0},
                                      {"monotonic_counter.prax.phase.operations", std::uint64_t{1}}};
      telemetry::emit_event(telemetry::Level::info, "prax_profile", std::nullopt,
                            std::move(metrics));
      { telemetry::Span span = telemetry::Span::open("prax_phase", "prax_profile",
                                                     telemetry::Level::info); }
    }  // release: both providers shut down, failures ignored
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
  auto guard = init_telemetry(environment({{"PRAX_PROFILE", "1"},
                                           {"OTEL_EXPORTER_OTLP_ENDPOINT", "http://127.0.0.1:9"}}));
  ASSERT_TRUE(guard.has_value());
  auto shared = std::make_shared<TelemetryGuard>(std::move(*guard));
  EXPECT_FALSE(guard->has_meter_provider());
  EXPECT_TRUE(shared->has_meter_provider());
  guard.reset();  // the moved-from guard releases nothing
  EXPECT_TRUE(shared->has_tracer_provider());
  shutdown_telemetry(*shared);
  EXPECT_FALSE(shared->has_tracer_provider());
  EXPECT_FALSE(shared->has_meter_provider());
  shutdown_telemetry(*shared);  // a second call is a no-op
}

}  // namespace
}  // namespace prax::grafana
