// Large answers through the real plugin binary, repeated: what one call costs the plugin's
// memory at its peak, and what stays resident after many. Each road gets a fresh plugin
// (TLS to the test store on loopback) and one large answer the store serves again and again:
//   metric         1,000 series x 100 points in the store's usual wire shape;
//   metric strict  the same answer with an unknown field in every time bucket, which only
//                  the strict walk of the aggregation tree reads;
//   logs           one page of 1,000 stored log records of about 32 KiB (32 MiB);
//   traces         one trace of 1,000 stored spans of about 16 KiB (16 MiB).
// Each run measures the plugin's idle VmRSS, then one call alone (its VmHWM growth over
// idle), then kRepeatedCalls identical calls from kHostThreads host threads (the VmRSS
// left over idle, and the VmHWM growth of the whole run). The counters are those growths
// divided by the answer's payload, so they compare across machines and loads:
//   peak_x_payload       one call's peak growth / payload
//   rss_left_x_payload   VmRSS growth after the repeated calls / payload
//   run_peak_x_payload   peak growth over the repeated calls / payload
//   ms_per_call          wall time of the repeated calls / their number
// The mixed run sends kMixedCalls calls that cycle over all roads to one plugin and
// reports the RSS left after each half, so a trend shows as rss_trend_x_payload > 0.
//
// LARGE_ANSWERS_PLUGIN_ENV adds variables to the plugin's environment only (for example
// "LD_PRELOAD=/usr/lib/x86_64-linux-gnu/libjemalloc.so.2 MALLOC_ARENA_MAX=2"), so that
// allocation policies can be compared on the same binary; LARGE_ANSWERS_PLUGIN_BINARY
// runs another build of the plugin instead (an earlier one, to compare with).

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <grpcpp/channel.h>
#include <grpcpp/client_context.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/support/channel_arguments.h>
#include <nlohmann/json.hpp>

#include "host/host_records.hpp"
#include "host/plugin_session.hpp"
#include "plugin_test_support.hpp"
#include "pluginv2/backend.grpc.pb.h"
#include "support/peak_rss.hpp"
#include "support/plugin_under_bench.hpp"
#include "support/process_memory.hpp"
#include "testing_store/store_server.hpp"

