// Decoding a page of stored log records (the 32 MiB budget of one retrieval) into rows,
// against a bare simdjson DOM parse of the same bytes, with the heap the rows take.
//
// Two page shapes of about 32 MiB each: 1,000 records with long bodies, and 4,700 records
// with shorter bodies; every record carries about 30 typed attributes.

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <new>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <malloc.h>
#include <nlohmann/json.hpp>
#include <simdjson.h>
#include <sys/resource.h>

#include "prax_sorvik/stored_log.hpp"

// Counting allocator: live and peak heap bytes of everything allocated through operator
// new (std::string, nlohmann::json, vectors). simdjson's own aligned buffers bypass it and
// show in the resident-set figure instead.
namespace {
// The benchmark runs on one thread, so plain relaxed loads and stores suffice and keep the
// counting cheap (no locked instructions on every allocation).
std::atomic<std::size_t> g_live_bytes{0};
std::atomic<std::size_t> g_peak_bytes{0};

void note_allocation(void* pointer) {
  if (pointer == nullptr) return;
  const std::size_t live = g_live_bytes.load(std::memory_order_relaxed) + malloc_usable_size(pointer);
  g_live_bytes.store(live, std::memory_order_relaxed);
  if (live > g_peak_bytes.load(std::memory_order_relaxed)) g_peak_bytes.store(live, std::memory_order_relaxed);
}
void note_release(void* pointer) {
  if (pointer == nullptr) return;
  g_live_bytes.store(g_live_bytes.load(std::memory_order_relaxed) - malloc_usable_size(pointer),
                     std::memory_order_relaxed);
}
void* counted_new(std::size_t size) {
  void* pointer = std::malloc(size == 0 ? 1 : size);
  if (pointer == nullptr) throw std::bad_alloc();
  note_allocation(pointer);
  return pointer;
}
void* counted_aligned_new(std::size_t size, std::align_val_t alignment) {
  void* pointer = nullptr;
  if (posix_memalign(&pointer, std::max(sizeof(void*), static_cast<std::size_t>(alignment)), size == 0 ? 1 : size) !=
      0) {
    throw std::bad_alloc();
  }
  note_allocation(pointer);
  return pointer;
}
void counted_delete(void* pointer) noexcept {
  note_release(pointer);
  std::free(pointer);
}
}  // namespace

void* operator new(std::size_t size) { return counted_new(size); }
void* operator new[](std::size_t size) { return counted_new(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return counted_new(size);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return counted_new(size);
  } catch (...) {
    return nullptr;
  }
}
void* operator new(std::size_t size, std::align_val_t alignment) { return counted_aligned_new(size, alignment); }
void* operator new[](std::size_t size, std::align_val_t alignment) { return counted_aligned_new(size, alignment); }
void operator delete(void* pointer) noexcept { counted_delete(pointer); }
void operator delete[](void* pointer) noexcept { counted_delete(pointer); }
void operator delete(void* pointer, std::size_t) noexcept { counted_delete(pointer); }
void operator delete[](void* pointer, std::size_t) noexcept { counted_delete(pointer); }
void operator delete(void* pointer, std::align_val_t) noexcept { counted_delete(pointer); }
void operator delete[](void* pointer, std::align_val_t) noexcept { counted_delete(pointer); }
void operator delete(void* pointer, std::size_t, std::align_val_t) noexcept { counted_delete(pointer); }
void operator delete[](void* pointer, std::size_t, std::align_val_t) noexcept { counted_delete(pointer); }

