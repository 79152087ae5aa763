#pragma once

// The Diagnostics service's two calls: the data source's connection test and the
// plugin's own metrics.

#include <chrono>
#include <cstdint>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "prax_grafana/host/connection_cache.hpp"
#include "prax_grafana/host/plugin_model.hpp"
#include "prax_grafana/resources/discovery_window.hpp"
#include <backend/responses.hpp>

namespace prax::grafana {

class PluginService;

// Outward text: keep byte for byte.
inline constexpr std::string_view kHealthOkMessage =
    "Sorvik metric index is accessible with the configured read-only identity";
// Outward text: keep byte for byte.
inline constexpr std::string_view kHealthErrorMessage =
    "Cannot read the Sorvik metric index. Check endpoint, tenant, bucket and Grafana read-only credentials.";

// The probe asks for a metric name that should not exist, so a healthy store answers with
// an empty list and the check reads next to nothing.
inline constexpr std::string_view kHealthProbeMetricName = "__prax_health_probe_nonexistent__";
inline constexpr std::uint64_t kHealthProbeLimit = 1;
inline constexpr std::chrono::nanoseconds kHealthProbeWindow = std::chrono::seconds(1);

// Completes with OK when the data source's store can be read with its settings, else
// ERROR with one fixed message (the cause is never shown); never fails the call. Details
// are always JSON null. Cancelling it abandons the probe.
boost::asio::awaitable<platform::backend::CheckHealthResponse> check_health(const PluginService& service,
                                                                            CheckHealthRequest request);

// The same check on `cache` for `plugin_context`, with the window read from `clock`.
boost::asio::awaitable<platform::backend::CheckHealthResponse> check_health(ConnectionCache& cache,
                                                                            const PluginContext& plugin_context,
                                                                            WallClock clock);

// Completes at once with the answer that carries no metrics.
boost::asio::awaitable<platform::backend::CollectMetricsResponse> collect_metrics(const PluginService& service,
                                                                                  CollectMetricsRequest request);

}  // namespace prax::grafana
