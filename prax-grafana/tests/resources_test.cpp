/*
 * Checks the resource endpoint in two layers: route_resource and discovered_values_response as
 * plain functions, then call_resource from request to response against the fixture's test store. A
 * request passes through method, path, connection, parameters and store query in that order, and
 * the tests tell the stages apart by status, by the number of cached connections and by the
 * queries the store saw. Method and path errors have their own status and text, while the later
 * failures tested here share one 502 body. The fixture supplies the connection cache, the canned
 * answers and a fixed clock.
 */
#include "prax_grafana/resources/resources.hpp"

#include <gtest/gtest.h>

#include "discovery_test_support.hpp"
#include "prax_grafana/host/plugin_service.hpp"

namespace prax::grafana::test {
namespace {

using platform::backend::CallResourceResponse;
using platform::backend::ResourceResponseHeaders;

// Only successes carry no-store. Header lists are compared whole, so an extra, missing or
// differently written header fails the tests.
const ResourceResponseHeaders kSuccessHeaders = {{"content-type", "application/json"}, {"cache-control", "no-store"}};
const ResourceResponseHeaders kFailureHeaders = {{"content-type", "application/json"}};
// One fixed text stands for each discovery failure tested below, so the response does not tell the
// caller which step failed.
constexpr std::string_view kDiscoveryFailedBody =
    R"({"error":"Discovery failed or exceeded its bounded range; verify datasource access"})";

// The label in what is added to each message, because a failure inside this helper is reported at
// the helper's own lines and not at the call.
void expect_discovery_failed(const CallResourceResponse& response, std::string_view what) {
  EXPECT_EQ(response.status, 502) << what;
  EXPECT_EQ(response.headers, kFailureHeaders) << what;
  EXPECT_EQ(response.body, kDiscoveryFailedBody) << what;
}

TEST(RouteResourceTest, AcceptsExactlyGetOfTheTwoPaths) {
  // The query comes back raw and without its question mark; decoding is left to a later step. A
  // bare trailing "?" gives the same empty query as none at all.
  const struct {
    std::string_view url;
    ResourceRoute route;
    std::string_view query;
  } cases[] = {
      {"/metrics", ResourceRoute::metrics, ""},
      {"/metrics?", ResourceRoute::metrics, ""},
      {"/metrics?x=1", ResourceRoute::metrics, "x=1"},
      {"/labels?metric=cpu&label=host.name", ResourceRoute::labels, "metric=cpu&label=host.name"},
      {"/labels?a?b", ResourceRoute::labels, "a?b"},  // only the first "?" separates
  };
  for (const auto& c : cases) {
    const auto routed = route_resource("GET", c.url);
    ASSERT_TRUE(routed) << c.url;
    EXPECT_EQ(routed->route, c.route) << c.url;
    EXPECT_EQ(routed->query, c.query) << c.url;
  }
}

TEST(RouteResourceTest, RefusesOtherMethodsBeforeLookingAtThePath) {
  // Method names are compared exactly, so "get" and "GET " with a trailing blank are refused too.
  // The unknown path also yields 405 and not 404, which proves that the method is judged first.
  for (std::string_view method : {"POST", "PUT", "DELETE", "HEAD", "get", "Get", "", "GET "}) {
    for (std::string_view url : {"/metrics", "/nowhere"}) {
      const auto routed = route_resource(method, url);
      ASSERT_FALSE(routed) << method << " " << url;
      EXPECT_EQ(routed.error().status, 405);
      EXPECT_EQ(routed.error().headers, kFailureHeaders);
      EXPECT_EQ(routed.error().body, R"({"error":"Only GET is supported"})");
    }
  }
}

TEST(RouteResourceTest, RefusesEveryOtherPath) {
  // The path must match byte for byte: no trailing slash, case folding, fragment removal or
  // percent-decoding. "/%6Detrics" would become "/metrics" if decoded, and is still not found.
  for (std::string_view url : {"", "/", "/metrics/", "/Metrics", "/METRICS", "metrics", "/labels/", "/label",
                               "/metrics/x", "//metrics", "/%6Detrics", "/metrics#x", "/labelsx?metric=a"}) {
    const auto routed = route_resource("GET", url);
    ASSERT_FALSE(routed) << url;
    EXPECT_EQ(routed.error().status, 404) << url;
    EXPECT_EQ(routed.error().headers, kFailureHeaders);
    EXPECT_EQ(routed.error().body, R"({"error":"Resource not found"})") << url;
  }
}

TEST(DiscoveredValuesResponseTest, WritesACompactEscapedArray) {
  const struct {
    std::vector<std::string> values;
    std::string_view body;
  } cases[] = {
      {{}, "[]"},
      {{"cpu", "mem"}, R"(["cpu","mem"])"},
      {{"b", "a", "b"}, R"(["b","a","b"])"},  // the store's order, duplicates kept
      {{"say \"hi\""}, R"(["say \"hi\""])"},
      {{"back\\slash"}, R"(["back\\slash"])"},
      {{"tab\tline\nret\r"}, R"(["tab\tline\nret\r"])"},
      {{std::string("nul\0bell\x07", 9)}, R"(["nul\u0000bell\u0007"])"},
      {{"\x1f"}, R"(["\u001f"])"},
      {{"gr\xC3\xBC\xC3\x9F"}, "[\"gr\xC3\xBC\xC3\x9F\"]"},  // UTF-8 is written as it is
      {{""}, R"([""])"},
  };
  for (const auto& c : cases) {
    const auto response = discovered_values_response(c.values);
    ASSERT_TRUE(response) << c.body;
    EXPECT_EQ(response->status, 200);
    EXPECT_EQ(response->headers, kSuccessHeaders);
    EXPECT_EQ(response->body, c.body);
  }
}

// One bad string fails the whole list, even with a valid one before it; it is neither dropped nor
// replaced.
TEST(DiscoveredValuesResponseTest, RefusesInvalidUtf8) { EXPECT_FALSE(discovered_values_response({"ok", "\xFF"})); }

class CallResourceTest : public DiscoveryStoreFixture {
 protected:
  // Builds a full request and runs call_resource to its end. The body and content type are set to
  // unrelated values on purpose, so the tests would notice if either began to influence the
  // result.
  CallResourceResponse call(std::string method, std::string url, PluginContext plugin_context,
                            WallClock clock = fixed_now) {
    CallResourceRequest request;
    request.plugin_context = std::move(plugin_context);
    request.method = std::move(method);
    request.url = std::move(url);
    request.body = "ignored";
    request.headers = {{"Content-Type", {"text/plain"}}};
    return run_test(call_resource(*cache_, request, std::move(clock)));
  }
  CallResourceResponse get(std::string url) { return call("GET", std::move(url), context()); }

