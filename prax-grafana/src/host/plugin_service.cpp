/*
 * Passes each host call on to the free function of the same name, with this service as its first
 * argument and the request moved in. The calls are qualified because the bare name would find the
 * member itself. Each awaitable refers to the service through `this`, so the service must outlive
 * every call still running.
 */
#include "prax_grafana/host/plugin_service.hpp"

#include <utility>

#include "prax_grafana/host/health.hpp"
#include "prax_grafana/host/query_data.hpp"
#include "prax_grafana/resources/resources.hpp"

namespace prax::grafana {

PluginService::PluginService(std::shared_ptr<ConnectionCache> cache, std::shared_ptr<TelemetryGuard> guard) noexcept
    : connection_cache(std::move(cache)), telemetry_guard(std::move(guard)) {}

asio::awaitable<platform::backend::QueryDataResponse> PluginService::query_data(QueryDataRequest request) {
  co_return co_await prax::grafana::query_data(*this, std::move(request));
}

asio::awaitable<platform::backend::CheckHealthResponse> PluginService::check_health(CheckHealthRequest request) {
  co_return co_await prax::grafana::check_health(*this, std::move(request));
}

asio::awaitable<platform::backend::CollectMetricsResponse> PluginService::collect_metrics(
    CollectMetricsRequest request) {
  co_return co_await prax::grafana::collect_metrics(*this, std::move(request));
}

asio::awaitable<platform::backend::CallResourceResponse> PluginService::call_resource(CallResourceRequest request) {
  co_return co_await prax::grafana::call_resource(*this, std::move(request));
}

}  // namespace prax::grafana
