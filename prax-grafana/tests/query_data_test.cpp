/*
 * Drives whole query requests, and one single target, against a test store server and checks what
 * the caller gets back. The fixture starts a store that gives the same metric answer to each
 * query, and its tests send requests through one connection cache. A request first obtains its
 * connection from that cache, then its targets run and leave one result each, in request order.
 * Failures are checked per target, and the recorded phase events show the order of the steps. The
 * last test has its own store, which never answers, to let the time limit expire.
 */
#include "prax_grafana/host/query_data.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "plugin_test_support.hpp"
#include "prax_grafana/logs/log_roads.hpp"
#include "testing_store/store_server.hpp"
#include <testing_telemetry/test_subscriber.hpp>

namespace prax::grafana {
namespace {

using namespace std::chrono_literals;

// Valid except for what the caller passes: an empty metric name makes the target fail with its own
// error, which the tests use to mix failing and working targets in one request.
DataQuery metric_target(std::string ref_id, std::string metric) {
  DataQuery target;
  target.ref_id = std::move(ref_id);
  target.time_range = {platform::backend::HostTime(1'700'000'000s), platform::backend::HostTime(1'700'003'600s)};
  target.interval = 15s;
  target.max_data_points = 1'000;
  target.query.metric = std::move(metric);
  return target;
}

// GoogleTest builds a new fixture object for each test, so no test sees another's cached
// connection or store counters.
class QueryDataTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = testing::store::StoreServer::start(testing::store::StoreServerOptions::plaintext());
    // A fatal failure in SetUp keeps the test body from running, so the tests may use store_
    // without a null check.
    ASSERT_TRUE(started) << started.error();
    store_ = std::move(*started);
    // The answer ignores the request: one series with one point, which is why a working target is
    // expected to yield exactly one frame.
    store_->on_query_records([](std::uint64_t, const ::sorvik::v1::QueryRecordsRequest&) {
      return testing::store::QueryRecordsAnswer(test::metric_answer({{{1'700'000'000'000, 1.0}}}));
    });
  }

  // A missed deadline is recorded as a failure and gives an empty response, so callers that expect
  // targets assert the result count before they index into it.
  platform::backend::QueryDataResponse run(QueryDataRequest request) {
    auto response = test::run_with_deadline(query_data(cache_, std::move(request)));
    EXPECT_TRUE(response) << "query_data did not finish in time";
    return response ? std::move(*response) : platform::backend::QueryDataResponse{};
  }

  // Members are destroyed in reverse order, so the cache goes before the store its connections
  // point to.
  std::unique_ptr<testing::store::StoreServer> store_;
  ConnectionCache cache_;
};

TEST_F(QueryDataTest, ResultsKeepRequestOrderAndAFailureStaysWithItsTarget) {
  QueryDataRequest request;
  request.plugin_context = test::plugin_context(store_->endpoint());
  // The working target sits between two failing ones, so a result that was dropped, moved or
  // overwritten by a neighbour's failure would show.
  request.queries = {metric_target("first", ""), metric_target("second", "cpu"), metric_target("third", "")};
  auto response = run(std::move(request));
  ASSERT_EQ(response.results.size(), 3u);
  ASSERT_FALSE(response.results[0]);
  EXPECT_EQ(response.results[0].error().ref_id, "first");
  EXPECT_EQ(response.results[0].error().error_text, "A metric name is required");
  EXPECT_FALSE(response.results[0].error().client_error);
  ASSERT_TRUE(response.results[1]) << response.results[1].error().error_text;
  EXPECT_EQ(response.results[1]->ref_id, "second");
  EXPECT_EQ(response.results[1]->frames.size(), 1u);
  ASSERT_FALSE(response.results[2]);
  EXPECT_EQ(response.results[2].error().ref_id, "third");
}

