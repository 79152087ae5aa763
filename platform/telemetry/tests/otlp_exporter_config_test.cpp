/*
 * Checks how environment variables turn into exporter settings, with a fixed map standing in for
 * the process environment. Each case passes its map through env_of to otlp_exporter_config for one
 * signal, which yields either a config or an error, and compares the resulting URL, headers,
 * timeout or gzip flag. The recurring rule is that a per-signal variable beats the general one,
 * while an empty endpoint or an unusable timeout or compression value counts as unset. Endpoints,
 * headers and timeouts are table-driven, so a new rule there usually needs just a new row.
 */
#include "telemetry/otlp_exporter_config.hpp"

#include <gtest/gtest.h>

#include "otlp_test_env.hpp"
#include "telemetry/otlp_export.hpp"

namespace platform::telemetry {
namespace {

using testing::env_of;
using Vars = std::map<std::string, std::string>;

struct EndpointCase {
  // Becomes the suffix of the generated test name, so it must be unique within the table and hold
  // only letters, digits and underscores.
  const char* name;
  Vars vars;
  std::string traces_url;
  std::string metrics_url;
};

class EndpointRulesTest : public ::testing::TestWithParam<EndpointCase> {};

TEST_P(EndpointRulesTest, BuildsTheUrlOfEachSignal) {
  const auto& c = GetParam();
  auto env = env_of(c.vars);
  // Both signals are built from the same variables, so each row also shows that a setting for one
  // signal leaves the other alone.
  auto traces = otlp_exporter_config(env, OtlpSignal::traces);
  auto metrics = otlp_exporter_config(env, OtlpSignal::metrics);
  // Stops the test before a failed result is dereferenced below. The streamed error is evaluated
  // just on failure, so error() is not called on a result that holds a value.
  ASSERT_TRUE(traces.has_value()) << traces.error();
  ASSERT_TRUE(metrics.has_value()) << metrics.error();
  EXPECT_EQ(traces->url, c.traces_url);
  EXPECT_EQ(metrics->url, c.metrics_url);
}

INSTANTIATE_TEST_SUITE_P(
    Otlp, EndpointRulesTest,
    ::testing::Values(
        EndpointCase{"nothing_set", {}, "http://localhost:4318/v1/traces", "http://localhost:4318/v1/metrics"},
        EndpointCase{"general_without_slash",
                     {{"OTEL_EXPORTER_OTLP_ENDPOINT", "http://collector:4318"}},
                     "http://collector:4318/v1/traces",
                     "http://collector:4318/v1/metrics"},
        EndpointCase{"general_with_slash",
                     {{"OTEL_EXPORTER_OTLP_ENDPOINT", "http://collector:4318/"}},
                     "http://collector:4318/v1/traces",
                     "http://collector:4318/v1/metrics"},
        EndpointCase{"general_with_path",
                     {{"OTEL_EXPORTER_OTLP_ENDPOINT", "http://collector:4318/mycollector/"}},
                     "http://collector:4318/mycollector/v1/traces",
                     "http://collector:4318/mycollector/v1/metrics"},
        EndpointCase{"per_signal_used_as_is",
                     {{"OTEL_EXPORTER_OTLP_TRACES_ENDPOINT", "http://collector:4318"}},
                     "http://collector:4318",
                     "http://localhost:4318/v1/metrics"},
        EndpointCase{"per_signal_https_kept_exactly",
                     {{"OTEL_EXPORTER_OTLP_METRICS_ENDPOINT", "https://x.example.com/v1/metrics/"},
                      {"OTEL_EXPORTER_OTLP_ENDPOINT", "http://general:1234"}},
                     "http://general:1234/v1/traces",
                     "https://x.example.com/v1/metrics/"},
        EndpointCase{"only_metrics_endpoint",
                     {{"OTEL_EXPORTER_OTLP_METRICS_ENDPOINT", "http://127.0.0.1:9/m"}},
                     "http://localhost:4318/v1/traces",
                     "http://127.0.0.1:9/m"},
        EndpointCase{"empty_general_means_default",
                     {{"OTEL_EXPORTER_OTLP_ENDPOINT", ""}},
                     "http://localhost:4318/v1/traces",
                     "http://localhost:4318/v1/metrics"},
        EndpointCase{"empty_per_signal_falls_back_to_general",
                     {{"OTEL_EXPORTER_OTLP_TRACES_ENDPOINT", ""}, {"OTEL_EXPORTER_OTLP_ENDPOINT", "http://c:1/"}},
                     "http://c:1/v1/traces",
                     "http://c:1/v1/metrics"}),
    [](const auto& info) { return std::string(info.param.name); });

// Presence and value are judged separately: an endpoint variable set to "" still asks for export,
// although the URL rules then fall back to the default. Headers alone do not ask for it.
TEST(OtlpExportRequestedTest, PresenceCountsEvenWhenEmpty) {
  EXPECT_FALSE(otlp_export_requested(env_of({})));
  EXPECT_FALSE(otlp_export_requested(env_of({{"OTEL_EXPORTER_OTLP_HEADERS", "a=b"}})));
  for (const char* name :
       {"OTEL_EXPORTER_OTLP_ENDPOINT", "OTEL_EXPORTER_OTLP_TRACES_ENDPOINT", "OTEL_EXPORTER_OTLP_METRICS_ENDPOINT"}) {
    EXPECT_TRUE(otlp_export_requested(env_of({{name, ""}}))) << name;
    EXPECT_TRUE(otlp_export_requested(env_of({{name, "http://127.0.0.1:1"}}))) << name;
  }
}

TEST(OtlpExporterConfigTest, NonHttpEndpointFailsTheBuild) {
  EXPECT_FALSE(otlp_exporter_config(env_of({{"OTEL_EXPORTER_OTLP_ENDPOINT", "ftp://x:21"}}), OtlpSignal::traces));
  EXPECT_FALSE(
      otlp_exporter_config(env_of({{"OTEL_EXPORTER_OTLP_METRICS_ENDPOINT", "collector:4318"}}), OtlpSignal::metrics));
  EXPECT_TRUE(otlp_exporter_config(env_of({{"OTEL_EXPORTER_OTLP_ENDPOINT", "HTTPS://x"}}), OtlpSignal::traces));
}

struct HeaderCase {
  const char* name;
  std::string text;
  // A vector of pairs, so the comparison covers the order of the headers as well as their content.
  std::vector<std::pair<std::string, std::string>> expected;
};

class HeaderRulesTest : public ::testing::TestWithParam<HeaderCase> {};

TEST_P(HeaderRulesTest, Parses) { EXPECT_EQ(parse_otlp_headers(GetParam().text), GetParam().expected); }

// Members are split at commas and then at the first equals sign, and a bad member is dropped
// without losing its neighbours: "novalue,=v,k=,ok=1,," leaves just ok=1. A value whose escapes
// decode to CR and LF is dropped too, since it would end the header line early. An incomplete
// escape such as "100%" is kept as written, and the content headers are refused in either letter
// case.
INSTANTIATE_TEST_SUITE_P(
    Otlp, HeaderRulesTest,
    ::testing::Values(
        HeaderCase{"percent_decoded", "api-key=abc%3D%3D,x-tenant=a%20b", {{"api-key", "abc=="}, {"x-tenant", "a b"}}},
        HeaderCase{"trimmed", " \tk1 = v1 ,\tk2=v2\t", {{"k1", "v1"}, {"k2", "v2"}}},
        HeaderCase{"split_at_first_equals", "k=a=b", {{"k", "a=b"}}},
        HeaderCase{"skips_bad_members", "novalue,=v,k=,ok=1,,", {{"ok", "1"}}},
        HeaderCase{"bad_percent_kept_raw", "k=100%", {{"k", "100%"}}},
        HeaderCase{"crlf_injection_rejected", "k=a%0D%0AX-Evil: 1,ok=2", {{"ok", "2"}}},
        HeaderCase{"own_headers_not_overridable", "Content-Type=text/plain,content-encoding=br,a=b", {{"a", "b"}}},
        HeaderCase{"empty", "", {}}),
    [](const auto& info) { return std::string(info.param.name); });

// The per-signal list replaces the general one as a whole and is not merged with it, so traces get
// c=3 without a or b.
TEST(OtlpExporterConfigTest, PerSignalHeadersReplaceTheGeneralOnes) {
  auto env = env_of({{"OTEL_EXPORTER_OTLP_HEADERS", "a=1,b=2"}, {"OTEL_EXPORTER_OTLP_TRACES_HEADERS", "c=3"}});
  using Headers = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(otlp_exporter_config(env, OtlpSignal::traces)->headers, (Headers{{"c", "3"}}));
  EXPECT_EQ(otlp_exporter_config(env, OtlpSignal::metrics)->headers, (Headers{{"a", "1"}, {"b", "2"}}));
}

struct TimeoutCase {
  const char* name;
  Vars vars;
  // Expected milliseconds for the traces signal, the one signal this suite builds; 0 stands for no
  // limit.
  long long traces_ms;
};

class TimeoutRulesTest : public ::testing::TestWithParam<TimeoutCase> {};

TEST_P(TimeoutRulesTest, ChoosesTheTimeout) {
  auto config = otlp_exporter_config(env_of(GetParam().vars), OtlpSignal::traces);
  ASSERT_TRUE(config);
  EXPECT_EQ(config->timeout.count(), GetParam().traces_ms);
}

// A value that cannot be used is skipped and the next source is tried: "7s" falls back to the
// general 2500, while -5 and 2147483648, one more than a signed 32-bit integer holds, leave the
// default 10000. Zero is a valid setting and must not be mistaken for an unset one.
INSTANTIATE_TEST_SUITE_P(
    Otlp, TimeoutRulesTest,
    ::testing::Values(TimeoutCase{"default", {}, 10000},
                      TimeoutCase{"general", {{"OTEL_EXPORTER_OTLP_TIMEOUT", "2500"}}, 2500},
                      TimeoutCase{
                          "per_signal_wins",
                          {{"OTEL_EXPORTER_OTLP_TIMEOUT", "2500"}, {"OTEL_EXPORTER_OTLP_TRACES_TIMEOUT", "700"}},
                          700},
                      TimeoutCase{"invalid_per_signal_falls_back",
                                  {{"OTEL_EXPORTER_OTLP_TIMEOUT", "2500"}, {"OTEL_EXPORTER_OTLP_TRACES_TIMEOUT", "7s"}},
                                  2500},
                      TimeoutCase{"negative_ignored", {{"OTEL_EXPORTER_OTLP_TIMEOUT", "-5"}}, 10000},
                      TimeoutCase{"too_large_ignored", {{"OTEL_EXPORTER_OTLP_TIMEOUT", "2147483648"}}, 10000},
                      TimeoutCase{"zero_means_no_limit", {{"OTEL_EXPORTER_OTLP_TIMEOUT", "0"}}, 0},
                      TimeoutCase{"other_signal_ignored", {{"OTEL_EXPORTER_OTLP_METRICS_TIMEOUT", "1"}}, 10000}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(OtlpExporterConfigTest, Compression) {
  auto gzip = [](Vars vars) { return otlp_exporter_config(env_of(std::move(vars)), OtlpSignal::metrics)->gzip; };
  EXPECT_FALSE(gzip({}));
  EXPECT_TRUE(gzip({{"OTEL_EXPORTER_OTLP_COMPRESSION", "GZip"}}));
  // "none" is a recognized value, so it wins over the general gzip and turns compression off.
  EXPECT_FALSE(gzip({{"OTEL_EXPORTER_OTLP_COMPRESSION", "gzip"}, {"OTEL_EXPORTER_OTLP_METRICS_COMPRESSION", "none"}}));
  // An unknown per-signal value counts as unset, so the general one applies.
  EXPECT_TRUE(gzip({{"OTEL_EXPORTER_OTLP_COMPRESSION", "gzip"}, {"OTEL_EXPORTER_OTLP_METRICS_COMPRESSION", "zstd"}}));
  // With no valid value left, compression stays off and the config is still built.
  EXPECT_FALSE(gzip({{"OTEL_EXPORTER_OTLP_COMPRESSION", "brotli"}}));
}

}  // namespace
}  // namespace platform::telemetry
