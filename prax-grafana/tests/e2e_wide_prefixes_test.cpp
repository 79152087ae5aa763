// A store may write keys and length prefixes in up to ten bytes. Through the real plugin
// binary, every road reads such answers into the frames of the same answer in the shortest
// form, whether the driver keeps the records answer in place or parses the whole event
// (an unknown field after it), and the one connection serves every call.

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "e2e_stored_records.hpp"
#include "e2e_support.hpp"
#include "plugin_test_support.hpp"
#include "testing_store/wide_wire_form.hpp"

namespace prax::grafana::test {
namespace {

namespace v1 = ::sorvik::v1;
using testing::host::kStatusOk;
using testing::store::wide_varint;
using testing::store::wide_wire_form;

// How the store writes its events for one call.
struct WireForm {
  int width = 1;
  bool unknown_field_after = false;  // makes the driver parse the whole event
};

std::string event_bytes(const v1::ServerConnectionEvent& event, const WireForm& form) {
  std::string bytes = wide_wire_form(event, form.width);
  if (form.unknown_field_after) bytes += wide_varint((900 << 3) | 0, form.width) + '\x01';
  return bytes;
}

// What the store answers on one road: the index answer, and for the record roads the
// stored record behind each hit.
struct Road {
  const char* name;
  const char* target_json;
  v1::QueryRecordsResponse answer;
  std::function<std::string(const std::string& path)> record;  // empty: no batch read
};

v1::QueryRecordsResponse hits(const std::vector<std::string>& paths) {
  v1::QueryRecordsResponse answer;
  for (const std::string& path : paths) {
    v1::QueryRecordHit* hit = answer.add_hits();
    hit->mutable_address()->set_tenant("tenant-a");
    hit->mutable_address()->set_bucket("metrics");
    hit->mutable_address()->set_path(path);
    hit->set_object_version(5);
  }
  return answer;
}

v1::QueryRecordsResponse volume_answer() {
  v1::QueryRecordsResponse answer;
  auto* volume = answer.add_aggregation_results();
  volume->set_name("volume");
  for (const char* start : {"1700000000000", "1700000060000"}) {
    auto* entry = volume->mutable_bucket()->add_entries();
    entry->add_key_json(start);
    auto* count = entry->add_children();
    count->set_name("count");
    count->mutable_metric()->set_value_json("4");
  }
  return answer;
}

v1::QueryRecordsResponse traces_answer() {
  v1::QueryRecordsResponse answer;
  auto* traces = answer.add_aggregation_results();
  traces->set_name("traces");
  auto* entry = traces->mutable_bucket()->add_entries();
  entry->add_key_json("\"0af7651916cd43dd8448eb211c80319c\"");
  for (auto [name, value] : {std::pair{"span_count", "3"}, {"first", "1700000000123"}, {"last", "1700000000223"}}) {
    auto* metric = entry->add_children();
    metric->set_name(name);
    metric->mutable_metric()->set_value_json(value);
  }
  for (auto [name, value] : {std::pair{"services", "\"checkout\""}, {"operations", "\"GET /cart\""}}) {
    auto* top = entry->add_children();
    top->set_name(name);
    top->mutable_metric()->add_top_values()->set_value_json(value);
  }
  return answer;
}

std::vector<Road> roads() {
  return {
      {"metrics",
       R"({"signal":"metrics","metric":"cpu"})",
       metric_answer({{{1'700'000'000'000, 1.5}, {1'700'000'060'000, 2.5}}, {{1'700'000'000'000, 7.0}}}),
       {}},
      {"logs", R"({"signal":"logs","limit":10})", hits({"logs/a", "logs/b"}),
       [](const std::string& path) { return stored_log(path, "body of " + path); }},
      {"traces", R"({"signal":"traces","traceId":"0af7651916cd43dd8448eb211c80319c","limit":50})",
       hits({"spans/a", "spans/b"}),
       [](const std::string& path) {
         return stored_span(path == "spans/a" ? "b7ad6b7169203331" : "c7ad6b7169203332", "GET " + path);
       }},
      {"log volume", R"({"signal":"logs","operation":"count"})", volume_answer(), {}},
      {"trace search", R"({"signal":"traces","limit":20})", traces_answer(), {}},
  };
}

// The store answers every operation of `road` in `form`.
void serve(testing::store::StoreServer& store, const Road& road, WireForm form) {
  store.on_operation([road, form](testing::store::ConnectionStream, const v1::OperationRequest& request) {
    const std::uint64_t id = request.operation_id();
    v1::ServerConnectionEvent event;
    if (request.has_batch_get()) {
      v1::BatchGetResponse batch;
      for (int index = 0; index < request.batch_get().items_size(); ++index) {
        const auto& item = request.batch_get().items(index);
        v1::BatchGetOutcome* outcome = batch.add_outcomes();
        outcome->set_index(static_cast<std::uint32_t>(index));
        *outcome->mutable_address() = item.address();
        outcome->mutable_object()->mutable_head()->mutable_present_object()->set_version(5);
        outcome->mutable_object()->set_bytes(road.record(item.address().path()));
      }
      event = testing::store::operation_result_event(id, batch);
    } else {
      event = testing::store::operation_result_event(id, road.answer);
    }
    return testing::store::EventScript()
        .send_raw(event_bytes(event, form))
        .send_raw(event_bytes(testing::store::operation_finished_event(id), form));
  });
}

TEST_F(PluginEndToEndTest, EveryRoadReadsKeysAndLengthsOfUpToTenBytesOnOneConnection) {
  start();
  const testing::host::HostDataSource source = data_source();
  for (const Road& road : roads()) {
    SCOPED_TRACE(road.name);
    testing::host::HostQuery target;
    target.json = road.target_json;

    serve(*store_, road, WireForm{});
    const auto shortest = query(source, {target}).responses.at("A");
    ASSERT_EQ(shortest.status, kStatusOk) << shortest.error;
    ASSERT_FALSE(shortest.frames.empty());

    for (int width = 6; width <= 10; ++width) {
      for (bool unknown_field_after : {false, true}) {
        SCOPED_TRACE(testing::Message() << width << "-byte prefixes"
                                        << (unknown_field_after ? ", event parsed whole" : ""));
        serve(*store_, road, WireForm{width, unknown_field_after});
        const auto wide = query(source, {target}).responses.at("A");
        EXPECT_EQ(wide.status, kStatusOk) << wide.error;
        EXPECT_TRUE(wide.frames == shortest.frames) << "the frames differ from the shortest form's";
      }
    }
  }
  // Every call above and one more after them ran on the first connection.
  serve(*store_, roads().front(), WireForm{});
  const auto last = query(source, {metric_target("A", "cpu")}).responses.at("A");
  EXPECT_EQ(last.status, kStatusOk) << last.error;
  EXPECT_EQ(store_->exchange_count(), 1u);
  EXPECT_EQ(store_->open_count(), 1u);
}

}  // namespace
}  // namespace prax::grafana::test
