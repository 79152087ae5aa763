// Encoding frames into Arrow IPC files, each beside a memcpy of the same number of bytes
// so that the figures can be read as a fraction of this machine's copy speed.
//   numeric: 100,000 rows of time and float64 (the shape of a long metric series)
//   strings: 1,000 rows of 7 string columns, about 32 MiB of text (a page of log rows)
// The encodings write into one buffer kept over the iterations, as the memcpy writes into
// one target: both then write warm memory. BM_EncodeStringFrameIntoFreshBuffer shows
// what a fresh buffer per file adds: the kernel's clearing of the new pages.

#include <cstring>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "backend/arrow_ipc.hpp"
#include "support/payload_counters.hpp"

namespace {

using namespace platform::backend;

Frame numeric_frame() {
  constexpr std::size_t kRows = 100'000;
  TimeColumn times(kRows);
  Float64Column values(kRows);
  for (std::size_t i = 0; i < kRows; ++i) {
    times[i] = TimeNs{std::chrono::seconds{1'700'000'000 + static_cast<std::int64_t>(i)}};
    values[i] = 0.5 * static_cast<double>(i);
  }
  return Frame{.name = "cpu",
               .fields = {{.name = "Time", .values = std::move(times)},
                          {.name = "cpu", .values = std::move(values), .labels = {{"host", "a"}}}}};
}

Frame string_frame() {
  constexpr std::size_t kRows = 1'000;
  constexpr std::size_t kColumns = 7;
  constexpr std::size_t kBytesPerValue = (32u << 20) / (kRows * kColumns);  // about 32 MiB in all
  Frame frame{.name = "Logs"};
  for (std::size_t c = 0; c < kColumns; ++c) {
    StringColumn column(kRows);
    for (std::size_t r = 0; r < kRows; ++r)
      column[r] = std::string(kBytesPerValue, static_cast<char>('a' + (r + c) % 26));
    frame.fields.push_back({.name = "text" + std::to_string(c), .values = std::move(column)});
  }
  return frame;
}

void encode(benchmark::State& state, const Frame& frame) {
  std::string file;
  if (!encode_arrow_ipc_into(frame, "A", file)) {
    state.SkipWithError("the frame cannot be encoded");
    return;
  }
  for (auto _ : state) {
    auto written = encode_arrow_ipc_into(frame, "A", file);
    benchmark::DoNotOptimize(written);
    benchmark::DoNotOptimize(file.data());
    benchmark::ClobberMemory();
  }
  bench_support::report_payload(state, file.size());
}

void encode_fresh(benchmark::State& state, const Frame& frame) {
  const std::size_t size = encode_arrow_ipc(frame, "A").value().size();
  for (auto _ : state) {
    auto bytes = encode_arrow_ipc(frame, "A");
    benchmark::DoNotOptimize(bytes->data());
  }
  bench_support::report_payload(state, size);
}

void copy(benchmark::State& state, const Frame& frame) {
  const std::size_t size = encode_arrow_ipc(frame, "A").value().size();
  std::vector<char> source(size, 'x');
  std::vector<char> target(size);
  for (auto _ : state) {
    std::memcpy(target.data(), source.data(), size);
    benchmark::DoNotOptimize(target.data());
    benchmark::ClobberMemory();
  }
  bench_support::report_payload(state, size);
}

const Frame& numeric() {
  static const Frame frame = numeric_frame();
  return frame;
}
const Frame& strings() {
  static const Frame frame = string_frame();
  return frame;
}

void BM_EncodeNumericFrame(benchmark::State& state) { encode(state, numeric()); }
void BM_MemcpyNumericFrameBytes(benchmark::State& state) { copy(state, numeric()); }
void BM_EncodeStringFrame(benchmark::State& state) { encode(state, strings()); }
void BM_MemcpyStringFrameBytes(benchmark::State& state) { copy(state, strings()); }
void BM_EncodeStringFrameIntoFreshBuffer(benchmark::State& state) { encode_fresh(state, strings()); }

BENCHMARK(BM_EncodeNumericFrame);
BENCHMARK(BM_MemcpyNumericFrameBytes);
BENCHMARK(BM_EncodeStringFrame);
BENCHMARK(BM_MemcpyStringFrameBytes);
BENCHMARK(BM_EncodeStringFrameIntoFreshBuffer);

}  // namespace

BENCHMARK_MAIN();
