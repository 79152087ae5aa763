// The memory one call of each record road takes over the page it reads: the log records
// and the trace-by-ID roads read a page of about 32 MiB from the test store on loopback
// gRPC (fetch_signal_records), build their frame (logs_frame, trace_frame) and encode it
// (encode_arrow_ipc), one call per iteration.
//
// Counters, each a multiple of the page's payload bytes:
//   rows_peak_x_payload   resident peak growth up to the decoded rows
//   peak_x_payload        resident peak growth up to the built frame (records -> rows -> frame)
//   arrow_peak_x_payload  resident peak growth up to the encoded frame (the whole call)
//   rss_left_x_payload    resident growth left once the call's results are released
// Before each call the heap's free memory is handed back (malloc_trim) and the peak is
// reset (/proc/self/clear_refs), so each figure is that call's own; the worst call of the
// run is reported. The figures include what the in-process test store and gRPC hold while
// they send the page: BM_ReceiveRecordPageMemory, the bare peer, is that alone.

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <malloc.h>
#include <nlohmann/json.hpp>

#include "prax_grafana/logs/logs_frame.hpp"
#include "prax_grafana/traces/trace_frame.hpp"
#include "prax_sorvik/native.hpp"
#include "prax_sorvik/record_retrieval.hpp"
#include "support/record_page_store.hpp"
#include <backend/arrow_ipc.hpp>

namespace {

namespace asio = boost::asio;
namespace v1 = sorvik::v1;
using Json = nlohmann::ordered_json;
using bench_support::RecordPageStore;
using bench_support::run;

// Escapes make the texts' JSON longer than the texts, so the pages aim a little below the
// 32 MiB budget of one retrieval.
constexpr std::size_t kPageBytes = std::size_t{31} << 20;
constexpr double kMiB = 1024.0 * 1024.0;

// ---- Resident memory of this process ----

std::size_t status_kib(std::string_view key) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with(key)) return std::stoul(line.substr(key.size()));
  }
  throw std::runtime_error(fmt::format("no {} in /proc/self/status", key));
}
std::size_t rss_bytes() { return status_kib("VmRSS:") * 1024; }
std::size_t peak_bytes() { return status_kib("VmHWM:") * 1024; }

// Hands free heap memory back and starts a new peak at the current resident size.
std::size_t settle() {
  malloc_trim(0);
  std::ofstream("/proc/self/clear_refs") << "5";
  return rss_bytes();
}

// ---- Pages ----

std::string words(std::size_t index, std::size_t length) {
  static constexpr std::string_view kWords[] = {
      "request",    "failed", "user", "timeout", "GET",  "/api/v1/orders", "status=500",  "retrying",
      "connection", "reset",  "by",   "peer",    "élan", "\"quoted\"",     "line\nbreak", "id=42"};
  std::string text;
  text.reserve(length + 16);
  for (std::size_t word = index; text.size() < length; word = word * 7 + 3) {
    text += kWords[word % std::size(kWords)];
    text += ' ';
  }
  text.resize(length);
  while (!text.empty() && static_cast<unsigned char>(text.back()) >= 0x80) text.pop_back();
  return text;
}

Json typed(const char* type, Json value) { return {{"type", type}, {"value", std::move(value)}}; }

Json attributes(std::size_t index, int count, std::string_view prefix) {
  Json members = Json::object();
  for (int i = 0; i < count; ++i) {
    const std::string key = fmt::format("{}.attribute_{:02}", prefix, i);
    switch (i % 4) {
      case 0: members[key] = typed("string", words(index + i, 12 + (index + i) % 40)); break;
      case 1: members[key] = typed("integer", static_cast<std::int64_t>((index * 31 + i) % 100000) - 500); break;
      case 2: members[key] = typed("double", static_cast<double>((index * 17 + i) % 100000) / 7.0); break;
      default: members[key] = typed("boolean", (index + i) % 2 == 0); break;
    }
  }
  return members;
}

Json resource(std::size_t index) {
  return {{"attributes",
           {{"service.name", typed("string", "checkout")},
            {"host.name", typed("string", fmt::format("web-{}", index % 16))},
            {"process.pid", typed("integer", 4242)},
            {"deployment.environment", typed("string", "production")}}}};
}

std::string log_record(std::size_t index, std::size_t body_length) {
  return Json{
      {"schema_version", 1},
      {"signal", "log"},
      {"record_id", fmt::format("rec-{}", index)},
      {"collector_id", "collector-eu-1"},
      {"timestamp_ms", 1'700'000'000'000 + static_cast<std::int64_t>(index)},
      {"timestamp_ns", std::to_string(1'700'000'000'000'000'000 + index * 1000)},
      {"observed_timestamp_ns", std::to_string(1'700'000'000'000'000'500 + index * 1000)},
      {"severity_number", 9 + static_cast<int>(index % 12)},
      {"severity_text", "INFO"},
      {"body_text", words(index, body_length)},
      {"body", typed("string", words(index + 1, 64))},
      {"trace_id", "0af7651916cd43dd8448eb211c80319c"},
      {"span_id", "b7ad6b7169203331"},
      {"flags", 1},
      {"resource", resource(index)},
      {"scope", {{"name", "app.logger"}, {"version", "1.4.2"}, {"attributes", Json::object()}}},
      {"attributes", attributes(index, 30, "app")},
      {"dropped_attributes_count", 0},
      {"event_name", ""},
  }
      .dump();
}

