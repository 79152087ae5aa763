// How long the real plugin binary takes to go once the host stops it: the host's Shutdown
// call until the process has been reaped, with profiling off and with profiling exporting
// to a loopback OTLP receiver (the final metric export and span flush included). The host
// waits 2 s before it kills a plugin; the bare peer, measured in the same run, is SIGKILL
// and reap of the same binary, the floor of any stop. Only the stop is timed: start-up and
// the handshake happen with the timer paused.

#include <chrono>
#include <map>
#include <memory>
#include <string>

#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/wait.h>

#include "host/host_records.hpp"
#include "host/plugin_session.hpp"
#include "testing_telemetry/otlp_receiver.hpp"

namespace {

using namespace std::chrono_literals;

std::unique_ptr<testing::host::PluginSession> start(std::map<std::string, std::string> environment,
                                                    benchmark::State& state) {
  testing::host::PluginProcessOptions options;
  options.binary = PRAX_GRAFANA_BINARY;
  options.extra_environment = std::move(environment);
  auto session = testing::host::start_plugin_session(options);
  if (!session) {
    state.SkipWithError(session.error().c_str());
    return nullptr;
  }
  return std::make_unique<testing::host::PluginSession>(std::move(*session));
}

void stop_gracefully(benchmark::State& state, const std::map<std::string, std::string>& environment) {
  for (auto _ : state) {
    state.PauseTiming();
    auto session = start(environment, state);
    if (!session) return;
    // A call whose data source has no settings: it fails before any store is needed, and
    // with profiling on leaves its phases' spans and measurements for the exit to flush.
    testing::host::HostQuery target;
    target.json = R"({"signal":"metrics","metric":"cpu"})";
    (void)session->client->query_data(testing::host::query_data_request({}, {target}));
    state.ResumeTiming();
    if (!session->client->shutdown()) {
      state.SkipWithError("Shutdown was not answered");
      return;
    }
    const auto status = session->process->wait_for_exit(60s);
    if (!status || !WIFEXITED(*status) || WEXITSTATUS(*status) != 0) {
      state.SkipWithError("the plugin did not exit with status 0");
      return;
    }
  }
}

void BM_BareKillAndReap(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    auto session = start({}, state);
    if (!session) return;
    state.ResumeTiming();
    session->process->kill();
  }
}
BENCHMARK(BM_BareKillAndReap)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);

void BM_ShutdownToExit(benchmark::State& state) { stop_gracefully(state, {}); }
BENCHMARK(BM_ShutdownToExit)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);

void BM_ShutdownToExitWithTelemetryFlush(benchmark::State& state) {
  platform::telemetry::testing::OtlpReceiver receiver;
  stop_gracefully(state, {{"PRAX_PROFILE", "1"}, {"OTEL_EXPORTER_OTLP_ENDPOINT", receiver.base_url()}});
}
BENCHMARK(BM_ShutdownToExitWithTelemetryFlush)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);

}  // namespace

BENCHMARK_MAIN();
