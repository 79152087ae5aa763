// QueryData through the real plugin binary against the test store (TLS, loopback): one
// metrics target per call, beside a bare gRPC unary round trip to the same process (the
// plugin's health service) measured in the same run; and the call rate with many
// concurrent requests on one data source, which must scale rather than serialise, beside
// the bare unary call rate at the same number of callers.
//
// Every call is a blocking call on the bench thread, over one channel shared by all
// figures, so the QueryData figures and their bare peers differ only in what the plugin
// does (the host test client's query_data runs each call on a thread of its own, whose
// start would be counted too).
//
// QUERY_DATA_PLUGIN_ENV adds variables to the plugin's environment only (see
// support/plugin_environment.hpp), to compare allocation policies on the same binary;
// QUERY_DATA_PLUGIN_BINARY runs another build of the plugin instead.

#include <chrono>
#include <climits>
#include <cstdlib>
#include <memory>
#include <string>

#include <benchmark/benchmark.h>
#include <grpcpp/channel.h>
#include <grpcpp/client_context.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/support/channel_arguments.h>
#include <nlohmann/json.hpp>

#include "grpc/health/v1/health.grpc.pb.h"
#include "host/host_records.hpp"
#include "host/plugin_session.hpp"
#include "plugin_test_support.hpp"
#include "pluginv2/backend.grpc.pb.h"
#include "support/plugin_under_bench.hpp"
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
  std::shared_ptr<grpc::Channel> channel;
  std::unique_ptr<pluginv2::Data::Stub> data;
  std::unique_ptr<grpc::health::v1::Health::Stub> health;

  // One blocking QueryData call; true when target "A" came back with `status`.
  bool query(const pluginv2::QueryDataRequest& call, int status) const {
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + 10s);
    pluginv2::QueryDataResponse response;
    if (!data->QueryData(&context, call, &response).ok()) return false;
    const auto found = response.responses().find("A");
    return found != response.responses().end() && found->second.status() == status;
  }

  // One blocking health check of the plugin: the bare unary call.
  bool check_health() const {
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + 10s);
    grpc::health::v1::HealthCheckRequest check;
    check.set_service("plugin");
    grpc::health::v1::HealthCheckResponse response;
    return health->Check(&context, check, &response).ok();
  }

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

    auto plugin = testing::host::start_plugin_session(
        bench_support::plugin_under_bench("QUERY_DATA_PLUGIN_BINARY", "QUERY_DATA_PLUGIN_ENV", roots));
    if (!plugin) {
      failure = plugin.error();
      return;
    }
    session = std::move(*plugin);
    channel = bench_support::host_channel(session.process->handshake().address);
    data = pluginv2::Data::NewStub(channel);
    health = grpc::health::v1::Health::NewStub(channel);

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

// The bare peer: one unary call to the plugin (a health check) per iteration.
void run_health_checks(benchmark::State& state) {
  Setup& s = setup();
  if (!s.failure.empty()) {
    state.SkipWithError(s.failure.c_str());
    return;
  }
  for (auto _ : state) {
    if (!s.check_health()) {
      state.SkipWithError("health call failed");
      break;
    }
  }
}

void BM_BareUnaryRoundTrip(benchmark::State& state) { run_health_checks(state); }
BENCHMARK(BM_BareUnaryRoundTrip)->UseRealTime()->Repetitions(5)->ReportAggregatesOnly(true);

void BM_QueryDataOneMetricTarget(benchmark::State& state) {
  Setup& s = setup();
  if (!s.failure.empty()) {
    state.SkipWithError(s.failure.c_str());
    return;
  }
  for (auto _ : state) {
    if (!s.query(s.request, 200)) {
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
    if (!s.query(s.refused_request, 502)) {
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
    if (!s.query(s.request, 200)) {
      state.SkipWithError("query failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_QueryDataConcurrent)->UseRealTime()->Threads(1)->Threads(8)->Threads(64);

// The bare peer of the concurrent rate: health checks per second over all threads.
void BM_BareUnaryConcurrent(benchmark::State& state) {
  run_health_checks(state);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BareUnaryConcurrent)->UseRealTime()->Threads(64);

}  // namespace

BENCHMARK_MAIN();