  // The one-hour window ending at the fixed clock, in milliseconds.
  static std::vector<Comparison> window_comparisons() {
    // Values are JSON text, which is why the signal carries its own quotes and the timestamps do
    // not. The start is the end minus 3,600,000 ms: 1700000000123 - 3600000 = 1699996400123. Each
    // call returns a fresh list, so a test may append its own filter.
    return {{"signal", 1, "\"metric\""}, {"timestamp_ms", 7, "1699996400123"}, {"timestamp_ms", 4, "1700000000123"}};
  }
};

TEST_F(CallResourceTest, MetricsListsTheNamesOfTheLastHour) {
  // The store answers in JSON text. Strings lose their quotes and are quoted again in the body,
  // while the number 42 and the boolean true are listed as the strings "42" and "true" instead of
  // being refused.
  answer(std::vector<std::string>{R"("cpu.usage")", R"("mem")", "42", "true"});
  const auto response = get("/metrics?x=1&metric=ignored");
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.headers, kSuccessHeaders);
  EXPECT_EQ(response.body, R"(["cpu.usage","mem","42","true"])");

  const auto queries = seen();
  ASSERT_EQ(queries.size(), 1u);
  ASSERT_EQ(queries[0].facets.size(), 1u);
  EXPECT_EQ(queries[0].facets[0].field(), "metric_name");
  EXPECT_EQ(queries[0].facets[0].limit(), 1000u);           // 2000 capped at 999, plus one
  EXPECT_EQ(queries[0].comparisons, window_comparisons());  // no metric filter
}

TEST_F(CallResourceTest, LabelsListsOneLabelOfOneMetricWithTheLastLabelWinning) {
  answer(json_strings({"checkout", "cart"}));
  // Parameters are form-decoded: "+" becomes a blank and %2F a slash, so the filter value is "a
  // b/c". Of the two labels the later one is used, and its dotted name is mapped to the store
  // field service_name.
  const auto response = get("/labels?metric=a+b%2Fc&label=host.name&label=service.name");
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.headers, kSuccessHeaders);
  EXPECT_EQ(response.body, R"(["checkout","cart"])");

  const auto queries = seen();
  ASSERT_EQ(queries.size(), 1u);
  ASSERT_EQ(queries[0].facets.size(), 1u);
  EXPECT_EQ(queries[0].facets[0].field(), "service_name");
  EXPECT_EQ(queries[0].facets[0].limit(), 1000u);
  auto expected = window_comparisons();
  expected.push_back({"metric_name", 1, R"("a b/c")"});
  EXPECT_EQ(queries[0].comparisons, expected);
}