namespace {

using namespace std::chrono_literals;
namespace v1 = ::sorvik::v1;

constexpr int kHostThreads = 4;
constexpr int kRepeatedCalls = 50;
constexpr int kMixedCalls = 200;
constexpr int kSeries = 1000;
constexpr int kPoints = 100;
constexpr int kRecords = 1000;
constexpr std::size_t kLogBytes = 32 * 1024;
constexpr std::size_t kSpanBytes = 16 * 1024;
constexpr const char* kTraceId = "0af7651916cd43dd8448eb211c80319c";

// Each road is a data source of its own bucket, so one store serves them all.
enum class Road { metric, metric_strict, logs, traces };
constexpr Road kRoads[] = {Road::metric, Road::metric_strict, Road::logs, Road::traces};

std::string bucket_of(Road road) {
  switch (road) {
    case Road::metric: return "metrics";
    case Road::metric_strict: return "metrics-strict";
    case Road::logs: return "logs";
    case Road::traces: return "traces";
  }
  return "";
}

v1::QueryRecordsResponse metric_answer() {
  std::vector<std::vector<std::pair<std::uint64_t, double>>> series(kSeries);
  for (int s = 0; s < kSeries; ++s) {
    for (int p = 0; p < kPoints; ++p) {
      series[s].emplace_back(1'700'000'000'000 + static_cast<std::uint64_t>(p) * 1000, 0.25 + s * 0.001 + p * 1.0625);
    }
  }
  return prax::grafana::test::metric_answer(series);
}

// The same answer with a field the interface does not know in every time bucket: valid
// protobuf, which the usual-shape reader leaves to the strict walk.
v1::QueryRecordsResponse strict_walk_answer() {
  auto answer = metric_answer();
  for (auto& entry : *answer.mutable_aggregation_results(1)->mutable_bucket()->mutable_entries()) {
    for (auto& bucket : *entry.mutable_children(0)->mutable_bucket()->mutable_entries()) {
      bucket.GetReflection()->MutableUnknownFields(&bucket)->AddLengthDelimited(1000, "unknown-to-us");
    }
  }
  return answer;
}

std::string filler(std::size_t size, std::size_t seed) {
  std::string text(size, 'a');
  for (std::size_t c = 0; c < text.size(); c += 61) text[c] = static_cast<char>('a' + (c + seed) % 26);
  return text;
}

std::string stored_log(std::size_t i) {
  return nlohmann::ordered_json{
      {"schema_version", 3},
      {"signal", "log"},
      {"record_id", fmt::format("rec-{}", i)},
      {"collector_id", "collector-a"},
      {"timestamp_ms", 1700000000123 + static_cast<std::int64_t>(i)},
      {"timestamp_ns", "1700000000123456789"},
      {"observed_timestamp_ns", "1700000000200000000"},
      {"severity_number", 9},
      {"severity_text", "INFO"},
      {"body_text", filler(kLogBytes, i)},
      {"body", "request served"},
      {"trace_id", kTraceId},
      {"span_id", "b7ad6b7169203331"},
      {"flags", 1},
      {"resource", {{"attributes", {{"host.name", {{"type", "string"}, {"value", "web-1"}}}}}}},
      {"scope", {{"name", "app.logger"}, {"version", "1.2.0"}}},
      {"attributes", {{"app.note", {{"type", "string"}, {"value", fmt::format("note {}", i)}}}}},
      {"dropped_attributes_count", 0},
      {"event_name", ""}}
      .dump();
}

std::string stored_span(std::size_t i) {
  return nlohmann::ordered_json{
      {"schema_version", 3},
      {"signal", "span"},
      {"collector_id", "collector-a"},
      {"trace_id", kTraceId},
      {"span_id", fmt::format("{:016x}", i + 1)},
      {"parent_span_id", ""},
      {"trace_state", ""},
      {"name", fmt::format("GET /orders/{}", i)},
      {"kind", "SPAN_KIND_SERVER"},
      {"start_ms", 1700000000123 + static_cast<std::int64_t>(i)},
      {"end_ms", 1700000000223},
      {"start_ns", "1700000000123000000"},
      {"end_ns", "1700000000223000000"},
      {"duration_ns", 100000000},
      {"status", {{"code", "STATUS_CODE_UNSET"}, {"message", ""}}},
      {"resource", {{"attributes", {{"service.name", {{"type", "string"}, {"value", "checkout"}}}}}}},
      {"scope", {{"name", "app.tracer"}, {"version", "1.0.0"}}},
      {"attributes", {{"http.request.body", {{"type", "string"}, {"value", filler(kSpanBytes, i)}}}}},
      {"events", nlohmann::ordered_json::array()},
      {"links", nlohmann::ordered_json::array()},
      {"flags", 1},
      {"dropped_attributes_count", 0},
      {"dropped_events_count", 0},
      {"dropped_links_count", 0}}
      .dump();
}

// Every answer, built once; the payload of a road is the answer's bytes the store sends
// for it (the records query answer, or the stored records of the page).
struct Answers {
  v1::QueryRecordsResponse metric = metric_answer();
  v1::QueryRecordsResponse strict = strict_walk_answer();
  std::vector<std::string> logs;
  std::vector<std::string> spans;

  Answers() {
    for (std::size_t i = 0; i < kRecords; ++i) {
      logs.push_back(stored_log(i));
      spans.push_back(stored_span(i));
    }
  }

  std::size_t payload(Road road) const {
    const auto sum = [](const std::vector<std::string>& records) {
      std::size_t bytes = 0;
      for (const auto& record : records) bytes += record.size();
      return bytes;
    };
    switch (road) {
      case Road::metric: return metric.ByteSizeLong();
      case Road::metric_strict: return strict.ByteSizeLong();
      case Road::logs: return sum(logs);
      case Road::traces: return sum(spans);
    }
    return 0;
  }
};

const Answers& answers() {
  static const Answers* instance = new Answers();
  return *instance;
}

std::string record_path(std::size_t i) { return fmt::format("records/{}", i); }

// Serves every road's answer, told apart by the bucket of the request.
void serve_answers(testing::store::StoreServer& store) {
  store.on_query_records(
      [](std::uint64_t, const v1::QueryRecordsRequest& request) -> testing::store::QueryRecordsAnswer {
        const Answers& all = answers();
        if (request.bucket() == bucket_of(Road::metric)) return all.metric;
        if (request.bucket() == bucket_of(Road::metric_strict)) return all.strict;
        v1::QueryRecordsResponse index;
        for (std::size_t i = 0; i < kRecords; ++i) {
          auto* hit = index.add_hits();
          hit->mutable_address()->set_tenant(request.tenant());
          hit->mutable_address()->set_bucket(request.bucket());
          hit->mutable_address()->set_path(record_path(i));
          hit->set_object_version(5);
        }
        return index;
      });
  store.on_batch_get([](std::uint64_t, const v1::BatchGetRequest& request) -> testing::store::BatchGetAnswer {
    v1::BatchGetResponse answer;
    for (int index = 0; index < request.items_size(); ++index) {
      const auto& address = request.items(index).address();
      const auto& records = address.bucket() == bucket_of(Road::logs) ? answers().logs : answers().spans;
      const std::size_t at = std::stoul(address.path().substr(address.path().find('/') + 1));
      auto* outcome = answer.add_outcomes();
      outcome->set_index(static_cast<std::uint32_t>(index));
      *outcome->mutable_address() = address;
      outcome->mutable_object()->mutable_head()->mutable_present_object()->set_version(5);
      outcome->mutable_object()->set_bytes(records.at(at));
    }
    return answer;
  });
}

std::string target_json(Road road) {
  switch (road) {
    case Road::metric:
    case Road::metric_strict: return R"({"signal":"metrics","metric":"cpu"})";
    case Road::logs: return R"({"signal":"logs","limit":1000})";
    case Road::traces: return fmt::format(R"({{"signal":"traces","traceId":"{}","limit":1000}})", kTraceId);
  }
  return "";
}

// The store, one fresh plugin and a channel to it, with one request per road.
struct DrivenPlugin {
  std::unique_ptr<testing::store::StoreServer> store;
  testing::host::PluginSession session;
  std::shared_ptr<grpc::Channel> channel;
  std::unique_ptr<pluginv2::Data::Stub> data;
  std::map<Road, pluginv2::QueryDataRequest> requests;
  std::string failure;

