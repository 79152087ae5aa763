#pragma once

// The one service value that answers every host call. It holds only two shared
// references, so copies are cheap and every copy (the framework keeps one per host
// service) sees the same connection cache and telemetry guard.

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "prax_grafana/host/connection_cache.hpp"
#include "prax_grafana/host/plugin_model.hpp"
#include "prax_grafana/host/telemetry.hpp"
#include <backend/plugin_service.hpp>
#include <backend/responses.hpp>

namespace prax::grafana {

namespace asio = boost::asio;

class PluginService final : public platform::backend::DataService<PraxPluginModel>,
                            public platform::backend::DiagnosticsService<PraxPluginModel>,
                            public platform::backend::ResourceService<PraxPluginModel> {
 public:
  // `telemetry_guard` is null when profiling is off.
  PluginService(std::shared_ptr<ConnectionCache> connection_cache,
                std::shared_ptr<TelemetryGuard> telemetry_guard) noexcept;
  PluginService(const PluginService&) = default;
  PluginService(PluginService&&) noexcept = default;
  PluginService& operator=(const PluginService&) = default;
  PluginService& operator=(PluginService&&) noexcept = default;
  ~PluginService() override = default;

  // Each completes with the call's answer; none fails the call. Cancelling one abandons
  // its coroutine where it stands (its phase and lease guards run).
  asio::awaitable<platform::backend::QueryDataResponse> query_data(QueryDataRequest request) override;
  asio::awaitable<platform::backend::CheckHealthResponse> check_health(CheckHealthRequest request) override;
  asio::awaitable<platform::backend::CollectMetricsResponse> collect_metrics(CollectMetricsRequest request) override;
  asio::awaitable<platform::backend::CallResourceResponse> call_resource(CallResourceRequest request) override;

  std::shared_ptr<ConnectionCache> connection_cache;
  std::shared_ptr<TelemetryGuard> telemetry_guard;
};

}  // namespace prax::grafana
