// The plugin's own CPU per QueryData call before and after the store round trip, in
// process: converting the host's request with the plugin's readers (settings, secrets and
// one metrics target, as the query-data benchmark sends them) and planning the target's
// metric query.

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "backend/conversion.hpp"
#include "host/host_records.hpp"
#include "prax_grafana/host/plugin_model.hpp"
#include "prax_grafana/metrics/metric_query.hpp"

namespace {

namespace backend = platform::backend;
namespace host = testing::host;

pluginv2::QueryDataRequest one_metric_target_request() {
  host::HostDataSource source;
  source.json_data =
      nlohmann::json{{"endpoint", "https://127.0.0.1:4443"}, {"tenant", "tenant-a"}, {"bucket", "metrics"}}.dump();
  source.decrypted_secure_json_data = {{"clientSecret", "s3cret"}};
  host::HostQuery target;
  target.json = R"({"signal":"metrics","metric":"cpu"})";
  return host::query_data_request(source, {target});
}

void BM_ConvertOneMetricTargetRequest(benchmark::State& state) {
  const auto proto = one_metric_target_request();
  for (auto _ : state) {
    auto converted = backend::convert_query_data_request<prax::grafana::PraxPluginModel>(proto);
    if (!converted) {
      state.SkipWithError(converted.error().message.c_str());
      break;
    }
    benchmark::DoNotOptimize(converted);
  }
}
BENCHMARK(BM_ConvertOneMetricTargetRequest);

void BM_PlanOneMetricTarget(benchmark::State& state) {
  prax::grafana::Query target;
  target.metric = "cpu";
  constexpr prax::grafana::EpochNanos kStart{prax::grafana::Nanos(1'700'000'000'000'000'000)};
  for (auto _ : state) {
    auto plan =
        prax::grafana::build_metric_query(target, {kStart, kStart + std::chrono::hours(1)}, std::chrono::minutes(1));
    if (!plan) {
      state.SkipWithError(plan.error().message().c_str());
      break;
    }
    benchmark::DoNotOptimize(plan);
  }
}
BENCHMARK(BM_PlanOneMetricTarget);

}  // namespace

BENCHMARK_MAIN();