  DrivenPlugin() {
    auto options = testing::store::StoreServerOptions::tls();
    if (!options) {
      failure = options.error();
      return;
    }
    const std::string roots = options->certificates.ca_certificate_file.string();
    auto started = testing::store::StoreServer::start(std::move(*options));
    if (!started) {
      failure = started.error();
      return;
    }
    store = std::move(*started);
    serve_answers(*store);

    auto plugin = testing::host::start_plugin_session(
        bench_support::plugin_under_bench("LARGE_ANSWERS_PLUGIN_BINARY", "LARGE_ANSWERS_PLUGIN_ENV", roots));
    if (!plugin) {
      failure = plugin.error();
      return;
    }
    session = std::move(*plugin);
    channel = bench_support::host_channel(session.process->handshake().address);
    data = pluginv2::Data::NewStub(channel);
    for (Road road : kRoads) {
      testing::host::HostDataSource source;
      source.uid = "ds-" + bucket_of(road);
      source.json_data =
          nlohmann::json{{"endpoint", store->endpoint()}, {"tenant", "tenant-a"}, {"bucket", bucket_of(road)}}.dump();
      source.decrypted_secure_json_data = {{"clientSecret", "s3cret"}};
      testing::host::HostQuery target;
      target.json = target_json(road);
      requests[road] = testing::host::query_data_request(source, {target});
    }
  }

  pid_t pid() const { return session.process->pid(); }

  // One blocking QueryData call; empty when target "A" came back with its frames, else why not.
  std::string query(Road road) const {
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + 60s);
    pluginv2::QueryDataResponse response;
    const grpc::Status status = data->QueryData(&context, requests.at(road), &response);
    if (!status.ok()) return "QueryData failed: " + status.error_message();
    const auto found = response.responses().find("A");
    if (found == response.responses().end()) return "no answer for target A";
    if (found->second.status() != 200) return "target A failed: " + found->second.error();
    if (found->second.frames_size() == 0) return "target A has no frames";
    return "";
  }

  // `calls` calls spread over kHostThreads host threads, each taking the next road of
  // `roads` in turn; the first failure, if any.
  std::string query_from_threads(const std::vector<Road>& roads, int calls) const {
    std::atomic<int> next{0};
    std::mutex failed;
    std::string first_failure;
    std::vector<std::thread> threads;
    for (int t = 0; t < kHostThreads; ++t) {
      threads.emplace_back([&] {
        for (int call = next++; call < calls; call = next++) {
          auto outcome = query(roads[static_cast<std::size_t>(call) % roads.size()]);
          if (outcome.empty()) continue;
          std::lock_guard lock(failed);
          if (first_failure.empty()) first_failure = std::move(outcome);
        }
      });
    }
    for (auto& thread : threads) thread.join();
    return first_failure;
  }
};

double per_payload(std::uint64_t grown, std::uint64_t base, std::size_t payload) {
  const double growth = grown > base ? static_cast<double>(grown - base) : 0.0;
  return growth / static_cast<double>(payload);
}

