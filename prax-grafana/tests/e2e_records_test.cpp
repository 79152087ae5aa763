// The record roads through the real plugin binary: an index query, a batch read of the
// stored records, and one frame; every failure shown as the road's fixed text.

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "e2e_stored_records.hpp"
#include "e2e_support.hpp"
#include "prax_grafana/record_roads.hpp"
#include "testing/arrow/read_frame.hpp"

namespace prax::grafana::test {
namespace {

using testing::store::BatchGetAnswer;
using testing::store::QueryRecordsAnswer;

constexpr int kStatusOk = 200;
constexpr int kStatusBadGateway = 502;

// The store's side of one page of two records, with `next_page_token`; each payload is
// made from its object path.
void serve_two_records(testing::store::StoreServer& store, std::string next_page_token,
                       std::function<std::string(const std::string&)> payload) {
  store.on_query_records([next_page_token](std::uint64_t, const ::sorvik::v1::QueryRecordsRequest& request)
                             -> QueryRecordsAnswer {
    ::sorvik::v1::QueryRecordsResponse answer;
    for (const char* path : {"logs/a", "logs/b"}) {
      auto* hit = answer.add_hits();
      hit->mutable_address()->set_tenant(request.tenant());
      hit->mutable_address()->set_bucket(request.bucket());
      hit->mutable_address()->set_path(path);
      hit->set_object_version(5);
    }
    answer.set_next_page_token(next_page_token);
    return answer;
  });
  store.on_batch_get([payload](std::uint64_t, const ::sorvik::v1::BatchGetRequest& request) -> BatchGetAnswer {
    ::sorvik::v1::BatchGetResponse answer;
    for (int index = 0; index < request.items_size(); ++index) {
      auto* outcome = answer.add_outcomes();
      outcome->set_index(static_cast<std::uint32_t>(index));
      *outcome->mutable_address() = request.items(index).address();
      auto* object = outcome->mutable_object();
      object->mutable_head()->mutable_present_object()->set_version(5);
      const std::string& path = request.items(index).address().path();
      object->set_bytes(payload(path));
    }
    return answer;
  });
}

testing::host::HostQuery logs_target(std::string ref_id, nlohmann::json extra = nlohmann::json::object()) {
  testing::host::HostQuery query;
  query.ref_id = std::move(ref_id);
  extra["signal"] = "logs";
  query.json = extra.dump();
  return query;
}

TEST_F(PluginEndToEnd, LogRecordsAnswerOneLogsFrameWithTheNextPageToken) {
  start();
  serve_two_records(*store_, std::string("\x01\xff", 2),
                    [](const std::string& path) { return stored_log(path, "body of " + path); });
  auto result = query(data_source(), {logs_target("A", {{"limit", 10}})});
  const auto& answer = result.responses.at("A");
  ASSERT_EQ(answer.status, kStatusOk) << answer.error;
  ASSERT_EQ(answer.frames.size(), 1u);
  auto frame = testing::arrow::read_frame(answer.frames[0]);
  ASSERT_TRUE(frame) << frame.error();
  EXPECT_EQ(frame->row_count, 2u);
  bool saw_body = false;
  for (const auto& field : frame->fields) {
    if (field.name != "body") continue;
    saw_body = true;
    ASSERT_EQ(field.values.size(), 2u);
    EXPECT_EQ(std::get<std::string>(field.values[0]), "body of logs/a");
    EXPECT_EQ(std::get<std::string>(field.values[1]), "body of logs/b");
  }
  EXPECT_TRUE(saw_body);
  ASSERT_TRUE(frame->meta);
  EXPECT_EQ(frame->meta->at("custom").at("nextPageToken"), nlohmann::json::array({1, 255}));
}

TEST_F(PluginEndToEnd, TraceByIdAnswersOneTraceFrame) {
  start();
  serve_two_records(*store_, "", [](const std::string& path) {
    return stored_span(path == "logs/a" ? "b7ad6b7169203331" : "c7ad6b7169203332", "GET " + path);
  });
  testing::host::HostQuery trace;
  trace.json = R"({"signal":"traces","traceId":"0af7651916cd43dd8448eb211c80319c","limit":50})";
  auto result = query(data_source(), {trace});
  const auto& answer = result.responses.at("A");
  ASSERT_EQ(answer.status, kStatusOk) << answer.error;
  ASSERT_EQ(answer.frames.size(), 1u);
  auto frame = testing::arrow::read_frame(answer.frames[0]);
  ASSERT_TRUE(frame) << frame.error();
  EXPECT_EQ(frame->name, "Trace");
  EXPECT_EQ(frame->row_count, 2u);
}

TEST_F(PluginEndToEnd, EveryRecordRoadFailureShowsTheRoadsFixedText) {
  start();
  store_->on_query_records([](std::uint64_t, const ::sorvik::v1::QueryRecordsRequest&) -> QueryRecordsAnswer {
    ::sorvik::v1::SorvikError error;
    error.set_code(77);
    error.set_message("index detail that must stay hidden");
    return error;
  });
  testing::host::HostQuery trace;
  trace.ref_id = "T";
  trace.json = R"({"signal":"traces","traceId":"0af7651916cd43dd8448eb211c80319c"})";
  auto result = query(data_source(), {logs_target("A", {{"limit", 0}}), logs_target("B", {{"limit", 1001}}),
                                      logs_target("C", {{"labels", {{"no.such.label", "x"}}}}),
                                      logs_target("D"), trace});
  for (const char* ref_id : {"A", "B", "C", "D"}) {
    EXPECT_EQ(result.responses.at(ref_id).status, kStatusBadGateway) << ref_id;
    EXPECT_EQ(result.responses.at(ref_id).error, kLogQueryFailedText) << ref_id;
  }
  EXPECT_EQ(result.responses.at("T").status, kStatusBadGateway);
  EXPECT_EQ(result.responses.at("T").error, kTraceQueryFailedText);
  // Only D and T reached the store; the limit and label refusals never did.
  EXPECT_EQ(store_->operation_count(), 2u);
}

// Every QueryRecordsRequest the store received, over all its connections, in order.
std::vector<::sorvik::v1::QueryRecordsRequest> received_index_queries(const testing::store::StoreServer& store) {
  std::vector<::sorvik::v1::QueryRecordsRequest> requests;
  for (const auto& stream : store.streams()) {
    for (const auto& operation : stream.operations()) {
      if (operation.has_query_records()) requests.push_back(operation.query_records());
    }
  }
  return requests;
}

TEST_F(PluginEndToEnd, LogRecordsWithAFurtherPageCarryTheMoreResultsNotice) {
  start();
  serve_two_records(*store_, std::string("\x01\xff", 2),
                    [](const std::string& path) { return stored_log(path, "body of " + path); });
  auto result = query(data_source(), {logs_target("A", {{"limit", 2}})});
  const auto& answer = result.responses.at("A");
  ASSERT_EQ(answer.status, kStatusOk) << answer.error;
  ASSERT_EQ(answer.frames.size(), 1u);
  auto frame = testing::arrow::read_frame(answer.frames[0]);
  ASSERT_TRUE(frame) << frame.error();
  EXPECT_EQ(frame->name, "Logs");
  EXPECT_EQ(frame->row_count, 2u);
  ASSERT_TRUE(frame->meta);
  const nlohmann::json expected_notices = nlohmann::json::array(
      {{{"severity", "warning"},
        {"text", "More results are available. Use nextPageToken with the same query to request the next page."}}});
  ASSERT_TRUE(frame->meta->contains("notices")) << frame->meta->dump();
  EXPECT_EQ(frame->meta->at("notices"), expected_notices);
  const auto& custom = frame->meta->at("custom");
  EXPECT_EQ(custom.at("nextPageToken"), nlohmann::json::array({1, 255}));
  EXPECT_EQ(custom.at("hasMore"), true);
  EXPECT_EQ(custom.at("completeTrace"), false);
  EXPECT_EQ(custom.at("praxSignal"), "logs");
}

TEST_F(PluginEndToEnd, PageTokenFromTheFrameReachesTheStoreAsTheSameBytes) {
  start();
  // Bytes a text round trip would spoil: a zero, both sides of 0x80, and 0xff.
  const std::string token("\x00\x7f\x80\xc3\xff", 5);
  serve_two_records(*store_, token, [](const std::string& path) { return stored_log(path, "body of " + path); });

  auto first = query(data_source(), {logs_target("A", {{"limit", 2}})});
  const auto& first_answer = first.responses.at("A");
  ASSERT_EQ(first_answer.status, kStatusOk) << first_answer.error;
  ASSERT_EQ(first_answer.frames.size(), 1u);
  auto frame = testing::arrow::read_frame(first_answer.frames[0]);
  ASSERT_TRUE(frame) << frame.error();
  ASSERT_TRUE(frame->meta);
  const nlohmann::json next_page = frame->meta->at("custom").at("nextPageToken");
  ASSERT_EQ(next_page, nlohmann::json::array({0, 127, 128, 195, 255}));

  auto second = query(data_source(), {logs_target("B", {{"limit", 2}, {"pageToken", next_page}})});
  const auto& second_answer = second.responses.at("B");
  ASSERT_EQ(second_answer.status, kStatusOk) << second_answer.error;
  ASSERT_EQ(second_answer.frames.size(), 1u);

  // Two index queries and one BatchGet each.
  ASSERT_TRUE(store_->wait_for_operations(4, std::chrono::seconds(60)));
  const auto requests = received_index_queries(*store_);
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_TRUE(requests[0].page_token().empty());
  EXPECT_EQ(requests[1].page_token(), token);
  EXPECT_EQ(requests[1].page_token().size(), 5u);
  EXPECT_EQ(requests[1].limit(), 2u);
}

TEST_F(PluginEndToEnd, TraceByIdSpanningMoreThanOnePageIsRefusedWithTheFixedText) {
  start();
  serve_two_records(*store_, std::string("\x02", 1), [](const std::string& path) {
    return stored_span(path == "logs/a" ? "b7ad6b7169203331" : "c7ad6b7169203332", "GET " + path);
  });
  testing::host::HostQuery trace;
  trace.json = R"({"signal":"traces","traceId":"0af7651916cd43dd8448eb211c80319c","limit":2})";
  auto result = query(data_source(), {trace});
  const auto& answer = result.responses.at("A");
  EXPECT_EQ(answer.status, kStatusBadGateway);
  EXPECT_EQ(answer.error,
            "Sorvik trace query failed: check filters; a trace ID requires no span filters and a sufficient limit "
            "(up to 1000)");
  EXPECT_TRUE(answer.frames.empty());
  // The page is refused on the index answer: no record is read.
  ASSERT_TRUE(store_->wait_for_operations(1, std::chrono::seconds(60)));
  EXPECT_EQ(store_->operation_count(), 1u);
  ASSERT_EQ(received_index_queries(*store_).size(), 1u);
}

}  // namespace
}  // namespace prax::grafana::test
