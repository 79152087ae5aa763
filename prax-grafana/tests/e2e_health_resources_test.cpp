// The Diagnostics and Resource calls through the real plugin binary, between the host
// test client and the test store.

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <host/host_records.hpp>
#include <host/http_status.hpp>
#include <host/plugin_session.hpp>
#include <testing_store/store_server.hpp>

namespace prax::grafana {
namespace {

using namespace std::chrono_literals;
using testing::host::HostDataSource;
using testing::host::kStatusBadGateway;
using testing::host::kStatusMethodNotAllowed;
using testing::host::kStatusNotFound;
using testing::host::kStatusOk;
using testing::host::ResourceMessage;

// The host client hands back health as a bare number, so the tests compare it with these two
// values.
constexpr int kHealthOk = 1;     // pluginv2 CheckHealthResponse.OK
constexpr int kHealthError = 2;  // pluginv2 CheckHealthResponse.ERROR
constexpr std::string_view kOkMessage = "Sorvik metric index is accessible with the configured read-only identity";
// One text for unlike causes: an empty tenant, an unreachable endpoint, a refused secret and an
// unreadable facet value must all give exactly this message, so it tells the user nothing about
// which one it was.
constexpr std::string_view kErrorMessage =
    "Cannot read the Sorvik metric index. Check endpoint, tenant, bucket and Grafana read-only credentials.";
// The whole body of a failed discovery, shared by a missing metric, an unknown label, too many
// values and a value nested too deeply.
constexpr std::string_view kDiscoveryFailedBody =
    R"({"error":"Discovery failed or exceeded its bounded range; verify datasource access"})";

// Gives each test its own store and its own plugin process. The store answers every facet query
// from State, which a test fills through answer(); the same State records which fields the plugin
// asked for, and facet_fields() reads them back. check() and call() drive the plugin through the
// host client.
class PluginHealthAndResourcesTest : public ::testing::Test {
 protected:
  // A failed ASSERT here skips the test body, but TearDown still runs, so members may be unset
  // there.
  void SetUp() override {
    auto started = testing::store::StoreServer::start(testing::store::StoreServerOptions::plaintext());
    ASSERT_TRUE(started) << started.error();
    store_ = std::move(*started);
    // The handler holds its own reference to State instead of the fixture's this pointer, so State
    // lives as long as the handler does.
    store_->on_query_records(
        [state = state_](std::uint64_t,
                         const ::sorvik::v1::QueryRecordsRequest& request) -> testing::store::QueryRecordsAnswer {
          std::lock_guard lock(state->mutex);
          // Recorded before the answer is built, so a query counts even when the plugin later
          // rejects its values. Only the first facet is looked at, and the request must have one.
          state->facet_fields.push_back(request.query().native_query().facets(0).field());
          ::sorvik::v1::QueryRecordsResponse response;
          auto* facet = response.add_facet_results();
          facet->set_field(request.query().native_query().facets(0).field());
          // One bucket per value, in the given order. Until a test calls answer() the list is
          // empty and the facet comes back without buckets.
          for (const auto& value : state->values) facet->add_buckets()->set_value_json(value);
          return response;
        });

    testing::host::PluginProcessOptions options;
    options.binary = PRAX_GRAFANA_BINARY;
    auto session = testing::host::start_plugin_session(options);
    ASSERT_TRUE(session) << session.error();
    session_ = std::move(*session);
  }

  void TearDown() override {
    // The client goes before the process it talks to, and the store goes last, so that the plugin
    // does not lose its store while it is still up.
    session_.client.reset();
    session_.process.reset();
    // The store is null when its start failed in SetUp.
    if (store_) store_->shutdown();
  }

  // Each discovery is answered with these facet values (JSON texts).
  void answer(std::vector<std::string> values) {
    // Replaces the earlier values; they stay in force for all later queries until the next call.
    std::lock_guard lock(state_->mutex);
    state_->values = std::move(values);
  }
  std::vector<std::string> facet_fields() {
    std::lock_guard lock(state_->mutex);
    return state_->facet_fields;
  }

  // An empty endpoint stands for the fixture's own store, while an empty tenant is passed on as it
  // is, which one test needs.
  HostDataSource data_source(std::string tenant = "tenant-a", std::string endpoint = {}) const {
    HostDataSource source;
    source.json_data = nlohmann::json{
        {"endpoint", endpoint.empty() ? store_->endpoint() : endpoint},
        {"tenant", tenant},
        {"bucket",
         "metrics"}}.dump();
    source.decrypted_secure_json_data = {{"clientSecret", "s3cret"}};
    return source;
  }

  // An unhealthy data source is still a successful call whose result carries kHealthError; only a
  // call that fails altogether is a test failure here, and it yields a default result.
  testing::host::CheckHealthResult check(const HostDataSource& source) {
    auto result = session_.client->check_health(testing::host::check_health_request(source));
    EXPECT_TRUE(result) << (result ? "" : result.error().message);
    return result ? *result : testing::host::CheckHealthResult{};
  }