// A span whose events carry long stack traces, as failing requests' spans do.
std::string span_record(std::size_t index, std::size_t trace_length) {
  Json events = Json::array();
  for (int e = 0; e < 8; ++e) {
    Json event_attributes = attributes(index + e, 3, "event");
    event_attributes["exception.stacktrace"] = typed("string", words(index * 8 + e, trace_length));
    events.push_back({{"name", "exception"},
                      {"timestamp_ns", std::to_string(1'700'000'000'000'000'000 + index * 1000 + e)},
                      {"attributes", std::move(event_attributes)}});
  }
  Json links = Json::array();
  for (int l = 0; l < 2; ++l) {
    links.push_back({{"trace_id", "4bf92f3577b34da6a3ce929d0e0e4736"},
                     {"span_id", fmt::format("{:016x}", index * 2 + l)},
                     {"attributes", attributes(index + l, 2, "link")}});
  }
  return Json{
      {"schema_version", 1},
      {"signal", "span"},
      {"collector_id", "collector-eu-1"},
      {"trace_id", "0af7651916cd43dd8448eb211c80319c"},
      {"span_id", fmt::format("{:016x}", index)},
      {"parent_span_id", index == 0 ? std::string() : fmt::format("{:016x}", index / 2)},
      {"trace_state", ""},
      {"name", fmt::format("GET /api/v1/orders/{}", index)},
      {"kind", "server"},
      {"start_ms", 1'700'000'000'000 + static_cast<std::int64_t>(index)},
      {"end_ms", 1'700'000'000'100 + static_cast<std::int64_t>(index)},
      {"start_ns", std::to_string(1'700'000'000'000'000'000 + index * 1000)},
      {"end_ns", std::to_string(1'700'000'000'100'000'000 + index * 1000)},
      {"duration_ns", 100'000'000},
      {"status", {{"code", index % 3 == 0 ? "error" : "ok"}, {"message", "upstream reset"}}},
      {"resource", resource(index)},
      {"scope", {{"name", "app.tracer"}, {"version", "1.4.2"}, {"attributes", attributes(index, 2, "scope")}}},
      {"attributes", attributes(index, 24, "http")},
      {"events", std::move(events)},
      {"links", std::move(links)},
      {"flags", 1},
      {"dropped_attributes_count", 0},
      {"dropped_events_count", 0},
      {"dropped_links_count", 0},
  }
      .dump();
}

// `count` records of `make(index, length)` whose payloads add up to about 32 MiB: the
// length fills what the rest of each record leaves.
template <typename Make>
std::vector<std::string> page_of(std::size_t count, std::size_t parts, Make make) {
  const std::size_t rest = make(0, 0).size();
  const std::size_t length = (kPageBytes / count - rest) / parts;
  std::vector<std::string> payloads;
  payloads.reserve(count);
  std::size_t total = 0;
  for (std::size_t i = 0; i < count; ++i) {
    payloads.push_back(make(i, length));
    total += payloads.back().size();
  }
  if (total > prax::sorvik::kMaxSignalResponseBytes) throw std::runtime_error("the page exceeds the budget");
  return payloads;
}

std::string path_of(std::size_t i) { return fmt::format("records/2026/12/21/{}", i); }

// One test store per page, built on first use and kept to the end (gRPC finishes late).
RecordPageStore& log_page(std::size_t count) {
  static RecordPageStore* long_bodies = nullptr;
  static RecordPageStore* short_bodies = nullptr;
  RecordPageStore*& page = count == 1000 ? long_bodies : short_bodies;
  if (page == nullptr) page = new RecordPageStore(page_of(count, 1, log_record), path_of);
  return *page;
}

RecordPageStore& span_page() {
  static RecordPageStore* page = new RecordPageStore(page_of(1000, 8, span_record), path_of);
  return *page;
}

// ---- The roads ----

struct CallFigures {
  double rows_peak = 0;
  double frame_peak = 0;
  double arrow_peak = 0;
  double left = 0;
};

void report(benchmark::State& state, const RecordPageStore& page, const CallFigures& worst) {
  const auto payload = static_cast<double>(page.total_bytes);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * page.total_bytes));
  state.counters["payload_MiB"] = payload / kMiB;
  state.counters["rows_peak_x_payload"] = worst.rows_peak / payload;
  state.counters["peak_x_payload"] = worst.frame_peak / payload;
  state.counters["arrow_peak_x_payload"] = worst.arrow_peak / payload;
  state.counters["rss_left_x_payload"] = worst.left / payload;
}

double growth(std::size_t now, std::size_t base) { return now > base ? static_cast<double>(now - base) : 0.0; }