TEST_F(CallResourceTest, EmptyDiscoveryIsAnEmptyArray) {
  const auto response = get("/metrics");
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.body, "[]");
}

TEST_F(CallResourceTest, DiscoveredValuesAreJsonEscaped) {
  answer(std::vector<std::string>{R"("say \"hi\"")", R"("ctl\u0001\n")"});
  const auto response = get("/metrics");
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.body, R"(["say \"hi\"","ctl\u0001\n"])");
}

TEST_F(CallResourceTest, BadParametersFailAfterTheConnectionIsMade) {
  // A parameter that is missing, empty or not an accepted label name fails alike. The underscore
  // spelling host_name is refused as a label, even though dotted names are what the caller must
  // send and underscores appear in the store's fields.
  for (std::string_view url : {"/labels", "/labels?label=host.name", "/labels?metric=cpu",
                               "/labels?metric=cpu&label=", "/labels?metric=&label=host.name",
                               "/labels?metric=cpu&label=host_name", "/labels?metric=cpu&label=nope"}) {
    const auto response = get(std::string(url));
    expect_discovery_failed(response, url);
    EXPECT_EQ(response.body.find("required"), std::string::npos) << url;
  }
  // The refusals come before any query is sent, but after connecting. Seven requests with the same
  // context leave a single cache entry, so they share one connection.
  EXPECT_TRUE(seen().empty());
  // The connection made for them stays cached.
  EXPECT_EQ(cache_->size(), 1u);
}

TEST_F(CallResourceTest, StoreAndDiscoveryFailuresAre502) {
  answer(testing::store::sorvik_error(42, "E_DENIED", "denied"));
  expect_discovery_failed(get("/metrics"), "store error");

  // 1,000 names: one more than discovery accepts, so the list might be cut and is refused.
  std::vector<std::string> names;
  // Each name is wrapped in quotes because the store's values must be JSON text. The count equals
  // the facet limit of 1000, which is requested as 999 plus one precisely so that an overfull list
  // can be recognised.
  for (int i = 0; i < 1000; ++i) names.push_back("\"m" + std::to_string(i) + "\"");
  answer(names);
  expect_discovery_failed(get("/metrics"), "1000 names");
  // 999 are fine.
  names.pop_back();
  answer(names);
  const auto fine = get("/metrics");
  EXPECT_EQ(fine.status, 200);
  EXPECT_EQ(nlohmann::json::parse(fine.body).size(), 999u);

  // A value that does not parse fails the request; it is not passed on as raw text.
  answer(std::vector<std::string>{"not json"});
  expect_discovery_failed(get("/labels?metric=cpu&label=host.name"), "value not JSON");
}

TEST_F(CallResourceTest, ConnectionAndClockFailuresAre502) {
  // Each case spoils one thing in an otherwise good context: the tenant, then the data source,
  // then the clock. The fixed body stays the same, so the label is what tells them apart.
  PluginContext empty_tenant = context();
  empty_tenant.data_source->settings.tenant.clear();
  expect_discovery_failed(call("GET", "/metrics", empty_tenant), "empty tenant");
  PluginContext no_data_source = context();
  no_data_source.data_source.reset();
  expect_discovery_failed(call("GET", "/metrics", no_data_source), "no data source");

  // Five nanoseconds before the epoch is enough to be refused. Rounding toward zero to
  // milliseconds would turn it into 0 and hide the negative time.
  const WallClock before_epoch = [] { return platform::backend::UtcTime(std::chrono::nanoseconds(-5)); };
  expect_discovery_failed(call("GET", "/metrics", context(), before_epoch), "clock");
  EXPECT_TRUE(seen().empty());
}

TEST_F(CallResourceTest, MethodAndRouteAreCheckedBeforeTheConnection) {
  const auto post = call("POST", "/metrics", context());
  EXPECT_EQ(post.status, 405);
  EXPECT_EQ(post.body, R"({"error":"Only GET is supported"})");
  const auto slash = call("GET", "/metrics/", context());
  EXPECT_EQ(slash.status, 404);
  EXPECT_EQ(slash.body, R"({"error":"Resource not found"})");
  // Unlike the bad parameters above, these requests leave no cache entry and cause no exchange
  // with the server, so a wrong method or path costs no connection.
  EXPECT_EQ(cache_->size(), 0u);
  EXPECT_EQ(server_->exchange_count(), 0u);
}

}  // namespace
}  // namespace prax::grafana::test
