// Cost of the query-profiling phases: inert (profiling off, the common case), and on
// with the host's JSON log layer writing into a discarding sink.
#include <benchmark/benchmark.h>

#include <prax_sorvik/profiling.hpp>
#include <telemetry/event.hpp>
#include <telemetry/filter.hpp>
#include <telemetry/json_log_layer.hpp>
#include <telemetry/subscriber.hpp>

namespace {

namespace telemetry = platform::telemetry;
using namespace prax::sorvik::profiling;

std::shared_ptr<telemetry::Subscriber> json_log_subscriber(std::size_t* bytes) {
  std::vector<std::unique_ptr<telemetry::Layer>> layers;
  layers.push_back(telemetry::with_filter(
      std::make_unique<telemetry::JsonLogLayer>([bytes](std::string_view line) { *bytes += line.size(); }),
      telemetry::target_equals("prax_profile")));
  return std::make_shared<telemetry::Subscriber>(std::move(layers));
}

void BM_PhaseOff(benchmark::State& state) {
  force_profiling_enabled_for_testing(false);
  for (auto _ : state) {
    RequestScope scope = RequestScope::open();
    PhaseGuard guard = start_phase(kPhaseNativeQuery, &scope);
    finish_phase(std::move(guard), kOutcomeOk);
  }
}
BENCHMARK(BM_PhaseOff);

// Start + end + metrics event, three JSON lines per iteration, inside a target scope.
void BM_PhaseOnJsonLog(benchmark::State& state) {
  force_profiling_enabled_for_testing(true);
  std::size_t bytes = 0;
  telemetry::ScopedSubscriber installed(json_log_subscriber(&bytes));
  RequestScope scope = RequestScope::open();
  for (auto _ : state) {
    PhaseGuard guard = start_phase(kPhaseNativeQuery, &scope);
    finish_phase(std::move(guard), kOutcomeOk);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
  state.counters["lines/s"] =
      benchmark::Counter(3.0 * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_PhaseOnJsonLog);

// An event of another target, dropped by the per-layer filter.
void BM_FilteredOutEvent(benchmark::State& state) {
  std::size_t bytes = 0;
  telemetry::ScopedSubscriber installed(json_log_subscriber(&bytes));
  for (auto _ : state) {
    telemetry::emit_event(telemetry::Level::info, "grpc_server", std::string_view("x"), {{"n", std::uint64_t{1}}});
  }
}
BENCHMARK(BM_FilteredOutEvent);

// Formatting one "Prax query phase" line alone (no registry, no span).
void BM_FormatPhaseLine(benchmark::State& state) {
  const telemetry::FieldList fields = {
      {"request_id", std::uint64_t{2}}, {"phase_id", std::uint64_t{3}}, {"phase", std::string("native_query")},
      {"event", std::string("end")},    {"outcome", std::string("ok")}, {"elapsed_us", std::uint64_t{1534}},
      {"items", std::uint64_t{0}},      {"bytes", std::uint64_t{0}},    {"decode_us", std::uint64_t{0}}};
  telemetry::Subscriber no_spans;
  const telemetry::EventRecord event{
      "prax_profile", telemetry::Level::info,           std::string_view("Prax query phase"),
      fields,         std::chrono::system_clock::now(), telemetry::kNoSpan};
  for (auto _ : state) {
    benchmark::DoNotOptimize(telemetry::JsonLogLayer::format(event, no_spans));
  }
}
BENCHMARK(BM_FormatPhaseLine);

}  // namespace

BENCHMARK_MAIN();
