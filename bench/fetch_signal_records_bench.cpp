// One page of 1,000 stored log records read through the test store on loopback gRPC, and
// the same page's three parts on their own: the index query, the ten BatchGets (with
// their verification) and the decoding, so the time split of a retrieval shows.

#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "prax_sorvik/native.hpp"
#include "prax_sorvik/record_retrieval.hpp"
#include "support/payload_counters.hpp"
#include "support/peak_rss.hpp"
#include "support/record_page_store.hpp"
#include <store_client/operations.hpp>
#include <testing_store/store_server.hpp>

namespace {

namespace asio = boost::asio;
namespace v1 = sorvik::v1;
using namespace prax::sorvik;
using bench_support::run;

// Serves as the size of the stored page, the limit of each query and the count the checks expect,
// so these change together.
constexpr std::size_t kRecords = 1000;

// The index makes each path unique: record 7 is at "logs/2026/12/21/7". Numbers are not padded, so
// as text "10" sorts before "2".
std::string path_of(std::size_t i) { return "logs/2026/12/21/" + std::to_string(i); }

// A log record of about 1.3 KiB with a dozen typed attributes, as collectors write them.
std::string log_payload(std::size_t i) {
  // ordered_json keeps the insertion order, so the payload's keys appear as written here instead
  // of sorted.
  nlohmann::ordered_json attributes = nlohmann::ordered_json::object();
  for (int a = 0; a < 12; ++a) {
    // The value is the product of both indexes: record 3 has "value-33" in attr.11, while record 0
    // has "value-0" in all twelve. The braces become an object because each item is a pair that
    // starts with a string; one item of another form would turn the list into an array.
    attributes["attr." + std::to_string(a)] = {{"type", "string"}, {"value", "value-" + std::to_string(a * i)}};
  }
  // Besides the attributes, only record_id, timestamp_ms, body_text and the duration in body
  // depend on `i`, so a given index yields the same payload on each run.
  nlohmann::ordered_json log{{"schema_version", 1},
                             {"signal", "log"},
                             {"record_id", "rec-" + std::to_string(i)},
                             {"collector_id", "collector-a"},
                             {"timestamp_ms", 1766300000000 + static_cast<std::int64_t>(i)},
                             {"timestamp_ns", "1766300000000000000"},
                             {"observed_timestamp_ns", "1766300000000000001"},
                             {"severity_number", 9},
                             {"severity_text", "INFO"},
                             {"body_text", "request served in " + std::to_string(i) + " ms for /api/orders"},
                             {"body", {{"message", "request served"}, {"duration_ms", i}}},
                             {"trace_id", "0af7651916cd43dd8448eb211c80319c"},
                             {"span_id", "b7ad6b7169203331"},
                             {"flags", 1},
                             {"resource",
                              {{"attributes",
                                {{"service.name", {{"type", "string"}, {"value", "orders"}}},
                                 {"host.name", {{"type", "string"}, {"value", "web-1"}}}}}}},
                             {"scope", {{"name", "app.logger"}, {"version", "1.2.0"}}},
                             {"attributes", attributes},
                             {"dropped_attributes_count", 0},
                             {"event_name", ""}};
  return log.dump();
}

using Bench = bench_support::RecordPageStore;

// The benchmarks call this before their timed loops, so any setup it does stays out of the
// figures.
Bench& bench() { return bench_support::page_store(kRecords, log_payload, path_of); }

void BM_FetchSignalRecords(benchmark::State& state) {
  Bench& b = bench();
  for (auto _ : state) {
    auto page =
        run(b.io, fetch_signal_records<StoredLog>(*b.client, v1::NativeQuery{}, "log", std::string(), kRecords, false));
    // A short page is an error too: 999 rows would be less work than the item count below claims.
    if (!page || page->rows.size() != kRecords) state.SkipWithError("fetch failed");
    benchmark::DoNotOptimize(page);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kRecords));
  state.counters["peak_rss_MiB"] = bench_support::peak_rss_mib();
}

void BM_IndexQueryOnly(benchmark::State& state) {
  Bench& b = bench();
  for (auto _ : state) {
    // Uses the same query, signal and limit as the full retrieval, so this time can be set against
    // that one.
    auto answer = run(b.io, run_native_query(*b.client, v1::NativeQuery{}, "log", std::string(), kRecords));
    if (!answer || answer->hits_size() != static_cast<int>(kRecords)) state.SkipWithError("index query failed");
    benchmark::DoNotOptimize(answer);
  }
}

// Reads the selected records chunk by chunk, each request awaited before the next is sent. The
// first failed read or verification ends it with false, and the remaining chunks are not
// requested. The span only views b.selected, which must not change while the coroutine is
// suspended.
asio::awaitable<bool> read_all_chunks(Bench& b) {
  const std::span<const SelectedRecord> all(b.selected);
  for (std::size_t first = 0; first < all.size(); first += kBatchGetChunkItems) {
    // The minimum shortens the last chunk, as a subspan must not reach past the end: 5 records in
    // chunks of 2 would give 2, 2 and 1.
    const auto chunk = all.subspan(first, std::min(kBatchGetChunkItems, all.size() - first));
    auto answer = co_await read_batch_chunk(*b.client, chunk);
    if (!answer) co_return false;
    // Verification gets the very chunk that was requested, and takes over the answer, which is not
    // used again.
    auto payloads = verify_batch_get(std::move(*answer), chunk);
    if (!payloads) co_return false;
    benchmark::DoNotOptimize(payloads);
  }
  co_return true;
}

void BM_BatchGetsOnly(benchmark::State& state) {
  Bench& b = bench();
  for (auto _ : state) {
    if (!run(b.io, read_all_chunks(b))) state.SkipWithError("BatchGet failed");
  }
}

void BM_DecodeOnly(benchmark::State& state) {
  Bench& b = bench();
  std::size_t bytes = 0;
  // Sums one page's payload bytes outside the timed loop, for the report at the end.
  for (const auto& payload : b.payloads) bytes += payload.size();
  for (auto _ : state) {
    std::vector<StoredLog> rows;
    // Reserving the full count up front keeps the vector from regrowing and moving rows while
    // decoding is timed.
    rows.reserve(kRecords);
    for (const auto& payload : b.payloads) {
      auto row = decode_stored_log(payload);
      if (!row) state.SkipWithError("decode failed");
      rows.push_back(std::move(*row));
    }
    benchmark::DoNotOptimize(rows);
  }
  bench_support::report_payload(state, bytes);
}

// Benchmarks run in the order registered, the whole retrieval before its parts. The unit affects
// only how times are shown.
BENCHMARK(BM_FetchSignalRecords)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_IndexQueryOnly)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BatchGetsOnly)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodeOnly)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
