// The whole log records road for one page of 1,000 stored log records of about 32 MiB,
// read from the test store on loopback gRPC: fetch_signal_records, logs_frame and
// encode_arrow_ipc. Beside it, in the same run, the floor it is measured against: the
// time the store needs to send the same bytes, that is the same index query and the same
// ten BatchGet answers received by the store client, with no verification and no
// decoding. After the runs the program prints both times, their ratio and the peak
// resident memory. Both run on four threads sharing one io_context, as the plugin's
// worker pool does, so the road's decoding can overlap the receipt of the next batch.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <exception>
#include <expected>
#include <future>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "prax_grafana/logs/logs_frame.hpp"
#include "prax_sorvik/native.hpp"
#include "prax_sorvik/record_retrieval.hpp"
#include "support/peak_rss.hpp"
#include "support/record_page_store.hpp"
#include <backend/arrow_ipc.hpp>
#include <store_client/operations.hpp>
#include <testing_store/store_server.hpp>

namespace {

namespace asio = boost::asio;
namespace v1 = sorvik::v1;
using namespace prax::sorvik;
constexpr int kWorkerThreads = 4;

// Runs `work` to completion on `context` with kWorkerThreads threads, as the plugin's
// worker pool runs its calls; handlers left queued when it returns run on the next call.
template <typename T>
T run(asio::io_context& context, asio::awaitable<T> work) {
  context.restart();
  auto guard = asio::make_work_guard(context);
  std::vector<std::thread> workers;
  for (int i = 0; i < kWorkerThreads; ++i) workers.emplace_back([&context] { context.run(); });
  std::promise<T> outcome;
  auto store = [](asio::awaitable<T> inner, std::promise<T>& out) -> asio::awaitable<void> {
    out.set_value(co_await std::move(inner));
  };
  asio::co_spawn(context, store(std::move(work), outcome), [&outcome](std::exception_ptr failure) {
    if (failure) outcome.set_exception(failure);
  });
  auto result = outcome.get_future();
  const bool finished = result.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  guard.reset();
  context.stop();
  for (auto& worker : workers) worker.join();
  if (!finished) throw std::runtime_error("benchmark step did not finish");
  return result.get();
}

constexpr std::size_t kRecords = 1000;
// Each payload is padded to this size, so the page holds 33,400,000 bytes (31.9 MiB),
// just inside the 32 MiB page budget.
constexpr std::size_t kPayloadBytes = 33'400;
constexpr int kAttributes = 30;

std::string path_of(std::size_t i) { return "logs/2026/12/21/" + std::to_string(i); }

nlohmann::ordered_json typed_attributes(std::size_t i) {
  nlohmann::ordered_json attributes = nlohmann::ordered_json::object();
  for (int a = 0; a < kAttributes; ++a) {
    const std::string key = "app.attr." + std::to_string(a);
    switch (a % 5) {
      case 0: attributes[key] = {{"type", "string"}, {"value", "value-" + std::to_string(a * i)}}; break;
      case 1: attributes[key] = {{"type", "integer"}, {"value", std::to_string(a * 1000 + i)}}; break;
      case 2: attributes[key] = {{"type", "double"}, {"value", 0.25 * static_cast<double>(a + i)}}; break;
      case 3: attributes[key] = {{"type", "boolean"}, {"value", (a + i) % 2 == 0}}; break;
      default:
        attributes[key] = {{"type", "array"},
                           {"value", {{{"type", "string"}, {"value", "x"}}, {{"type", "integer"}, {"value", "7"}}}}};
        break;
    }
  }
  return attributes;
}

// A stored log record of exactly kPayloadBytes: the body text fills what the other
// members leave.
std::string log_payload(std::size_t i) {
  nlohmann::ordered_json log{{"schema_version", 3},
                             {"signal", "log"},
                             {"record_id", "rec-" + std::to_string(i)},
                             {"collector_id", "collector-a"},
                             {"timestamp_ms", 1766300000000 + static_cast<std::int64_t>(i)},
                             {"timestamp_ns", "1766300000000000000"},
                             {"observed_timestamp_ns", "1766300000000000001"},
                             {"severity_number", 9},
                             {"severity_text", "INFO"},
                             {"body_text", ""},
                             {"body", "request served"},
                             {"trace_id", "0af7651916cd43dd8448eb211c80319c"},
                             {"span_id", "b7ad6b7169203331"},
                             {"flags", 1},
                             {"resource",
                              {{"attributes",
                                {{"service.name", {{"type", "string"}, {"value", "orders"}}},
                                 {"host.name", {{"type", "string"}, {"value", "web-1"}}}}}}},
                             {"scope", {{"name", "app.logger"}, {"version", "1.2.0"}}},
                             {"attributes", typed_attributes(i)},
                             {"dropped_attributes_count", 0},
                             {"event_name", ""}};
  const std::size_t base = log.dump().size();
  if (base >= kPayloadBytes) throw std::runtime_error("log record skeleton larger than its payload size");
  std::string body(kPayloadBytes - base, 'a');
  for (std::size_t c = 0; c < body.size(); c += 61) body[c] = static_cast<char>('a' + (c + i) % 26);
  log["body_text"] = std::move(body);
  std::string payload = log.dump();
  if (payload.size() != kPayloadBytes) throw std::runtime_error("log record has the wrong size");
  return payload;
}

using Bench = bench_support::RecordPageStore;

Bench& bench() { return bench_support::page_store(kRecords, log_payload, path_of); }

// Mean wall time of one iteration of each benchmark, and the peak memory after it ran.
struct Figures {
  double mean_ms = 0;
  double peak_rss_mib = 0;
};
Figures send_figures;
Figures road_figures;

double elapsed_ms(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - since).count();
}