TEST_F(QueryDataTest, ZeroTargetsStillObtainTheConnection) {
  QueryDataRequest request;
  request.plugin_context = test::plugin_context(store_->endpoint());
  auto response = run(std::move(request));
  EXPECT_TRUE(response.results.empty());
  // With no target to need it, the cache entry is the only evidence that the request obtained a
  // connection.
  EXPECT_EQ(cache_.size(), 1u);
}

// A missing field becomes a visible marker in the compared text; a field that holds something
// other than a string makes std::get throw.
std::string field_text(const platform::telemetry::RecordedItem& item, std::string_view name) {
  const auto* field = platform::telemetry::find_field(item.fields, name);
  return field ? std::get<std::string>(field->value) : "<missing>";
}

TEST_F(QueryDataTest, AFailedConnectionEndsItsPhaseWithErrorAndEveryTargetFails) {
  prax::sorvik::profiling::force_profiling_enabled_for_testing(true);
  {
    platform::telemetry::TestSubscriber telemetry;
    QueryDataRequest request;
    // The store is up and its endpoint is right; the empty tenant alone makes the connection fail.
    request.plugin_context = test::plugin_context(store_->endpoint(), /*tenant=*/"");
    request.queries = {metric_target("A", "cpu"), metric_target("B", "cpu")};
    auto response = run(std::move(request));
    ASSERT_EQ(response.results.size(), 2u);
    for (const auto& result : response.results) {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().error_text, kConnectionFailedText);
    }
    // Flattens each phase event to "phase:event:outcome", so a single comparison checks both the
    // content and the order of the events.
    std::vector<std::string> phases;
    for (const auto& event : telemetry.events()) {
      if (event.message == "Prax query phase") {
        phases.push_back(field_text(event, "phase") + ":" + field_text(event, "event") + ":" +
                         field_text(event, "outcome"));
      }
    }
    // The connection phase closes before a target starts, and target A ends before B begins. Only
    // the connection reports "error"; the targets that fail because of it end "interrupted".
    EXPECT_EQ(phases, (std::vector<std::string>{"datasource_connect:start:pending", "datasource_connect:end:error",
                                                "grafana_target:start:pending", "grafana_target:end:interrupted",
                                                "grafana_target:start:pending", "grafana_target:end:interrupted"}));
  }
  prax::sorvik::profiling::reset_profiling_enabled_for_testing();
  // The connection was refused before anything was exchanged with the store.
  EXPECT_EQ(store_->exchange_count(), 0u);
}

// The record roads' own time limit (60 s in service, shortened here) abandons a retrieval
// that the store never answers and shows the road's fixed text.
TEST(RecordRoadTimeLimitTest, AnUnansweredRetrievalEndsWithTheFixedText) {
  auto started = testing::store::StoreServer::start(testing::store::StoreServerOptions::plaintext());
  ASSERT_TRUE(started) << started.error();
  auto& store = **started;  // no handler: operations are recorded and never answered
  ConnectionCache cache;
  auto connection = test::run_with_deadline(datasource_connection(cache, test::plugin_context(store.endpoint())));
  ASSERT_TRUE(connection && *connection);

  DataQuery target = metric_target("A", "");
  // The logs signal takes the target off the metric road, so its empty metric name does not matter
  // here.
  target.query.signal = "logs";
  const auto started_at = std::chrono::steady_clock::now();
  // The road's limit of 1 s lies far below the helper's default deadline of 60 s, so an empty
  // outer result means that the road's limit did not work.
  auto frames = test::run_with_deadline(query_target(false, *connection, target, nullptr, RoadLimits{1s}));
  ASSERT_TRUE(frames) << "the road's own limit must end it";
  ASSERT_FALSE(*frames);
  EXPECT_EQ(frames->error().message(), kLogQueryFailedText);
  // The elapsed second and the one recorded operation together show that the retrieval reached the
  // store and was waited for, and that the text is not an early refusal.
  EXPECT_GE(std::chrono::steady_clock::now() - started_at, 1s);
  EXPECT_EQ(store.operation_count(), 1u);
}

}  // namespace
}  // namespace prax::grafana
