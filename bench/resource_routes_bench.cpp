// The query editor's resource answers without the store: reading the query string and
// writing the JSON array of the largest list discovery returns (999 values).

#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "prax_grafana/resources/form_urlencoded.hpp"
#include "prax_grafana/resources/resources.hpp"

namespace {

void BM_RouteAndParseLabelsQuery(benchmark::State& state) {
  const std::string url = "/labels?metric=http.server.request.duration&label=service.name&x=%E2%82%AC+1";
  for (auto _ : state) {
    auto routed = prax::grafana::route_resource("GET", url);
    auto parameters = prax::grafana::parse_form_urlencoded(routed->query);
    benchmark::DoNotOptimize(parameters);
  }
}
BENCHMARK(BM_RouteAndParseLabelsQuery);

void BM_ValuesResponse999(benchmark::State& state) {
  std::vector<std::string> values;
  for (int i = 0; i < 999; ++i) values.push_back("service.instance.metric_name_" + std::to_string(i));
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto response = prax::grafana::discovered_values_response(values);
    bytes = response->body.size();
    benchmark::DoNotOptimize(response);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_ValuesResponse999);

}  // namespace

BENCHMARK_MAIN();
