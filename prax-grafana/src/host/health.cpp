#include "prax_grafana/host/health.hpp"

#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "prax_grafana/host/plugin_service.hpp"
#include <prax_sorvik/discovery.hpp>

namespace prax::grafana {
namespace {

platform::backend::CheckHealthResponse health_response(bool healthy) {
  platform::backend::CheckHealthResponse response;
  response.status = healthy ? platform::backend::HealthStatus::ok : platform::backend::HealthStatus::error;
  response.message = std::string(healthy ? kHealthOkMessage : kHealthErrorMessage);
  response.details = nullptr;
  return response;
}

}  // namespace

boost::asio::awaitable<platform::backend::CheckHealthResponse> check_health(ConnectionCache& cache,
                                                                            const PluginContext& plugin_context,
                                                                            WallClock clock) {
  // Every failure reads the same to the host: the causes may name internals (endpoints,
  // store errors) that the settings page has no use for.
  auto client = co_await datasource_connection(cache, plugin_context);
  if (!client) co_return health_response(false);

  const auto window = discovery_window(clock(), kHealthProbeWindow);
  if (!window) co_return health_response(false);

  // Whatever the probe finds (a metric of that very name included) is discarded: reading
  // the index at all is the proof.
  auto probed = co_await prax::sorvik::discover_values(std::move(*client), window->start.time_since_epoch().count(),
                                                       window->end.time_since_epoch().count(), kHealthProbeLimit,
                                                       "metric_name", std::string(kHealthProbeMetricName));
  co_return health_response(probed.has_value());
}

boost::asio::awaitable<platform::backend::CheckHealthResponse> check_health(const PluginService& service,
                                                                            CheckHealthRequest request) {
  if (!service.connection_cache) co_return health_response(false);
  co_return co_await check_health(*service.connection_cache, request.plugin_context, system_wall_clock);
}

boost::asio::awaitable<platform::backend::CollectMetricsResponse> collect_metrics(const PluginService&,
                                                                                  CollectMetricsRequest) {
  co_return platform::backend::CollectMetricsResponse{};
}

}  // namespace prax::grafana