void keep_worst(CallFigures& worst, const CallFigures& call) {
  worst.rows_peak = std::max(worst.rows_peak, call.rows_peak);
  worst.frame_peak = std::max(worst.frame_peak, call.frame_peak);
  worst.arrow_peak = std::max(worst.arrow_peak, call.arrow_peak);
  worst.left = std::max(worst.left, call.left);
}

template <typename Record, typename BuildFrame>
void road(benchmark::State& state, RecordPageStore& page, std::string_view signal, bool complete_trace,
          BuildFrame build_frame) {
  CallFigures worst;
  for (auto _ : state) {
    state.PauseTiming();
    const std::size_t base = settle();
    state.ResumeTiming();
    CallFigures call;
    {
      auto records = run(page.io, prax::sorvik::fetch_signal_records<Record>(
                                      *page.client, v1::NativeQuery{}, std::string(signal), std::string(),
                                      static_cast<std::uint32_t>(page.payloads.size()), complete_trace));
      if (!records || records->rows.size() != page.payloads.size()) {
        state.SkipWithError(records ? "the retrieval read a short page" : records.error().message().c_str());
        break;
      }
      call.rows_peak = growth(peak_bytes(), base);
      auto frames = build_frame(std::move(*records));
      if (!frames || frames->size() != 1) {
        state.SkipWithError("the frame failed");
        break;
      }
      call.frame_peak = growth(peak_bytes(), base);
      auto file = platform::backend::encode_arrow_ipc(frames->front(), "A");
      if (!file) {
        state.SkipWithError("the encoding failed");
        break;
      }
      benchmark::DoNotOptimize(file->data());
      call.arrow_peak = growth(peak_bytes(), base);
    }
    state.PauseTiming();
    call.left = growth(rss_bytes(), base);
    keep_worst(worst, call);
    state.ResumeTiming();
  }
  report(state, page, worst);
}

// The bare peer of both roads: the same index query and BatchGets, each answer dropped as
// it arrives, so the figure is what the test store, gRPC and the store client take to move
// the page, with nothing decoded or kept.
asio::awaitable<std::size_t> receive_page(RecordPageStore& page) {
  auto index = co_await prax::sorvik::run_native_query(*page.client, v1::NativeQuery{}, "log", std::string(),
                                                       static_cast<std::uint32_t>(page.payloads.size()));
  if (!index) co_return 0;
  std::size_t received = 0;
  const std::span<const prax::sorvik::SelectedRecord> all(page.selected);
  for (std::size_t first = 0; first < all.size(); first += prax::sorvik::kBatchGetChunkItems) {
    const auto chunk = all.subspan(first, std::min(prax::sorvik::kBatchGetChunkItems, all.size() - first));
    auto answer = co_await prax::sorvik::read_batch_chunk(*page.client, chunk);
    if (!answer) co_return 0;
    for (const auto& outcome : answer->outcomes()) received += outcome.object().bytes().size();
  }
  co_return received;
}

void BM_ReceiveRecordPageMemory(benchmark::State& state) {
  RecordPageStore& page = state.range(0) == 0 ? span_page() : log_page(static_cast<std::size_t>(state.range(0)));
  CallFigures worst;
  for (auto _ : state) {
    state.PauseTiming();
    const std::size_t base = settle();
    state.ResumeTiming();
    if (run(page.io, receive_page(page)) != page.total_bytes) {
      state.SkipWithError("the store did not send the whole page");
      break;
    }
    CallFigures call;
    call.rows_peak = call.frame_peak = call.arrow_peak = growth(peak_bytes(), base);
    call.left = growth(rss_bytes(), base);
    keep_worst(worst, call);
  }
  report(state, page, worst);
}

void BM_LogRecordsRoadMemory(benchmark::State& state) {
  road<prax::sorvik::StoredLog>(state, log_page(static_cast<std::size_t>(state.range(0))), "log", false,
                                [](prax::sorvik::SignalRecords<prax::sorvik::StoredLog> records) {
                                  return prax::grafana::logs_frame(std::move(records.rows), records.next_page_token);
                                });
}

void BM_TraceByIdRoadMemory(benchmark::State& state) {
  road<prax::sorvik::StoredSpan>(
      state, span_page(), "span", true, [](prax::sorvik::SignalRecords<prax::sorvik::StoredSpan> records) {
        return prax::grafana::trace_frame(std::move(records.rows), records.next_page_token, true);
      });
}

// 0: the span page; otherwise the log page of that many records.
BENCHMARK(BM_ReceiveRecordPageMemory)->Arg(1000)->Arg(4700)->Arg(0)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_LogRecordsRoadMemory)->Arg(1000)->Arg(4700)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_TraceByIdRoadMemory)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

int main(int argc, char** argv) {
  // The test store serves the page from gRPC's threads in this same process, and glibc
  // keeps each thread's freed memory in an arena of its own: with one arena (unless the
  // environment chooses otherwise) the figures show what a call holds, not how the
  // allocator spreads the store's threads, which is the allocator policy's concern.
  if (std::getenv("MALLOC_ARENA_MAX") == nullptr) mallopt(M_ARENA_MAX, 1);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
