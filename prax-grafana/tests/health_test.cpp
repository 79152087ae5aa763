/*
 * Runs check_health against the fixture's store server and looks at both ends: the status and
 * message that come back, and the discovery calls, secret exchanges and cached connections left
 * behind. Each test first bends the plugin context, the server's answer or the clock, then calls
 * check, and reads the counters last.
 */
#include "prax_grafana/host/health.hpp"

#include <gtest/gtest.h>

#include "discovery_test_support.hpp"
#include "prax_grafana/host/plugin_service.hpp"

namespace prax::grafana::test {
namespace {

using platform::backend::CheckHealthResponse;
using platform::backend::HealthStatus;

class CheckHealthTest : public DiscoveryStoreFixture {
 protected:
  // Works on the fixture's cache_, so two calls within one test share whatever connection the
  // first one left there.
  CheckHealthResponse check(const PluginContext& plugin_context, WallClock clock = fixed_now) {
    return run_test(check_health(*cache_, plugin_context, std::move(clock)));
  }

  // Failures share one fixed message and null details, so the response does not tell which step
  // went wrong; tests that care look at the server's counters as well.
  static void expect_error(const CheckHealthResponse& response) {
    EXPECT_EQ(response.status, HealthStatus::error);
    EXPECT_EQ(response.message,
              "Cannot read the Sorvik metric index. Check endpoint, tenant, bucket and Grafana read-only "
              "credentials.");
    EXPECT_TRUE(response.details.is_null());
  }
};

TEST_F(CheckHealthTest, HealthyStoreIsOkAfterOneBoundedProbe) {
  const auto response = check(context());
  EXPECT_EQ(response.status, HealthStatus::ok);
  EXPECT_EQ(response.message, "Sorvik metric index is accessible with the configured read-only identity");
  EXPECT_TRUE(response.details.is_null());

  const auto queries = seen();
  ASSERT_EQ(queries.size(), 1u);
  const SeenDiscovery& probe = queries[0];
  EXPECT_EQ(probe.tenant, "tenant-a");
  EXPECT_EQ(probe.bucket, "bucket-a");
  ASSERT_EQ(probe.facets.size(), 1u);
  EXPECT_EQ(probe.facets[0].field(), "metric_name");
  EXPECT_EQ(probe.facets[0].limit(), 2u);  // the limit 1, plus the one that proves a cut
  // A one-second window ending at the clock, in whole milliseconds, and the probe's name.
  const std::vector<Comparison> expected = {
      {"signal", 1, "\"metric\""},
      {"timestamp_ms", 7, "1699999999123"},
      {"timestamp_ms", 4, "1700000000123"},
      {"metric_name", 1, "\"__prax_health_probe_nonexistent__\""},
  };
  EXPECT_EQ(probe.comparisons, expected);
}

TEST_F(CheckHealthTest, FoundValuesAreIgnored) {
  // The store claims that the probe's own name exists. One value fits the limit of 1, and the
  // check asks whether the index can be read, not what it holds.
  answer(json_strings({"__prax_health_probe_nonexistent__"}));
  EXPECT_EQ(check(context()).status, HealthStatus::ok);
}

TEST_F(CheckHealthTest, TwoChecksReuseOneStoreConnection) {
  ASSERT_EQ(check(context()).status, HealthStatus::ok);
  ASSERT_EQ(check(context()).status, HealthStatus::ok);
  // One exchange and one open for two probes: the second check took its connection from the cache
  // instead of logging in again.
  EXPECT_EQ(server_->exchange_count(), 1u);
  EXPECT_EQ(server_->open_count(), 1u);
  EXPECT_EQ(seen().size(), 2u);
  EXPECT_EQ(cache_->size(), 1u);
}

TEST_F(CheckHealthTest, MissingOrIncompleteSettingsAreErrorsWithoutAStoreCall) {
  // Each context spoils one thing and is otherwise usable, so each refusal is due to that one
  // setting.
  PluginContext no_data_source = context();
  no_data_source.data_source.reset();
  PluginContext empty_tenant = context();
  empty_tenant.data_source->settings.tenant.clear();
  PluginContext empty_bucket = context();
  empty_bucket.data_source->settings.bucket.clear();
  PluginContext empty_secret = context();
  empty_secret.data_source->secrets.client_secret.clear();
  PluginContext plaintext_host_name = context();
  // The port belongs to the running server, so if this endpoint were accepted a request could
  // arrive there and show up in exchange_count.
  plaintext_host_name.data_source->settings.endpoint = "http://localhost:" + std::to_string(server_->port());

  for (const auto& plugin_context : {no_data_source, empty_tenant, empty_bucket, empty_secret, plaintext_host_name}) {
    expect_error(check(plugin_context));
  }
  EXPECT_EQ(server_->exchange_count(), 0u);
  EXPECT_EQ(cache_->size(), 0u);
}

TEST_F(CheckHealthTest, StoreFailuresAreErrors) {
  server_->accept_only_secret("another-secret");
  expect_error(check(context()));
  // A lower bound, because the test does not fix how often the exchange is tried; it requires that
  // no discovery follows a refused one.
  EXPECT_GE(server_->exchange_count(), 1u);
  EXPECT_TRUE(seen().empty());
}

TEST_F(CheckHealthTest, UnreachableEndpointIsAnError) {
  // The port of a store that is gone: nothing listens there any more.
  auto gone = testing::store::StoreServer::start(testing::store::StoreServerOptions::plaintext());
  ASSERT_TRUE(gone) << gone.error();
  PluginContext unreachable = context();
  unreachable.data_source->settings.endpoint = (*gone)->endpoint();
  // The endpoint is read before this line because gone holds a null pointer afterwards.
  gone->reset();
  expect_error(check(unreachable));
  // A connection that could not be made must not stay in the cache.
  EXPECT_EQ(cache_->size(), 0u);
}

TEST_F(CheckHealthTest, FailedDiscoveryIsAnError) {
  answer(testing::store::sorvik_error(42, "E_DENIED", "denied"));
  expect_error(check(context()));
  // Exactly one call: the store's error is reported without asking again.
  ASSERT_EQ(seen().size(), 1u);

  // A facet named otherwise than asked: the answer does not prove the index was read.
  answer(std::vector<std::string>{});
  answer_facet_named("Metric_Name");
  expect_error(check(context()));

  // More than the limit: "discovery exceeds result limit".
  answer_facet_named("metric_name");
  // The facet name is right again, so the surplus value is the one fault left: two values against
  // a limit of 1.
  answer(json_strings({"a", "b"}));
  expect_error(check(context()));

  // A value that is not JSON.
  answer(std::vector<std::string>{"{oops"});
  expect_error(check(context()));
}

TEST_F(CheckHealthTest, ClockBeforeTheEpochIsAnErrorWithoutAProbe) {
  // One nanosecond before the epoch is enough to be refused, and the refusal comes before a query
  // is sent.
  expect_error(check(context(), [] { return platform::backend::UtcTime(std::chrono::nanoseconds(-1)); }));
  EXPECT_TRUE(seen().empty());
}

}  // namespace
}  // namespace prax::grafana::test
