// What the three aggregation roads ask the store for, and the frames they answer with,
// through the real plugin binary.

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "e2e_support.hpp"
#include "plugin_test_support.hpp"
#include "testing/arrow/read_frame.hpp"

namespace prax::grafana::test {
namespace {

using testing::host::kStatusOk;
using testing::store::QueryRecordsAnswer;

// Remembers every QueryRecords request and answers each with `answer`.
struct RecordedQueries {
  // Held both by the store's handler when it appends and by only() when it reads.
  std::mutex mutex;
  std::vector<::sorvik::v1::QueryRecordsRequest> requests;

  // The self argument must be the pointer that owns this object. The handler keeps a copy of it,
  // so the record stays alive when the test body has ended but the fixture's store still holds the
  // handler.
  void serve(testing::store::StoreServer& store, ::sorvik::v1::QueryRecordsResponse answer,
             std::shared_ptr<RecordedQueries> self) {
    store.on_query_records([self, answer](std::uint64_t, const ::sorvik::v1::QueryRecordsRequest& request) {
      std::lock_guard lock(self->mutex);
      self->requests.push_back(request);
      return QueryRecordsAnswer(answer);
    });
  }
  ::sorvik::v1::QueryRecordsRequest only() {
    // A function that returns a value cannot use ASSERT_EQ, so a wrong count is recorded and
    // execution goes on. The empty check then keeps front() from being called on an empty vector;
    // the caller gets a default request instead.
    std::lock_guard lock(mutex);
    EXPECT_EQ(requests.size(), 1u);
    return requests.empty() ? ::sorvik::v1::QueryRecordsRequest{} : requests.front();
  }
};

::sorvik::v1::QueryRecordsResponse empty_bucket_answer(const char* name) {
  ::sorvik::v1::QueryRecordsResponse answer;
  auto* result = answer.add_aggregation_results();
  result->set_name(name);
  // Called for its side effect: it marks the bucket result as present while leaving it without
  // entries. Without this call the result would carry just a name.
  result->mutable_bucket();
  return answer;
}

// Every aggregation road reads the first page only and asks for a single hit, in the data
// source's tenant and bucket.
void expect_aggregation_request(const ::sorvik::v1::QueryRecordsRequest& request) {
  EXPECT_EQ(request.tenant(), "tenant-a");
  EXPECT_EQ(request.bucket(), "metrics");
  EXPECT_EQ(request.limit(), 1u);
  EXPECT_TRUE(request.page_token().empty());
}

TEST_F(PluginEndToEndTest, MetricRoadAsksForAggregationsOnly) {
  start();
  auto recorded = std::make_shared<RecordedQueries>();
  // The handler has to be installed before the query runs, because the plugin's request is
  // answered and recorded by it.
  recorded->serve(*store_, metric_answer({{{1'700'000'000'000, 1.0}}}), recorded);
  auto result = query(data_source(), {metric_target("A", "cpu")});
  ASSERT_EQ(result.responses.at("A").status, kStatusOk) << result.responses.at("A").error;
  expect_aggregation_request(recorded->only());
}

TEST_F(PluginEndToEndTest, LogVolumeRoadAnswersTheLogVolumeFrame) {
  start();
  auto recorded = std::make_shared<RecordedQueries>();
  recorded->serve(*store_, empty_bucket_answer("volume"), recorded);
  testing::host::HostQuery target;
  // The target's other fields keep their defaults, and the answer is then looked up under "A".
  target.json = R"({"signal":"logs","operation":"count"})";
  auto result = query(data_source(), {target});
  const auto& answer = result.responses.at("A");
  ASSERT_EQ(answer.status, kStatusOk) << answer.error;
  ASSERT_EQ(answer.frames.size(), 1u);
  auto frame = testing::arrow::read_frame(answer.frames[0]);
  ASSERT_TRUE(frame) << frame.error();
  EXPECT_EQ(frame->name, "Log volume");
  // A result without buckets still gives one named frame with no rows, rather than an error or an
  // empty list of frames.
  EXPECT_EQ(frame->row_count, 0u);
  const auto request = recorded->only();
  expect_aggregation_request(request);
  // This has to be fatal, since the next check indexes the first aggregation.
  ASSERT_EQ(request.query().native_query().aggregations_size(), 1);
  // The canned answer uses the name "volume" too; this check ties it to the name the plugin really
  // asks for.
  EXPECT_EQ(request.query().native_query().aggregations(0).name(), "volume");
}

TEST_F(PluginEndToEndTest, TraceSearchRoadAnswersTheTracesFrame) {
  start();
  auto recorded = std::make_shared<RecordedQueries>();
  recorded->serve(*store_, empty_bucket_answer("traces"), recorded);
  testing::host::HostQuery target;
  target.json = R"({"signal":"traces","limit":20})";
  auto result = query(data_source(), {target});
  const auto& answer = result.responses.at("A");
  ASSERT_EQ(answer.status, kStatusOk) << answer.error;
  ASSERT_EQ(answer.frames.size(), 1u);
  auto frame = testing::arrow::read_frame(answer.frames[0]);
  ASSERT_TRUE(frame) << frame.error();
  EXPECT_EQ(frame->name, "Traces");
  // The target's limit of 20 does not become the request's hit limit, which is still expected to
  // be 1.
  expect_aggregation_request(recorded->only());
}

}  // namespace
}  // namespace prax::grafana::test