  ResourceMessage call(const std::string& method, const std::string& relative_url) {
    auto messages =
        session_.client->call_resource(testing::host::call_resource_request(data_source(), method, relative_url));
    EXPECT_TRUE(messages) << (messages ? "" : messages.error().message);
    // EXPECT does not stop the test, so the failed and the empty case both need a value to return.
    if (!messages) return {};
    EXPECT_EQ(messages->size(), 1u) << relative_url;  // the whole answer in one message
    return messages->empty() ? ResourceMessage{} : messages->front();
  }

  static void expect_json_success(const ResourceMessage& message) {
    EXPECT_EQ(message.code, kStatusOk);
    // at() throws when the header is missing, and comparing the whole list also catches a header
    // sent twice.
    EXPECT_EQ(message.headers.at("content-type"), std::vector<std::string>{"application/json"});
    EXPECT_EQ(message.headers.at("cache-control"), std::vector<std::string>{"no-store"});
  }
  static void expect_failure(const ResourceMessage& message, int code, std::string_view body) {
    EXPECT_EQ(message.code, code);
    EXPECT_EQ(message.headers.at("content-type"), std::vector<std::string>{"application/json"});
    EXPECT_EQ(message.body, body);
  }

  // The mutex guards both lists, which the store's handler and the test both use.
  struct State {
    std::mutex mutex;
    std::vector<std::string> values;
    std::vector<std::string> facet_fields;
  };

