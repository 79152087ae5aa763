#pragma once

// The Resource service: the query editor's discovery routes. GET "/metrics" lists the
// metric names seen in the last hour; GET "/labels?metric=M&label=L" lists the values that
// label L took for metric M in the last hour. Both answer a JSON array of strings.

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "prax_grafana/host/connection_cache.hpp"
#include "prax_grafana/host/plugin_model.hpp"
#include "prax_grafana/resources/discovery_window.hpp"
#include <backend/responses.hpp>

namespace prax::grafana {

class PluginService;

// Outward text: keep byte for byte.
inline constexpr std::string_view kOnlyGetText = "Only GET is supported";
// Outward text: keep byte for byte.
inline constexpr std::string_view kResourceNotFoundText = "Resource not found";
// The one text of every failure after the route was recognised; the cause is never shown,
// since it may name internals (endpoints, store errors) the query editor has no use for.
// Outward text: keep byte for byte.
inline constexpr std::string_view kDiscoveryFailedText =
    "Discovery failed or exceeded its bounded range; verify datasource access";

inline constexpr std::chrono::nanoseconds kDiscoveryWindow = std::chrono::hours(1);
// Discovery caps both at 999 values and fails rather than cut a longer list short.
inline constexpr std::uint64_t kMetricNamesLimit = 2000;
inline constexpr std::uint64_t kLabelValuesLimit = 999;

enum class ResourceRoute { metrics, labels };

// A resource request's route and its query string (the URL's part after the first "?",
// empty when there is none).
struct RoutedResource {
  ResourceRoute route;
  std::string_view query;
};

// The route of a request: `method` must be exactly "GET" (else the 405 answer) and the
// URL's path, up to the first "?", exactly "/metrics" or "/labels" (else the 404 answer).
// The method is checked first.
std::expected<RoutedResource, platform::backend::CallResourceResponse> route_resource(std::string_view method,
                                                                                      std::string_view url);

// The 200 answer listing `values` in their order as a compact JSON array of strings.
// Error: a value that is not valid UTF-8 (discovery never gives one).
std::expected<platform::backend::CallResourceResponse, std::string> discovered_values_response(
    const std::vector<std::string>& values);

// Completes with the whole answer to one resource request: 405, 404, 502 with one fixed
// text for every later failure, or 200 with the values. Never fails the call. Cancelling
// it abandons the connection or the discovery where it stands.
boost::asio::awaitable<platform::backend::CallResourceResponse> call_resource(const PluginService& service,
                                                                              CallResourceRequest request);

// The same on `cache`, with the window read from `clock`.
boost::asio::awaitable<platform::backend::CallResourceResponse> call_resource(ConnectionCache& cache,
                                                                              const CallResourceRequest& request,
                                                                              WallClock clock);

}  // namespace prax::grafana
