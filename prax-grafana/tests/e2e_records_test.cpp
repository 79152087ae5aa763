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
#include "prax_grafana/logs/log_roads.hpp"
#include "prax_grafana/traces/trace_roads.hpp"
#include "testing/arrow/read_frame.hpp"

namespace prax::grafana::test {
namespace {

using testing::host::kStatusBadGateway;
using testing::host::kStatusOk;
using testing::store::BatchGetAnswer;
using testing::store::QueryRecordsAnswer;

// The store's side of one page of two records, with `next_page_token`; each payload is
// made from its object path.
void serve_two_records(testing::store::StoreServer& store, std::string next_page_token,
                       std::function<std::string(const std::string&)> payload) {
  // The handlers stay in the store after this function returns, so the token and the payload maker
  // are captured by value. The request's limit and page token are not looked at: each index query
  // gets the same two hits and the same next token, including a query for a second page.
  store.on_query_records(
      [next_page_token](std::uint64_t, const ::sorvik::v1::QueryRecordsRequest& request) -> QueryRecordsAnswer {
        ::sorvik::v1::QueryRecordsResponse answer;
        // The same two paths serve the trace tests too, which is why their payload makers tell the
        // spans apart by comparing with "logs/a".
        for (const char* path : {"logs/a", "logs/b"}) {
          auto* hit = answer.add_hits();
          hit->mutable_address()->set_tenant(request.tenant());
          hit->mutable_address()->set_bucket(request.bucket());
          hit->mutable_address()->set_path(path);
          // Must agree with the version set on the object in the batch answer below, so that the
          // hit and the stored object describe the same version.
          hit->set_object_version(5);
        }
        answer.set_next_page_token(next_page_token);
        return answer;
      });
  store.on_batch_get([payload](std::uint64_t, const ::sorvik::v1::BatchGetRequest& request) -> BatchGetAnswer {
    ::sorvik::v1::BatchGetResponse answer;
    // One outcome per requested item, in request order; the index ties it to its item. A request
    // for logs/a and logs/b gets outcomes 0 and 1, each with its item's own address.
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

// `extra` is taken by value so the signal can be added to it. The signal is written last, so it
// wins over one given in `extra`. With {"limit", 10} the target becomes
// {"limit":10,"signal":"logs"}.
testing::host::HostQuery logs_target(std::string ref_id, nlohmann::json extra = nlohmann::json::object()) {
  testing::host::HostQuery query;
  query.ref_id = std::move(ref_id);
  extra["signal"] = "logs";
  query.json = extra.dump();
  return query;
}

TEST_F(PluginEndToEndTest, LogRecordsAnswerOneLogsFrameWithTheNextPageToken) {
  start();
  // An empty token would mean the last page; these two bytes announce another one. 0xff is never
  // valid in UTF-8, so the token cannot travel through JSON as plain text.
  serve_two_records(*store_, std::string("\x01\xff", 2),
                    [](const std::string& path) { return stored_log(path, "body of " + path); });
  auto result = query(data_source(), {logs_target("A", {{"limit", 10}})});
  const auto& answer = result.responses.at("A");
  ASSERT_EQ(answer.status, kStatusOk) << answer.error;
  ASSERT_EQ(answer.frames.size(), 1u);
  auto frame = testing::arrow::read_frame(answer.frames[0]);
  ASSERT_TRUE(frame) << frame.error();
  EXPECT_EQ(frame->row_count, 2u);
  // Without this flag the loop would pass silently on a frame that has no "body" field at all.
  bool saw_body = false;
  for (const auto& field : frame->fields) {
    if (field.name != "body") continue;
    saw_body = true;
    ASSERT_EQ(field.values.size(), 2u);
    // Rows keep the order of the index hits, logs/a before logs/b.
    EXPECT_EQ(std::get<std::string>(field.values[0]), "body of logs/a");
    EXPECT_EQ(std::get<std::string>(field.values[1]), "body of logs/b");
  }
  EXPECT_TRUE(saw_body);
  ASSERT_TRUE(frame->meta);
  // Each token byte becomes one unsigned number, so 0xff shows as 255 and not as -1.
  EXPECT_EQ(frame->meta->at("custom").at("nextPageToken"), nlohmann::json::array({1, 255}));
}

TEST_F(PluginEndToEndTest, TraceByIdAnswersOneTraceFrame) {
  start();
  // The empty token marks this page as the last, so the trace is complete and may be shown. The
  // same two spans with a further page are refused in
  // TraceByIdSpanningMoreThanOnePageIsRefusedWithTheFixedText.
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

TEST_F(PluginEndToEndTest, EveryRecordRoadFailureShowsTheRoadsFixedText) {
  start();
  store_->on_query_records([](std::uint64_t, const ::sorvik::v1::QueryRecordsRequest&) -> QueryRecordsAnswer {
    ::sorvik::v1::SorvikError error;
    // The code and message appear in no expected text. The error checks below compare whole
    // strings, so any part of this detail leaking into an answer fails the test.
    error.set_code(77);
    error.set_message("index detail that must stay hidden");
    return error;
  });
  testing::host::HostQuery trace;
  trace.ref_id = "T";
  trace.json = R"({"signal":"traces","traceId":"0af7651916cd43dd8448eb211c80319c"})";
  // All five targets go in one call, and each must get its own answer. A and B carry the refused
  // limits 0 and 1001, C a label that is not known, while D and T are well formed and fail only on
  // the store's error.
  auto result =
      query(data_source(), {logs_target("A", {{"limit", 0}}), logs_target("B", {{"limit", 1001}}),
                            logs_target("C", {{"labels", {{"no.such.label", "x"}}}}), logs_target("D"), trace});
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
  // Returns copies, so the result does not depend on the store's own records. Batch reads are
  // among the recorded operations too and are skipped here, so this count can be lower than
  // operation_count().
  std::vector<::sorvik::v1::QueryRecordsRequest> requests;
  for (const auto& stream : store.streams()) {
    for (const auto& operation : stream.operations()) {
      if (operation.has_query_records()) requests.push_back(operation.query_records());
    }
  }
  return requests;
}

TEST_F(PluginEndToEndTest, LogRecordsWithAFurtherPageCarryTheMoreResultsNotice) {
  start();
  serve_two_records(*store_, std::string("\x01\xff", 2),
                    [](const std::string& path) { return stored_log(path, "body of " + path); });
  // The limit equals the two hits served, so the page is full and still has a token after it.
  auto result = query(data_source(), {logs_target("A", {{"limit", 2}})});
  const auto& answer = result.responses.at("A");
  ASSERT_EQ(answer.status, kStatusOk) << answer.error;
  ASSERT_EQ(answer.frames.size(), 1u);
  auto frame = testing::arrow::read_frame(answer.frames[0]);
  ASSERT_TRUE(frame) << frame.error();
  EXPECT_EQ(frame->name, "Logs");
  EXPECT_EQ(frame->row_count, 2u);
  ASSERT_TRUE(frame->meta);
  // The whole array is compared, so a second notice or an extra key in this one would fail the
  // test.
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

TEST_F(PluginEndToEndTest, PageTokenFromTheFrameReachesTheStoreAsTheSameBytes) {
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
  // Kept as the JSON value from the frame and sent back unchanged below, the way a caller would
  // request the next page.
  const nlohmann::json next_page = frame->meta->at("custom").at("nextPageToken");
  ASSERT_EQ(next_page, nlohmann::json::array({0, 127, 128, 195, 255}));

  auto second = query(data_source(), {logs_target("B", {{"limit", 2}, {"pageToken", next_page}})});
  const auto& second_answer = second.responses.at("B");
  ASSERT_EQ(second_answer.status, kStatusOk) << second_answer.error;
  ASSERT_EQ(second_answer.frames.size(), 1u);

  // Two index queries and one BatchGet each.
  ASSERT_TRUE(store_->wait_for_operations(4, std::chrono::seconds(60)));
  const auto requests = received_index_queries(*store_);
  // Four operations were recorded, but only the two index queries are left here. The assertion
  // also guards the access to requests[1].
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_TRUE(requests[0].page_token().empty());
  EXPECT_EQ(requests[1].page_token(), token);
  // The token begins with a zero byte; a size of 5 shows that it was not cut there as a C string
  // would be.
  EXPECT_EQ(requests[1].page_token().size(), 5u);
  EXPECT_EQ(requests[1].limit(), 2u);
}

TEST_F(PluginEndToEndTest, TraceByIdSpanningMoreThanOnePageIsRefusedWithTheFixedText) {
  start();
  // A single byte is enough: any non-empty token says that the trace goes on past this page.
  serve_two_records(*store_, std::string("\x02", 1), [](const std::string& path) {
    return stored_span(path == "logs/a" ? "b7ad6b7169203331" : "c7ad6b7169203332", "GET " + path);
  });
  testing::host::HostQuery trace;
  trace.json = R"({"signal":"traces","traceId":"0af7651916cd43dd8448eb211c80319c","limit":2})";
  auto result = query(data_source(), {trace});
  const auto& answer = result.responses.at("A");
  EXPECT_EQ(answer.status, kStatusBadGateway);
  // Written out in full rather than through kTraceQueryFailedText, so a change to the wording
  // itself is noticed here.
  EXPECT_EQ(answer.error,
            "Sorvik trace query failed: check filters; a trace ID requires no span filters and a sufficient limit "
            "(up to 1000)");
  EXPECT_TRUE(answer.frames.empty());
  // The page is refused on the index answer: no record is read.
  ASSERT_TRUE(store_->wait_for_operations(1, std::chrono::seconds(60)));
  // A batch read after the refused page would raise this to 2.
  EXPECT_EQ(store_->operation_count(), 1u);
  ASSERT_EQ(received_index_queries(*store_).size(), 1u);
}

// Stored records holding numbers beyond 64 bits and beyond the double range are read, and
// the frames show those numbers as the records wrote them.
TEST_F(PluginEndToEndTest, RecordsWithNumbersBeyondTheReadersTypesAreShownAsWritten) {
  start();
  // 18446744073709551616 is 2^64, one more than an unsigned 64-bit integer holds, and -1e400 is
  // far outside the double range of about 1.8e308. They are kept as raw text because a JSON value
  // built in C++ could not hold them exactly.
  constexpr std::string_view kAttributes =
      R"({"big":{"type":"integer","value":18446744073709551616},"huge":{"type":"double","value":-1e400}})";
  const auto with_wide_numbers = [&](std::string payload) {
    // Only the record's own empty attributes match; those under "resource" are not empty. The 15
    // is the length of "attributes":{} with its quotes. If the builders stopped writing that exact
    // text, replace() would throw.
    const std::size_t attributes = payload.find(R"("attributes":{})");
    payload.replace(attributes, 15, std::string(R"("attributes":)") + std::string(kAttributes));
    // Position 1 is just after the opening brace, so the unknown key becomes the first member.
    return payload.insert(1, R"("unknown":99999999999999999999999,)");
  };
  // The helper is captured by reference, so queries answered by this handler must finish before
  // the test body ends.
  serve_two_records(*store_, "", [&](const std::string& path) {
    std::string log = with_wide_numbers(stored_log(path, "b"));
    // The 10 characters of "body":"b" give way to an unquoted number, -2^64. "body_text" does not
    // match the search and keeps its string.
    return log.replace(log.find(R"("body":"b")"), 10, R"("body":-18446744073709551616)");
  });
  auto logs = query(data_source(), {logs_target("A")});
  const auto& answer = logs.responses.at("A");
  ASSERT_EQ(answer.status, kStatusOk) << answer.error;
  auto frame = testing::arrow::read_frame(answer.frames.at(0));
  ASSERT_TRUE(frame) << frame.error();
  std::vector<std::string> labels;
  for (const auto& field : frame->fields) {
    if (field.name != "labels") continue;
    for (const auto& value : field.values) labels.push_back(std::get<std::string>(value));
  }
  // In labels the numbers become strings with their digits untouched, and the unknown member does
  // not show up.
  const std::string expected =
      R"({"attributes.big":"18446744073709551616","attributes.huge":"-1e400","prax.collector.id":"collector-a",)"
      R"("resource.host.name":"web-1"})";
  EXPECT_EQ(labels, (std::vector<std::string>{expected, expected}));

  serve_two_records(*store_, "", [&](const std::string& path) {
    return with_wide_numbers(stored_span(path == "logs/a" ? "b7ad6b7169203331" : "c7ad6b7169203332", "GET"));
  });
  testing::host::HostQuery trace;
  trace.json = R"({"signal":"traces","traceId":"0af7651916cd43dd8448eb211c80319c"})";
  auto traces = query(data_source(), {trace});
  const auto& spans = traces.responses.at("A");
  ASSERT_EQ(spans.status, kStatusOk) << spans.error;
  auto trace_frame = testing::arrow::read_frame(spans.frames.at(0));
  ASSERT_TRUE(trace_frame) << trace_frame.error();
  std::vector<std::string> tags;
  for (const auto& field : trace_frame->fields) {
    if (field.name != "tags") continue;
    for (const auto& value : field.values) tags.push_back(std::get<std::string>(value));
  }
  // Unlike the labels, tags keep each attribute's type and leave the numbers unquoted.
  const std::string expected_tags = R"([{"key":"big","type":"integer","value":18446744073709551616},)"
                                    R"({"key":"huge","type":"double","value":-1e400}])";
  EXPECT_EQ(tags, (std::vector<std::string>{expected_tags, expected_tags}));
}

// A refused query target fails the call with the reader's text and its position.
TEST_F(PluginEndToEndTest, ARefusedTargetNamesTheLineAndColumn) {
  start();
  // Calls the client directly, because query() records a test failure when the call fails, which
  // is the outcome wanted here.
  auto refused = session_.client->query_data(
      testing::host::query_data_request(data_source(), {{"A", "{\"signal\":\"logs\",\n \"limit\":\"100\"}"}}),
      std::chrono::seconds(60));
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message.find(
                "invalid query A: invalid type for `limit`: a string, expected an unsigned 64-bit integer "
                "at line 2 column 10"),
            std::string::npos)
      << refused.error().message;
}

}  // namespace
}  // namespace prax::grafana::test