// The same index query and BatchGets as the road, received and nothing more: the
// answers are counted and dropped.
asio::awaitable<std::size_t> receive_page(Bench& b) {
  auto index = co_await run_native_query(*b.client, v1::NativeQuery{}, "log", std::string(), kRecords);
  if (!index || index->hits_size() != static_cast<int>(kRecords)) co_return 0;
  std::size_t received = 0;
  const std::span<const SelectedRecord> all(b.selected);
  for (std::size_t first = 0; first < all.size(); first += kBatchGetChunkItems) {
    const auto chunk = all.subspan(first, std::min(kBatchGetChunkItems, all.size() - first));
    auto answer = co_await read_batch_chunk(*b.client, chunk);
    if (!answer) co_return 0;
    for (const auto& outcome : answer->outcomes()) received += outcome.object().bytes().size();
  }
  co_return received;
}

void BM_StoreSendsThePage(benchmark::State& state) {
  Bench& b = bench();
  double total_ms = 0;
  for (auto _ : state) {
    const auto started = std::chrono::steady_clock::now();
    const std::size_t received = run(b.io, receive_page(b));
    total_ms += elapsed_ms(started);
    if (received != b.total_bytes) state.SkipWithError("the store did not send the whole page");
    benchmark::DoNotOptimize(received);
  }
  send_figures = {total_ms / static_cast<double>(state.iterations()), bench_support::peak_rss_mib()};
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * b.total_bytes));
  state.counters["peak_rss_MiB"] = send_figures.peak_rss_mib;
}

// fetch_signal_records, logs_frame and encode_arrow_ipc, as the log records road runs them.
asio::awaitable<std::size_t> log_road(Bench& b) {
  auto page =
      co_await fetch_signal_records<StoredLog>(*b.client, v1::NativeQuery{}, "log", std::string(), kRecords, false);
  if (!page || page->rows.size() != kRecords) co_return 0;
  auto frames = prax::grafana::logs_frame(std::move(page->rows), page->next_page_token);
  if (!frames || frames->size() != 1) co_return 0;
  auto file = platform::backend::encode_arrow_ipc(frames->front(), "A");
  if (!file) co_return 0;
  co_return file->size();
}

void BM_LogRecordsRoad(benchmark::State& state) {
  Bench& b = bench();
  double total_ms = 0;
  std::size_t file_bytes = 0;
  for (auto _ : state) {
    const auto started = std::chrono::steady_clock::now();
    file_bytes = run(b.io, log_road(b));
    total_ms += elapsed_ms(started);
    if (file_bytes == 0) state.SkipWithError("the log records road failed");
  }
  road_figures = {total_ms / static_cast<double>(state.iterations()), bench_support::peak_rss_mib()};
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * b.total_bytes));
  state.counters["arrow_MiB"] = static_cast<double>(file_bytes) / (1024.0 * 1024.0);
  state.counters["peak_rss_MiB"] = road_figures.peak_rss_mib;
}

// The floor first, so the peak memory after it shows what the store and the bare
// receiving take before the road adds its own.
BENCHMARK(BM_StoreSendsThePage)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_LogRecordsRoad)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (send_figures.mean_ms > 0 && road_figures.mean_ms > 0) {
    std::printf("\npage: %zu records, %zu payload bytes (%.1f MiB)\n", kRecords, bench().total_bytes,
                static_cast<double>(bench().total_bytes) / (1024.0 * 1024.0));
    std::printf("store sends the page:  %8.1f ms (peak RSS after: %.1f MiB)\n", send_figures.mean_ms,
                send_figures.peak_rss_mib);
    std::printf("log records road:      %8.1f ms (peak RSS after: %.1f MiB)\n", road_figures.mean_ms,
                road_figures.peak_rss_mib);
    std::printf("road / send:           %8.2fx (goal: within 3x)\n", road_figures.mean_ms / send_figures.mean_ms);
  }
  return 0;
}