  std::shared_ptr<State> state_ = std::make_shared<State>();
  std::unique_ptr<testing::store::StoreServer> store_;
  testing::host::PluginSession session_;
};

TEST_F(PluginHealthAndResourcesTest, HealthyStoreIsOkAndTwoChecksShareOneConnection) {
  // No values are set, so a facet without buckets counts as healthy: the probe needs an answer,
  // not data.
  for (int i = 0; i < 2; ++i) {
    const auto result = check(data_source());
    EXPECT_EQ(result.status, kHealthOk);
    EXPECT_EQ(result.message, kOkMessage);
    EXPECT_EQ(result.json_details, "");  // no details, as the host accepts them
  }
  // Two checks make two facet queries, but the secret is exchanged once and one connection is
  // opened.
  EXPECT_EQ(store_->exchange_count(), 1u);
  EXPECT_EQ(store_->open_count(), 1u);
  EXPECT_EQ(facet_fields(), (std::vector<std::string>{"metric_name", "metric_name"}));
}

TEST_F(PluginHealthAndResourcesTest, BrokenDataSourcesAreErrorsWithTheFixedMessage) {
  const auto empty_tenant = check(data_source(""));
  EXPECT_EQ(empty_tenant.status, kHealthError);
  EXPECT_EQ(empty_tenant.message, kErrorMessage);
  EXPECT_EQ(empty_tenant.json_details, "");
  // The empty tenant is refused before the secret is exchanged. This must be checked before the
  // refused secret below, which does reach the exchange.
  EXPECT_EQ(store_->exchange_count(), 0u);

  // Starting a second store and stopping it gives a well-formed endpoint that no longer has a
  // server behind it.
  auto closed = testing::store::StoreServer::start(testing::store::StoreServerOptions::plaintext());
  ASSERT_TRUE(closed) << closed.error();
  // Copied, because the store it comes from is destroyed two lines below.
  const std::string unreachable = (*closed)->endpoint();
  (*closed)->shutdown();
  closed->reset();
  HostDataSource unreachable_source = data_source("tenant-a", unreachable);
  unreachable_source.uid = "unreachable";
  const auto unreachable_result = check(unreachable_source);
  EXPECT_EQ(unreachable_result.status, kHealthError);
  EXPECT_EQ(unreachable_result.message, kErrorMessage);

  // The default data source has not connected yet in this test, so no open connection can hide the
  // refusal.
  store_->accept_only_secret("another-secret");
  const auto refused = check(data_source());
  EXPECT_EQ(refused.status, kHealthError);
  EXPECT_EQ(refused.message, kErrorMessage);
  // A lower bound only, since the number of attempts is left open.
  EXPECT_GE(store_->exchange_count(), 1u);
  EXPECT_TRUE(facet_fields().empty());
}

TEST_F(PluginHealthAndResourcesTest, CollectMetricsCarriesNoPayload) {
  const auto result = session_.client->collect_metrics(testing::host::collect_metrics_request());
  ASSERT_TRUE(result) << result.error().message;
  // Tells a missing payload from one that is present but empty.
  EXPECT_FALSE(result->has_payload);
  EXPECT_EQ(result->prometheus, "");
}

TEST_F(PluginHealthAndResourcesTest, RoutesAnswerFromTheStoresFacets) {
  // The values are JSON texts, so the quotes belong to them.
  answer({R"("cpu")", R"("mem")"});
  // The unknown parameter x does not change the route or the answer.
  const auto metrics = call("GET", "metrics?x=1");
  expect_json_success(metrics);
  EXPECT_EQ(metrics.body, R"(["cpu","mem"])");

  answer({R"("host-1")"});
  // With label given twice the last one wins: host.name is asked for as the field host_name, and
  // service.name never reaches the store.
  const auto labels = call("GET", "labels?metric=cpu&label=service.name&label=host.name");
  expect_json_success(labels);
  EXPECT_EQ(labels.body, R"(["host-1"])");
  EXPECT_EQ(facet_fields(), (std::vector<std::string>{"metric_name", "host_name"}));
}

TEST_F(PluginHealthAndResourcesTest, ValuesAreJsonEscaped) {
  // The quotes and the control character must come out escaped again, or the body would not be
  // valid JSON.
  answer({R"("say \"hi\"")", R"("bell\u0007")"});
  const auto metrics = call("GET", "metrics");
  expect_json_success(metrics);
  EXPECT_EQ(metrics.body, R"(["say \"hi\"","bell\u0007"])");
}

TEST_F(PluginHealthAndResourcesTest, RefusalsCarryTheirTexts) {
  expect_failure(call("POST", "metrics"), kStatusMethodNotAllowed, R"({"error":"Only GET is supported"})");
  // Paths match exactly: a trailing slash or a capital letter makes another, unknown resource.
  expect_failure(call("GET", "metrics/"), kStatusNotFound, R"({"error":"Resource not found"})");
  expect_failure(call("GET", "Metrics"), kStatusNotFound, R"({"error":"Resource not found"})");
  EXPECT_EQ(store_->exchange_count(), 0u);  // neither reached the data source

  expect_failure(call("GET", "labels?label=host.name"), kStatusBadGateway, kDiscoveryFailedBody);
  expect_failure(call("GET", "labels?metric=cpu&label=nope"), kStatusBadGateway, kDiscoveryFailedBody);
  // Both label requests are turned down before any facet query is sent.
  EXPECT_TRUE(facet_fields().empty());
}

TEST_F(PluginHealthAndResourcesTest, MoreThan999ValuesAreRefusedNotCut) {
  std::vector<std::string> names;
  // metric_0 to metric_999 makes 1000 distinct names, one more than is allowed.
  for (int i = 0; i < 1000; ++i) names.push_back("\"metric_" + std::to_string(i) + "\"");
  answer(names);
  expect_failure(call("GET", "metrics"), kStatusBadGateway, kDiscoveryFailedBody);
}

// A facet value nested 100,000 levels deep (200 KB) is a failed discovery with the fixed
// texts, and the process goes on serving.
TEST_F(PluginHealthAndResourcesTest, DeeplyNestedValueIsAFailedDiscoveryAndTheProcessLives) {
  // One bucket only: the health probe's limit of 1 would refuse a second before reading any.
  answer({std::string(100'000, '[') + std::string(100'000, ']')});
  expect_failure(call("GET", "metrics"), kStatusBadGateway, kDiscoveryFailedBody);
  expect_failure(call("GET", "labels?metric=cpu&label=host.name"), kStatusBadGateway, kDiscoveryFailedBody);
  const auto broken = check(data_source());
  EXPECT_EQ(broken.status, kHealthError);
  EXPECT_EQ(broken.message, kErrorMessage);

  answer({R"("cpu")"});
  const auto metrics = call("GET", "metrics");
  expect_json_success(metrics);
  EXPECT_EQ(metrics.body, R"(["cpu"])");
  EXPECT_EQ(check(data_source()).status, kHealthOk);
  // Three failed and two successful discoveries, health checks included.
  EXPECT_EQ(facet_fields().size(), 5u);  // every call reached the store
}

// Facet values are any JSON: numbers beyond 64 bits and beyond the double range are
// shown as the store wrote them, and nesting up to 127 levels is read.
TEST_F(PluginHealthAndResourcesTest, WideNumbersAndDeepestNestingInFacetValuesAreShownAsWritten) {
  const std::string deepest = std::string(127, '[') + "1" + std::string(127, ']');
  // The first value is 2 to the power 64, one past the largest unsigned 64-bit integer.
  answer({"18446744073709551616", R"([-1e400, {"n": -99999999999999999999}])", deepest});
  // A value that is not a string becomes a string of its JSON text, with the digits kept, the
  // spaces between tokens dropped and the inner quotes escaped.
  const std::string expected =
      R"(["18446744073709551616","[-1e400,{\"n\":-99999999999999999999}]",")" + deepest + R"("])";
  const auto metrics = call("GET", "metrics");
  expect_json_success(metrics);
  EXPECT_EQ(metrics.body, expected);
  const auto labels = call("GET", "labels?metric=cpu&label=host.name");
  expect_json_success(labels);
  EXPECT_EQ(labels.body, expected);

  // One more pair of brackets makes 128 levels, the first depth that is refused.
  answer({"[" + deepest + "]"});
  expect_failure(call("GET", "metrics"), kStatusBadGateway, kDiscoveryFailedBody);
}

}  // namespace
}  // namespace prax::grafana
