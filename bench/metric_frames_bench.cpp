// The metric road after the store has answered: decoding 1,000 series of 100 points,
// building their frames and encoding them as Arrow IPC, from an answer that protobuf has
// already decoded; separately, the protobuf parse of that answer; the whole way from the
// answer's wire bytes to encoded frames, which reads no generated message at all; and the
// production way from the bytes of the event the connection driver receives.

#include <cstring>
#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <google/protobuf/arena.h>

#include "support/payload_counters.hpp"
#include "support/peak_rss.hpp"
#include <backend/arrow_ipc.hpp>
#include <prax_grafana/metrics/metric_frames.hpp>
#include <prax_grafana/metrics/metric_query.hpp>
#include <prax_grafana/metrics/metric_series.hpp>
#include <store_client/aggregation_tree.hpp>
#include <store_client/connection_event.hpp>
#include <store_client/wire_decode.hpp>

namespace {

constexpr int kSeries = 1000;
constexpr int kPoints = 100;
constexpr std::uint64_t kStartMs = 1'766'300'000'000;

prax::grafana::MetricQueryPlan bench_plan() {
  prax::grafana::Query target;
  target.metric = "system.cpu.utilization";
  const prax::grafana::EpochMillis start{prax::grafana::Millis(kStartMs)};
  auto plan = prax::grafana::build_metric_query(target, {start, start + std::chrono::seconds(kPoints)},
                                                std::chrono::seconds(1));
  if (!plan) std::abort();
  return std::move(*plan);
}

::sorvik::v1::IndexAggregationResult metric(std::string name, std::optional<std::string> value, std::uint64_t count) {
  ::sorvik::v1::IndexAggregationResult result;
  result.set_name(std::move(name));
  if (value) result.mutable_metric()->set_value_json(*value);
  result.mutable_metric()->set_contributing_count(count);
  return result;
}

::sorvik::v1::QueryRecordsResponse bench_answer() {
  ::sorvik::v1::QueryRecordsResponse answer;
  *answer.add_aggregation_results() = metric("matched", std::to_string(kSeries * kPoints), 0);
  auto* series = answer.add_aggregation_results();
  series->set_name("series");
  auto* entries = series->mutable_bucket();
  for (int s = 0; s < kSeries; ++s) {
    auto* entry = entries->add_entries();
    for (std::string key : {std::string("\"1\""), std::string("\"gauge\""), std::string("\"cumulative\""),
                            std::string("\"double\""), fmt::format("\"series-{:04}\"", s)}) {
      entry->add_key_json(key);
    }
    entry->set_document_count(kPoints);
    auto* time = entry->add_children();
    time->set_name("time");
    for (int p = 0; p < kPoints; ++p) {
      auto* bucket = time->mutable_bucket()->add_entries();
      bucket->add_key_json(std::to_string(kStartMs + static_cast<std::uint64_t>(p) * 1000));
      bucket->set_document_count(1);
      *bucket->add_children() = metric("double", fmt::format("{}", 0.25 + s * 0.001 + p * 1.0625), 1);
      *bucket->add_children() = metric("integer", std::nullopt, 0);
    }
    for (const char* field : {"host_name", "node_id", "service_name", "collector_id"}) {
      auto top = metric(field, std::nullopt, 0);
      auto* value = top.mutable_metric()->add_top_values();
      value->set_value_json(fmt::format("\"{}-{}\"", field, s % 16));
      value->set_document_count(kPoints);
      *entry->add_children() = std::move(top);
    }
  }
  return answer;
}

// The series' frames encoded as Arrow IPC files: their total size (a failure skips the run).
std::size_t encoded_frames_size(benchmark::State& state,
                                prax::Result<std::vector<prax::grafana::MetricSeries>> series) {
  if (!series) {
    state.SkipWithError(series.error().message().c_str());
    return 0;
  }
  auto frames = prax::grafana::metric_series_frames(std::move(*series), "system.cpu.utilization");
  if (!frames) {
    state.SkipWithError(frames.error().message().c_str());
    return 0;
  }
  std::size_t bytes = 0;
  for (const auto& frame : *frames) {
    auto encoded = platform::backend::encode_arrow_ipc(frame, "A");
    if (!encoded) state.SkipWithError(encoded.error().c_str());
    bytes += encoded ? encoded->size() : 0;
  }
  return bytes;
}

// Wire bytes to Arrow frames, everything included: the strict walk reading the
// aggregation tree, the series decoding, the frames and their Arrow IPC bodies.
void BM_MetricAnswerWireToArrow(benchmark::State& state) {
  const auto plan = bench_plan();
  const std::string wire = bench_answer().SerializeAsString();
  for (auto _ : state) {
    benchmark::DoNotOptimize(encoded_frames_size(state, prax::grafana::decode_metric_answer_bytes(plan, wire)));
  }
  bench_support::report_payload(state, wire.size());
}
BENCHMARK(BM_MetricAnswerWireToArrow)->Unit(benchmark::kMillisecond);

// The bytes of the event that carries the answer to the connection driver.
std::string bench_event_wire() {
  ::sorvik::v1::ServerConnectionEvent event;
  event.mutable_operation_result()->set_operation_id(7);
  *event.mutable_operation_result()->mutable_query_records_response() = bench_answer();
  return event.SerializeAsString();
}

// The driver's decoding of a fresh copy of the received bytes, as it owns them; the copy
// is made outside the timing.
auto decode_received_copy(benchmark::State& state, const std::string& wire) {
  state.PauseTiming();
  std::string received = wire;
  state.ResumeTiming();
  return store_client::decode_received_connection_event(std::move(received));
}

// The metric road as it runs: the received event's bytes through the driver's decoding
// (the strict walk of the whole event, the answer kept as bytes), then the answer's bytes
// to series, frames and Arrow. The driver owns the received bytes; each iteration's copy
// of them is made outside the timing.
void BM_MetricEventWireToArrow(benchmark::State& state) {
  const auto plan = bench_plan();
  const std::string wire = bench_event_wire();
  for (auto _ : state) {
    auto event = decode_received_copy(state, wire);
    if (!event || !event->records_answer) {
      state.SkipWithError("the event does not carry the answer as bytes");
      break;
    }
    benchmark::DoNotOptimize(
        encoded_frames_size(state, prax::grafana::decode_metric_answer_bytes(plan, event->records_answer->bytes())));
  }
  bench_support::report_payload(state, wire.size());
}
BENCHMARK(BM_MetricEventWireToArrow)->Unit(benchmark::kMillisecond);

// The same way with the event parsed into generated messages, as the road ran before.
void BM_MetricEventGeneratedParseToArrow(benchmark::State& state) {
  const auto plan = bench_plan();
  const std::string wire = bench_event_wire();
  for (auto _ : state) {
    auto event = store_client::decode_server_connection_event(wire);
    if (!event) {
      state.SkipWithError(event.error().error_message().c_str());
      break;
    }
    benchmark::DoNotOptimize(encoded_frames_size(
        state, prax::grafana::decode_metric_result(plan, event->operation_result().query_records_response())));
  }
  bench_support::report_payload(state, wire.size());
}
BENCHMARK(BM_MetricEventGeneratedParseToArrow)->Unit(benchmark::kMillisecond);

// The driver's share alone: the strict walk of the event and finding the answer in it.
void BM_DriverDecodeOfTheMetricEvent(benchmark::State& state) {
  const std::string wire = bench_event_wire();
  for (auto _ : state) {
    auto event = decode_received_copy(state, wire);
    if (!event) state.SkipWithError(event.error().error_message().c_str());
    benchmark::DoNotOptimize(event);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(wire.size()));
  state.counters["payload_MiB"] = static_cast<double>(wire.size()) / bench_support::kMiB;
}
BENCHMARK(BM_DriverDecodeOfTheMetricEvent)->Unit(benchmark::kMillisecond);

// Its bare peer: one copy of the same wire bytes.
void BM_MemcpyOfTheAnswer(benchmark::State& state) {
  const std::string wire = bench_answer().SerializeAsString();
  std::string copy(wire.size(), '\0');
  for (auto _ : state) {
    std::memcpy(copy.data(), wire.data(), wire.size());
    benchmark::DoNotOptimize(copy.data());
    benchmark::ClobberMemory();
  }
  bench_support::report_payload(state, wire.size());
}
BENCHMARK(BM_MemcpyOfTheAnswer)->Unit(benchmark::kMillisecond);

// The strict walk that reads the aggregation tree, alone.
void BM_ReadAggregationTree(benchmark::State& state) {
  const std::string wire = bench_answer().SerializeAsString();
  for (auto _ : state) {
    auto tree = store_client::read_aggregation_tree(wire);
    if (!tree) state.SkipWithError(tree.error().c_str());
    benchmark::DoNotOptimize(tree);
  }
  bench_support::report_payload(state, wire.size());
}
BENCHMARK(BM_ReadAggregationTree)->Unit(benchmark::kMillisecond);

void BM_DecodeFramesAndArrow(benchmark::State& state) {
  const auto plan = bench_plan();
  const auto answer = bench_answer();
  for (auto _ : state) {
    benchmark::DoNotOptimize(encoded_frames_size(state, prax::grafana::decode_metric_result(plan, answer)));
  }
  state.SetItemsProcessed(state.iterations() * kSeries * kPoints);
  state.counters["peak_rss_MiB"] = bench_support::peak_rss_mib();
}
BENCHMARK(BM_DecodeFramesAndArrow)->Unit(benchmark::kMillisecond);

void BM_DecodeOnly(benchmark::State& state) {
  const auto plan = bench_plan();
  const auto answer = bench_answer();
  for (auto _ : state) {
    auto series = prax::grafana::decode_metric_result(plan, answer);
    benchmark::DoNotOptimize(series);
  }
}
BENCHMARK(BM_DecodeOnly)->Unit(benchmark::kMillisecond);

// The floor under the decoding: visiting every bucket's key, children and value once.
void BM_WalkAnswerOnly(benchmark::State& state) {
  const auto answer = bench_answer();
  for (auto _ : state) {
    std::size_t bytes = 0;
    for (const auto& entry : answer.aggregation_results(1).bucket().entries()) {
      for (const auto& bucket : entry.children(0).bucket().entries()) {
        bytes += bucket.key_json(0).size();
        for (const auto& child : bucket.children()) bytes += child.name().size() + child.metric().value_json().size();
      }
    }
    benchmark::DoNotOptimize(bytes);
  }
}
BENCHMARK(BM_WalkAnswerOnly)->Unit(benchmark::kMillisecond);

void BM_ArrowOnly(benchmark::State& state) {
  auto frames = prax::grafana::metric_series_frames(*prax::grafana::decode_metric_result(bench_plan(), bench_answer()),
                                                    "system.cpu.utilization");
  for (auto _ : state) {
    std::size_t bytes = 0;
    for (const auto& frame : *frames) bytes += platform::backend::encode_arrow_ipc(frame, "A")->size();
    benchmark::DoNotOptimize(bytes);
  }
}
BENCHMARK(BM_ArrowOnly)->Unit(benchmark::kMillisecond);

void BM_ProtobufParseOfTheAnswer(benchmark::State& state) {
  const std::string wire = bench_answer().SerializeAsString();
  for (auto _ : state) {
    ::sorvik::v1::QueryRecordsResponse parsed;
    if (!parsed.ParseFromString(wire)) state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(parsed);
  }
  bench_support::report_payload(state, wire.size());
}
BENCHMARK(BM_ProtobufParseOfTheAnswer)->Unit(benchmark::kMillisecond);

// The same parse into an arena, for comparison: one allocation run instead of one per message.
void BM_ProtobufParseOfTheAnswerOnArena(benchmark::State& state) {
  const std::string wire = bench_answer().SerializeAsString();
  for (auto _ : state) {
    google::protobuf::Arena arena;
    auto* parsed = google::protobuf::Arena::CreateMessage<::sorvik::v1::QueryRecordsResponse>(&arena);
    if (!parsed->ParseFromString(wire)) state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(parsed);
  }
  bench_support::report_payload(state, wire.size());
}
BENCHMARK(BM_ProtobufParseOfTheAnswerOnArena)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
