/*
 * Answers resource calls that list metric names or the values of one metric label. A request is
 * first matched to a route by method and path, then the query parameters, the data source
 * connection and the time window are turned into one discovery call, and the values found are
 * written as a JSON array. Routing failures have their own status and text, while whatever fails
 * after routing ends in the same 502 answer.
 */
#include "prax_grafana/resources/resources.hpp"

#include <optional>
#include <utility>

#include <nlohmann/json.hpp>

#include "prax_grafana/host/plugin_service.hpp"
#include "prax_grafana/metrics/metric_query.hpp"
#include "prax_grafana/resources/form_urlencoded.hpp"
#include <prax_sorvik/discovery.hpp>

namespace prax::grafana {
namespace {

using platform::backend::CallResourceResponse;

constexpr int kStatusOk = 200;
constexpr int kStatusNotFound = 404;
constexpr int kStatusMethodNotAllowed = 405;
constexpr int kStatusBadGateway = 502;

CallResourceResponse discovery_failed() {
  return platform::backend::resource_error_response(kStatusBadGateway, kDiscoveryFailedText);
}

// The parameter's value when it is present and not empty.
std::optional<std::string> required_parameter(const FormParameters& parameters, std::string_view name) {
  const auto found = parameters.find(name);
  // "metric=" is treated just like a call with no metric at all.
  if (found == parameters.end() || found->second.empty()) return std::nullopt;
  return found->second;
}

// The values of one route, or none for any failure (the caller shows one text for all).
boost::asio::awaitable<std::optional<std::vector<std::string>>> discover_route_values(
    ConnectionCache& cache, const PluginContext& plugin_context, RoutedResource routed, WallClock clock) {
  const FormParameters parameters = parse_form_urlencoded(routed.query);

  // The connection comes before the parameter checks: a "/labels" call without parameters
  // still opens (and caches) the data source's connection.
  auto client = co_await datasource_connection(cache, plugin_context);
  if (!client) co_return std::nullopt;
  // The clock is read after the connection is ready, so time spent connecting does not make the
  // window end early.
  const auto window = discovery_window(clock(), kDiscoveryWindow);
  if (!window) co_return std::nullopt;

  // These starting values serve the metrics route as they stand: values of the field
  // "metric_name", with no metric to narrow them. The labels route replaces all three.
  std::optional<std::string> metric_name;
  std::string field = "metric_name";
  std::uint64_t limit = kMetricNamesLimit;
  if (routed.route == ResourceRoute::labels) {
    metric_name = required_parameter(parameters, "metric");
    if (!metric_name) co_return std::nullopt;
    const auto label = required_parameter(parameters, "label");
    if (!label) co_return std::nullopt;
    // The label from the request is not used as a field name directly. It has to map to an index
    // field first, and a label without one ends the call before the store is asked for values.
    const auto index_field = metric_index_field(*label);
    if (!index_field) co_return std::nullopt;
    field = std::string(*index_field);
    limit = kLabelValuesLimit;
  }

  // The window goes over as plain counts since the epoch. The client, field and metric name are
  // moved into the call, so they must not be used after this point.
  auto values = co_await prax::sorvik::discover_values(std::move(*client), window->start.time_since_epoch().count(),
                                                       window->end.time_since_epoch().count(), limit, std::move(field),
                                                       std::move(metric_name));
  if (!values) co_return std::nullopt;
  co_return std::move(*values);
}

}  // namespace

std::expected<RoutedResource, CallResourceResponse> route_resource(std::string_view method, std::string_view url) {
  // The method is compared exactly and before the path, so a POST to an unknown path gets 405, not
  // 404.
  if (method != "GET") {
    return std::unexpected(platform::backend::resource_error_response(kStatusMethodNotAllowed, kOnlyGetText));
  }
  // For "/labels?metric=up" the path is "/labels" and the query "metric=up". Without '?' the
  // position is npos, so substr keeps the whole URL as the path and the query stays empty.
  const std::size_t question = url.find('?');
  std::string_view path = url.substr(0, question);
  if (path.empty()) path = "/";
  const std::string_view query = question == std::string_view::npos ? std::string_view() : url.substr(question + 1);
  // Paths must match in full: "/metrics/" with a trailing slash ends in the 404 below.
  if (path == "/metrics") return RoutedResource{ResourceRoute::metrics, query};
  if (path == "/labels") return RoutedResource{ResourceRoute::labels, query};
  return std::unexpected(platform::backend::resource_error_response(kStatusNotFound, kResourceNotFoundText));
}

std::expected<CallResourceResponse, std::string> discovered_values_response(const std::vector<std::string>& values) {
  std::string body;
  try {
    // Standard JSON string escaping: quotes, backslashes and control characters escaped,
    // other UTF-8 written as it is; invalid UTF-8 is refused rather than altered.
    body = nlohmann::json(values).dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
  } catch (const nlohmann::json::exception& error) {
    // The strict handler throws on invalid UTF-8. Catching it here turns one bad value into a
    // failed response as a whole.
    return std::unexpected(std::string(error.what()));
  }
  return CallResourceResponse{
      kStatusOk, {{"content-type", "application/json"}, {"cache-control", "no-store"}}, std::move(body)};
}

boost::asio::awaitable<CallResourceResponse> call_resource(ConnectionCache& cache, const CallResourceRequest& request,
                                                           WallClock clock) {
  // Method and route are settled before anything touches the data source.
  auto routed = route_resource(request.method, request.url);
  if (!routed) co_return std::move(routed.error());

  auto values = co_await discover_route_values(cache, request.plugin_context, *routed, std::move(clock));
  // An empty list is still a success and is sent as "[]". Only a missing optional counts as a
  // failure.
  if (!values) co_return discovery_failed();
  auto response = discovered_values_response(*values);
  if (!response) co_return discovery_failed();
  co_return std::move(*response);
}

boost::asio::awaitable<CallResourceResponse> call_resource(const PluginService& service, CallResourceRequest request) {
  // Routing here as well as in the overload below lets a wrong method or path get its 405 or 404
  // even when the service has no connection cache.
  auto routed = route_resource(request.method, request.url);
  if (!routed) co_return std::move(routed.error());
  if (!service.connection_cache) co_return discovery_failed();
  // The other overload takes the request by reference. It refers to this coroutine's own by-value
  // parameter, which stays alive until the awaited call has finished.
  co_return co_await call_resource(*service.connection_cache, request, system_wall_clock);
}

}  // namespace prax::grafana