void repeated_large_answers(benchmark::State& state, Road road) {
  const std::size_t payload = answers().payload(road);
  for (auto _ : state) {
    state.PauseTiming();
    auto plugin = std::make_unique<DrivenPlugin>();
    if (!plugin->failure.empty()) {
      state.SkipWithError(plugin->failure.c_str());
      return;
    }
    const auto idle = bench_support::process_memory(plugin->pid());
    if (!idle || !bench_support::reset_peak_memory(plugin->pid())) {
      state.SkipWithError("the plugin's memory cannot be read");
      return;
    }
    state.ResumeTiming();

    if (auto failure = plugin->query(road); !failure.empty()) {
      state.SkipWithError(failure.c_str());
      return;
    }
    const auto one_call = bench_support::process_memory(plugin->pid());
    bench_support::reset_peak_memory(plugin->pid());
    const auto repeated_start = std::chrono::steady_clock::now();
    if (auto failure = plugin->query_from_threads({road}, kRepeatedCalls); !failure.empty()) {
      state.SkipWithError(failure.c_str());
      return;
    }
    const std::chrono::duration<double, std::milli> repeated = std::chrono::steady_clock::now() - repeated_start;
    const auto after = bench_support::process_memory(plugin->pid());
    if (!one_call || !after) {
      state.SkipWithError("the plugin's memory cannot be read");
      return;
    }
    state.counters["payload_MiB"] = static_cast<double>(payload) / bench_support::kMiB;
    state.counters["idle_rss_MiB"] = static_cast<double>(idle->rss_bytes) / bench_support::kMiB;
    state.counters["peak_x_payload"] = per_payload(one_call->peak_bytes, idle->rss_bytes, payload);
    state.counters["rss_left_x_payload"] = per_payload(after->rss_bytes, idle->rss_bytes, payload);
    state.counters["run_peak_x_payload"] = per_payload(after->peak_bytes, idle->rss_bytes, payload);
    state.counters["rss_left_MiB"] = static_cast<double>(after->rss_bytes) / bench_support::kMiB;
    state.counters["ms_per_call"] = repeated.count() / kRepeatedCalls;

    state.PauseTiming();
    plugin.reset();
    state.ResumeTiming();
  }
}

void BM_RepeatedLargeMetricAnswers(benchmark::State& state) { repeated_large_answers(state, Road::metric); }
void BM_RepeatedLargeMetricAnswersStrictWalk(benchmark::State& state) {
  repeated_large_answers(state, Road::metric_strict);
}
void BM_RepeatedLargeLogPages(benchmark::State& state) { repeated_large_answers(state, Road::logs); }
void BM_RepeatedLargeTraceAnswers(benchmark::State& state) { repeated_large_answers(state, Road::traces); }

// All roads in turn on one plugin: the RSS left after each half of the calls, over the
// largest payload, and the difference between the halves.
void BM_MixedLargeAnswersTrend(benchmark::State& state) {
  std::size_t largest = 0;
  for (Road road : kRoads) largest = std::max(largest, answers().payload(road));
  const std::vector<Road> roads(std::begin(kRoads), std::end(kRoads));
  for (auto _ : state) {
    state.PauseTiming();
    auto plugin = std::make_unique<DrivenPlugin>();
    if (!plugin->failure.empty()) {
      state.SkipWithError(plugin->failure.c_str());
      return;
    }
    const auto idle = bench_support::process_memory(plugin->pid());
    state.ResumeTiming();
    if (auto failure = plugin->query_from_threads(roads, kMixedCalls / 2); !failure.empty()) {
      state.SkipWithError(failure.c_str());
      return;
    }
    const auto half = bench_support::process_memory(plugin->pid());
    if (auto failure = plugin->query_from_threads(roads, kMixedCalls / 2); !failure.empty()) {
      state.SkipWithError(failure.c_str());
      return;
    }
    const auto end = bench_support::process_memory(plugin->pid());
    if (!idle || !half || !end) {
      state.SkipWithError("the plugin's memory cannot be read");
      return;
    }
    state.counters["payload_MiB"] = static_cast<double>(largest) / bench_support::kMiB;
    state.counters["rss_half_x_payload"] = per_payload(half->rss_bytes, idle->rss_bytes, largest);
    state.counters["rss_left_x_payload"] = per_payload(end->rss_bytes, idle->rss_bytes, largest);
    state.counters["rss_trend_x_payload"] =
        (static_cast<double>(end->rss_bytes) - static_cast<double>(half->rss_bytes)) / static_cast<double>(largest);
    state.counters["peak_x_payload"] = per_payload(end->peak_bytes, idle->rss_bytes, largest);
    state.PauseTiming();
    plugin.reset();
    state.ResumeTiming();
  }
}

BENCHMARK(BM_RepeatedLargeMetricAnswers)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RepeatedLargeMetricAnswersStrictWalk)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RepeatedLargeLogPages)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RepeatedLargeTraceAnswers)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_MixedLargeAnswersTrend)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
