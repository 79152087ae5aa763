// Cost of the client's strict event decoding (wire check + generated parse) against the
// generated parse alone, on a records-query answer of 1,000 hits and on a metric answer of
// 500 series buckets; and, for the latter, the strict single-pass read of the answer's
// aggregation tree that the metric decoding uses instead of generated messages.

#include <string>

#include <benchmark/benchmark.h>

#include "sorvik/v1/sorvik.pb.h"
#include "store_client/aggregation_tree.hpp"
#include "store_client/wire_decode.hpp"
#include "support/payload_counters.hpp"

namespace {

namespace v1 = sorvik::v1;

// The two builders make the bytes of one connection event before timing starts, and the timed
// loops then decode those same bytes by the strict or the generated route, so a pair of figures
// differs by the decoder alone. Each run ends by reporting its throughput over the size of the
// bytes it read. This builder gives every hit its own path and a version from 1000 to 1999.
std::string hits_answer() {
  v1::ServerConnectionEvent event;
  v1::OperationResult* result = event.mutable_operation_result();
  result->set_operation_id(12);
  v1::QueryRecordsResponse* answer = result->mutable_query_records_response();
  for (int i = 0; i < 1000; ++i) {
    v1::QueryRecordHit* hit = answer->add_hits();
    hit->mutable_address()->set_tenant("tenant-a");
    hit->mutable_address()->set_bucket("telemetry");
    hit->mutable_address()->set_path("logs/2026/12/21/record-" + std::to_string(i));
    hit->set_object_version(1000 + i);
  }
  answer->set_next_page_token(std::string(24, 'p'));
  return event.SerializeAsString();
}

// Nests three levels: 500 host entries, 10 time buckets in each and one metric in each bucket, so
// 5,000 metric values. The counts agree with each other: 10 buckets of 6 documents make the 60 of
// their host.
std::string series_answer() {
  v1::ServerConnectionEvent event;
  v1::OperationResult* result = event.mutable_operation_result();
  result->set_operation_id(13);
  v1::IndexAggregationResult* series = result->mutable_query_records_response()->add_aggregation_results();
  series->set_name("series");
  for (int i = 0; i < 500; ++i) {
    v1::IndexAggregationEntry* entry = series->mutable_bucket()->add_entries();
    // Keys are JSON text, so a string key carries its own quotes, while the time keys below are
    // bare numbers: t = 1 gives 1766000060000.
    entry->add_key_json("\"host-" + std::to_string(i) + "\"");
    entry->set_document_count(60);
    v1::IndexAggregationResult* time = entry->add_children();
    time->set_name("time");
    for (int t = 0; t < 10; ++t) {
      v1::IndexAggregationEntry* bucket = time->mutable_bucket()->add_entries();
      bucket->add_key_json(std::to_string(1'766'000'000'000 + t * 60'000));
      bucket->set_document_count(6);
      v1::IndexAggregationResult* value = bucket->add_children();
      value->set_name("value");
      value->mutable_metric()->set_value_json("42.5");
      value->mutable_metric()->set_contributing_count(6);
    }
  }
  return event.SerializeAsString();
}

void run_strict(benchmark::State& state, const std::string& wire) {
  for (auto _ : state) {
    auto event = store_client::decode_server_connection_event(wire);
    benchmark::DoNotOptimize(event);
  }
  bench_support::report_payload(state, wire.size());
}

void run_generated(benchmark::State& state, const std::string& wire) {
  for (auto _ : state) {
    // A fresh message in each iteration makes the parse allocate anew, as the strict decode does;
    // a reused one would keep memory from the round before.
    v1::ServerConnectionEvent event;
    benchmark::DoNotOptimize(event.ParseFromString(wire));
  }
  bench_support::report_payload(state, wire.size());
}

// The answer inside the event, as its bytes.
std::string series_answer_bytes() {
  v1::ServerConnectionEvent event;
  // A failed parse would leave an empty or partial answer to be measured, so the program stops
  // instead.
  if (!event.ParseFromString(series_answer())) std::abort();
  return event.operation_result().query_records_response().SerializeAsString();
}

void BM_StrictReadSeriesAggregationTree(benchmark::State& state) {
  const std::string wire = series_answer_bytes();
  for (auto _ : state) {
    auto tree = store_client::read_aggregation_tree(wire);
    if (!tree) state.SkipWithError(tree.error().c_str());
    benchmark::DoNotOptimize(tree);
  }
  // The size is that of the answer without the event around it, slightly less than the series
  // decodes report.
  bench_support::report_payload(state, wire.size());
}

void BM_StrictDecodeHits(benchmark::State& state) { run_strict(state, hits_answer()); }
void BM_GeneratedParseHits(benchmark::State& state) { run_generated(state, hits_answer()); }
void BM_StrictDecodeSeries(benchmark::State& state) { run_strict(state, series_answer()); }
void BM_GeneratedParseSeries(benchmark::State& state) { run_generated(state, series_answer()); }

BENCHMARK(BM_StrictDecodeHits);
BENCHMARK(BM_GeneratedParseHits);
BENCHMARK(BM_StrictDecodeSeries);
BENCHMARK(BM_GeneratedParseSeries);
BENCHMARK(BM_StrictReadSeriesAggregationTree);

}  // namespace

BENCHMARK_MAIN();
