// QueryData through the real plugin binary against the test store (TLS, loopback): one
// metrics target per call, beside a bare gRPC unary round trip to the same process (the
// plugin's health service) measured in the same run; and the call rate with many
// concurrent requests on one data source, which must scale rather than serialise.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "host/host_records.hpp"
#include "host/plugin_session.hpp"
#include "plugin_test_support.hpp"
#include "testing_store/store_server.hpp"

namespace {

using namespace std::chrono_literals;

struct Setup {
  std::unique_ptr<testing::store::StoreServer> store;
  testing::host::PluginSession session;
  pluginv2::QueryDataRequest request;
  // The same call with a target refused before any store call: the host-side floor.
  pluginv2::QueryDataRequest refused_request;
  std::string failure;

  Setup() {
    auto options = testing::store::StoreServerOptions::tls();
    if (!options) {
      failure = options.error();
      return;
    }
    const std::string roots = options->certificates.ca_certificate_file.string();
    auto started = testing::store::StoreServer::start(std::move(*options));
    if (!started) {
      failure = started.error();
      return;
    }
    store = std::move(*started);
    const auto answer = prax::grafana::test::metric_answer({{{1'700'000'000'000, 1.0}, {1'700'000'060'000, 2.0}}});
    store->on_query_records([answer](std::uint64_t, const sorvik::v1::QueryRecordsRequest&) {
      return testing::store::QueryRecordsAnswer(answer);
    });

    testing::host::PluginProcessOptions process;
    process.binary = PRAX_GRAFANA_BINARY;
    process.extra_environment = {{"GRPC_DEFAULT_SSL_ROOTS_FILE_PATH", roots}};
    auto plugin = testing::host::start_plugin_session(process);
    if (!plugin) {
      failure = plugin.error();
      return;
    }
    session = std::move(*plugin);

    testing::host::HostDataSource source;
    source.json_data =
        nlohmann::json{{"endpoint", store->endpoint()}, {"tenant", "tenant-a"}, {"bucket", "metrics"}}.dump();
    source.decrypted_secure_json_data = {{"clientSecret", "s3cret"}};
    testing::host::HostQuery target;
    target.json = R"({"signal":"metrics","metric":"cpu"})";
    request = testing::host::query_data_request(source, {target});
    target.json = R"({"signal":"Metrics","metric":"cpu"})";
    refused_request = testing::host::query_data_request(source, {target});
  }
};

Setup& setup() {
  static Setup instance;
  return instance;
}

void BM_BareUnaryRoundTrip(benchmark::State& state) {
  Setup& s = setup();
  if (!s.failure.empty()) {
    state.SkipWithError(s.failure.c_str());
    return;
  }
  for (auto _ : state) {
    if (!s.session.client->check_plugin_health(5s)) {
      state.SkipWithError("health call failed");
      break;
    }
  }
}
BENCHMARK(BM_BareUnaryRoundTrip)->UseRealTime()->Repetitions(5)->ReportAggregatesOnly(true);

void BM_QueryDataOneMetricTarget(benchmark::State& state) {
  Setup& s = setup();
  if (!s.failure.empty()) {
    state.SkipWithError(s.failure.c_str());
    return;
  }
  for (auto _ : state) {
    auto result = s.session.client->query_data(s.request, 5s);
    if (!result || result->responses.at("A").status != 200) {
      state.SkipWithError("query failed");
      break;
    }
  }
}
BENCHMARK(BM_QueryDataOneMetricTarget)->UseRealTime()->Repetitions(5)->ReportAggregatesOnly(true);

void BM_QueryDataRefusedTarget(benchmark::State& state) {
  Setup& s = setup();
  if (!s.failure.empty()) {
    state.SkipWithError(s.failure.c_str());
    return;
  }
  for (auto _ : state) {
    auto result = s.session.client->query_data(s.refused_request, 5s);
    if (!result || result->responses.at("A").status != 502) {
      state.SkipWithError("query failed");
      break;
    }
  }
}
BENCHMARK(BM_QueryDataRefusedTarget)->UseRealTime()->Repetitions(5)->ReportAggregatesOnly(true);

// Requests per second: items_per_second over all threads.
void BM_QueryDataConcurrent(benchmark::State& state) {
  Setup& s = setup();
  if (!s.failure.empty()) {
    state.SkipWithError(s.failure.c_str());
    return;
  }
  for (auto _ : state) {
    auto result = s.session.client->query_data(s.request, 10s);
    if (!result || result->responses.at("A").status != 200) {
      state.SkipWithError("query failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_QueryDataConcurrent)->UseRealTime()->Threads(1)->Threads(8)->Threads(64);

}  // namespace

BENCHMARK_MAIN();