namespace {

constexpr std::size_t kPageBytes = std::size_t{32} << 20;

std::string words(std::mt19937& random, std::size_t length) {
  static constexpr std::string_view kWords[] = {
      "request",    "failed", "user", "timeout", "GET",  "/api/v1/orders", "status=500",  "retrying",
      "connection", "reset",  "by",   "peer",    "élan", "\"quoted\"",     "line\nbreak", "id=42"};
  std::string text;
  text.reserve(length + 16);
  while (text.size() < length) {
    text += kWords[random() % std::size(kWords)];
    text += ' ';
  }
  text.resize(length);
  // Keep the cut inside ASCII so the text stays valid UTF-8.
  while (!text.empty() && static_cast<unsigned char>(text.back()) >= 0x80) text.pop_back();
  return text;
}

nlohmann::json typed(const char* type, nlohmann::json value) { return {{"type", type}, {"value", std::move(value)}}; }

std::string make_log(std::mt19937& random, std::size_t index, std::size_t body_length) {
  nlohmann::json attributes = nlohmann::json::object();
  for (int i = 0; i < 30; ++i) {
    const std::string key = "app.attribute_" + std::to_string(i);
    switch (i % 4) {
      case 0: attributes[key] = typed("string", words(random, 12 + random() % 40)); break;
      case 1: attributes[key] = typed("int", static_cast<std::int64_t>(random() % 100000) - 500); break;
      case 2: attributes[key] = typed("double", (random() % 100000) / 7.0); break;
      default: attributes[key] = typed("bool", random() % 2 == 0); break;
    }
  }
  const std::string body_text = words(random, body_length);
  const nlohmann::json record = {
      {"schema_version", 1},
      {"signal", "log"},
      {"record_id", "rec-" + std::to_string(index)},
      {"collector_id", "collector-eu-1"},
      {"timestamp_ms", 1700000000000 + static_cast<std::int64_t>(index)},
      {"timestamp_ns", std::to_string(1700000000000000000 + index * 1000)},
      {"observed_timestamp_ns", std::to_string(1700000000000000500 + index * 1000)},
      {"severity_number", 9 + static_cast<int>(index % 12)},
      {"severity_text", "INFO"},
      {"body_text", body_text},
      {"body", typed("string", words(random, 64))},
      {"trace_id", "0af7651916cd43dd8448eb211c80319c"},
      {"span_id", "b7ad6b7169203331"},
      {"flags", 1},
      {"resource",
       {{"attributes",
         {{"service.name", typed("string", "checkout")},
          {"host.name", typed("string", "web-" + std::to_string(index % 16))},
          {"process.pid", typed("int", 4242)},
          {"deployment.environment", typed("string", "production")}}}}},
      {"scope", {{"name", "app.logger"}, {"version", "1.4.2"}, {"attributes", nlohmann::json::object()}}},
      {"attributes", attributes},
      {"dropped_attributes_count", 0},
      {"event_name", ""},
  };
  return record.dump();
}

// A page of `count` records whose payloads add up to about 32 MiB.
const std::vector<std::string>& page(std::size_t count) {
  static std::vector<std::string> long_bodies;
  static std::vector<std::string> short_bodies;
  std::vector<std::string>& payloads = count == 1000 ? long_bodies : short_bodies;
  if (payloads.empty()) {
    std::mt19937 random(7);
    const std::size_t probe = make_log(random, 0, 0).size();  // size of everything but the body
    const std::size_t body_length = kPageBytes / count - probe;
    payloads.reserve(count);
    for (std::size_t i = 0; i < count; ++i) payloads.push_back(make_log(random, i, body_length));
  }
  return payloads;
}

std::size_t total_bytes(const std::vector<std::string>& payloads) {
  std::size_t total = 0;
  for (const std::string& payload : payloads) total += payload.size();
  return total;
}

// CPU time of this thread: the figures are per core, and the machine may be busy.
double thread_cpu_seconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

double simdjson_seconds(simdjson::dom::parser& parser, const std::vector<std::string>& payloads) {
  const double start = thread_cpu_seconds();
  for (const std::string& payload : payloads) {
    simdjson::dom::element root;
    if (parser.parse(payload.data(), payload.size(), true).get(root) != simdjson::SUCCESS) std::abort();
    benchmark::DoNotOptimize(root);
  }
  return thread_cpu_seconds() - start;
}

double max_rss_mib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

// The bare parse: the reference figure.
void BM_SimdjsonDomParse(benchmark::State& state) {
  const auto& payloads = page(static_cast<std::size_t>(state.range(0)));
  simdjson::dom::parser parser;
  for (auto _ : state) {
    for (const std::string& payload : payloads) {
      simdjson::dom::element root;
      if (parser.parse(payload.data(), payload.size(), true).get(root) != simdjson::SUCCESS) std::abort();
      benchmark::DoNotOptimize(root);
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * total_bytes(payloads)));
}

// Decoding into rows, as one retrieval does; each iteration also times a bare simdjson
// parse of the same bytes (outside the measured time) for the ratio.
void BM_DecodeStoredLogPage(benchmark::State& state) {
  const auto& payloads = page(static_cast<std::size_t>(state.range(0)));
  const std::size_t bytes = total_bytes(payloads);
  simdjson::dom::parser reference;
  double reference_seconds = 0;
  double decode_seconds = 0;
  std::size_t peak_row_bytes = 0;
  std::vector<prax::sorvik::StoredLog> rows;
  for (auto _ : state) {
    state.PauseTiming();
    reference_seconds += simdjson_seconds(reference, payloads);
    // The retrieval hands each payload over to its row as the store client received it:
    // in a buffer of exactly its size, which copies of the page's payloads also have.
    std::vector<std::string> received = payloads;
    const std::size_t live_before = g_live_bytes.load();
    g_peak_bytes.store(live_before);
    state.ResumeTiming();
    const double decode_start = thread_cpu_seconds();

    rows.reserve(received.size());
    for (std::string& payload : received) {
      auto row = prax::sorvik::decode_stored_log_in_place(std::move(payload));
      if (!row) std::abort();
      rows.push_back(std::move(*row));
    }
    benchmark::DoNotOptimize(rows.data());
    decode_seconds += thread_cpu_seconds() - decode_start;

    state.PauseTiming();
    peak_row_bytes = std::max(peak_row_bytes, g_peak_bytes.load() - live_before);
    // Release everything, the row buffer included, while the clock is stopped: freeing
    // its big block makes glibc consolidate all the small freed blocks, which is the
    // cost of releasing rows, not of decoding them.
    { const auto released = std::move(rows); }
    { const auto released = std::move(received); }
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
  const double mib = static_cast<double>(bytes) / (1 << 20);
  const double processed_mb = static_cast<double>(bytes) * static_cast<double>(state.iterations()) / 1e6;
  state.counters["payload_MiB"] = mib;
  state.counters["simdjson_MB_per_s"] = processed_mb / reference_seconds;
  state.counters["decode_MB_per_s"] = processed_mb / decode_seconds;
  state.counters["ratio_vs_simdjson"] = reference_seconds / decode_seconds;
  // Rows plus decoding scratch at their peak, and that with the payloads themselves held.
  state.counters["rows_peak_x_payload"] = static_cast<double>(peak_row_bytes) / static_cast<double>(bytes);
  state.counters["peak_x_payload"] = static_cast<double>(peak_row_bytes + bytes) / static_cast<double>(bytes);
  state.counters["max_rss_MiB"] = max_rss_mib();
}

BENCHMARK(BM_SimdjsonDomParse)->Arg(1000)->Arg(4700)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodeStoredLogPage)->Arg(1000)->Arg(4700)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
