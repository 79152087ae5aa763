// The log records road after retrieval: building the "Logs" frame from 1,000 stored log
// records of about 32 MiB in total and encoding it as Arrow IPC, beside a plain memcpy of
// the same number of bytes, which is the floor that work is measured against.

#include <cstring>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "support/peak_rss.hpp"
#include <backend/arrow_ipc.hpp>
#include <prax_grafana/logs/logs_frame.hpp>

namespace {

// Times three loops over one shared set of synthetic log records: frame building plus Arrow
// encoding, frame building alone, and a bare memory copy. The records are built on first use and
// stay constant, so the two loops that hand rows to logs_frame copy them first with the clock
// stopped. One byte count, summed over the records' fields, sets both the length of the memory
// copy and the throughput of all three, which makes their rates comparable.
constexpr int kRows = 1000;
constexpr std::size_t kBodyBytes = 32 * 1024 + 290;  // with ids and attributes, about 32 MiB in all

std::vector<prax::sorvik::StoredLog> bench_rows() {
  std::vector<prax::sorvik::StoredLog> rows;
  rows.reserve(kRows);
  for (int i = 0; i < kRows; ++i) {
    prax::sorvik::StoredLog row;
    row.record_id = fmt::format("rec-{:012}", i);
    row.collector_id = "collector-7";
    row.timestamp_ms = 1'766'300'000'000 + i;
    // Cycles through 1 to 24: row 23 gets 24 and row 24 starts again at 1.
    row.severity_number = 1 + i % 24;
    // One letter repeated 33,058 times, chosen by row: row 27 gets 'b'. Over 1,000 rows the bodies
    // alone come to 33,058,000 bytes, about 31.5 MiB.
    row.body_text = std::string(kBodyBytes, static_cast<char>('a' + i % 26));
    row.trace_id = "0123456789abcdef0123456789abcdef";
    row.span_id = "0123456789abcdef";
    row.resource = nlohmann::json::parse(
        R"({"attributes":{"service.name":{"type":"string","value":"checkout"},)"
        R"("host.name":{"type":"string","value":"web-01"},"process.pid":{"type":"integer","value":4242}}})");
    row.scope = nlohmann::json::parse(R"({"name":"otel","attributes":{"lib":{"type":"string","value":"cpp"}}})");
    row.attributes = nlohmann::json::parse(
        R"({"http.status":{"type":"integer","value":200},"retry":{"type":"boolean","value":false},)"
        R"("tags":{"type":"array","value":[{"type":"string","value":"a"},{"type":"string","value":"b"}]}})");
    rows.push_back(std::move(row));
  }
  return rows;
}

// Counts the three JSON members by their serialized text, not their size in memory. That dumps
// 3,000 documents per call, so callers keep it outside their timed loops.
std::size_t payload_bytes(const std::vector<prax::sorvik::StoredLog>& rows) {
  std::size_t total = 0;
  for (const auto& row : rows) {
    total += row.record_id.size() + row.collector_id.size() + row.body_text.size() + row.trace_id.size() +
             row.span_id.size() + row.resource.to_json().dump().size() + row.scope.to_json().dump().size() +
             row.attributes.to_json().dump().size() + sizeof row.timestamp_ms + sizeof row.severity_number;
  }
  return total;
}

const std::vector<prax::sorvik::StoredLog>& source_rows() {
  // Initialized once, by whichever benchmark calls first, and kept until the program exits.
  static const auto rows = bench_rows();
  return rows;
}

void BM_LogsFrameAndArrow(benchmark::State& state) {
  const auto& source = source_rows();
  const std::size_t bytes = payload_bytes(source);
  std::size_t encoded_bytes = 0;
  for (auto _ : state) {
    // logs_frame takes the rows over, so every round starts from a fresh copy.
    state.PauseTiming();
    auto rows = source;
    // The clock then runs to the end of the loop body, so freeing the frames and the encoded file
    // is timed too.
    state.ResumeTiming();
    auto frames = prax::grafana::logs_frame(std::move(rows), {});
    if (!frames) {
      state.SkipWithError("logs_frame failed");
      // SkipWithError does not leave the loop by itself; without the break the failed result would
      // be dereferenced below.
      break;
    }
    auto encoded = platform::backend::encode_arrow_ipc(frames->front(), "A");
    if (!encoded) {
      state.SkipWithError("encode_arrow_ipc failed");
      break;
    }
    // Overwritten each round, not summed, so the counter shows the size of one file.
    encoded_bytes = encoded->size();
    benchmark::DoNotOptimize(encoded->data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
  state.counters["payload_MiB"] = static_cast<double>(bytes) / (1024.0 * 1024.0);
  state.counters["arrow_MiB"] = static_cast<double>(encoded_bytes) / (1024.0 * 1024.0);
  state.counters["peak_rss_MiB"] = bench_support::peak_rss_mib();
}
BENCHMARK(BM_LogsFrameAndArrow)->Unit(benchmark::kMillisecond);

// The frame alone, to tell its share from the encoder's.
void BM_LogsFrameOnly(benchmark::State& state) {
  const auto& source = source_rows();
  for (auto _ : state) {
    state.PauseTiming();
    auto rows = source;
    state.ResumeTiming();
    auto frames = prax::grafana::logs_frame(std::move(rows), {});
    if (!frames) {
      state.SkipWithError("logs_frame failed");
      break;
    }
    benchmark::DoNotOptimize(frames->data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * payload_bytes(source)));
}
BENCHMARK(BM_LogsFrameOnly)->Unit(benchmark::kMillisecond);

void BM_MemcpySameBytes(benchmark::State& state) {
  const std::size_t bytes = payload_bytes(source_rows());
  std::vector<char> from(bytes, 'x');
  // Zero-filled here, so the destination's memory is already written once before timing starts.
  std::vector<char> to(bytes);
  for (auto _ : state) {
    std::memcpy(to.data(), from.data(), bytes);
    benchmark::DoNotOptimize(to.data());
    // Makes the compiler treat the copied bytes as observed, so it cannot drop the memcpy.
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
  state.counters["payload_MiB"] = static_cast<double>(bytes) / (1024.0 * 1024.0);
  state.counters["peak_rss_MiB"] = bench_support::peak_rss_mib();
}
BENCHMARK(BM_MemcpySameBytes)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
