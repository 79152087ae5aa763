#pragma once

// The three host services a plugin answers, as small interfaces over typed records. A plugin
// implements the ones it serves; the framework's adapter converts each host call, runs the
// handler as its own coroutine on the worker pool and converts its answer back.
//
// Cancellation: when the host cancels a call (or its deadline passes, or the connection
// drops), the handler's coroutine is abandoned: its pending operation completes with
// operation_aborted, it unwinds and its RAII guards run; nothing is sent for it.

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "backend/requests.hpp"
#include "backend/responses.hpp"

namespace platform::backend {

namespace asio = boost::asio;

template <PluginModel M>
class DataService {
 public:
  virtual ~DataService() = default;
  // Completes with one result per target of the request.
  virtual asio::awaitable<QueryDataResponse> query_data(QueryDataRequest<M> request) = 0;
};

template <PluginModel M>
class DiagnosticsService {
 public:
  virtual ~DiagnosticsService() = default;
  // Completes with the data source's health.
  virtual asio::awaitable<CheckHealthResponse> check_health(CheckHealthRequest<M> request) = 0;
  // Completes with the plugin's metrics.
  virtual asio::awaitable<CollectMetricsResponse> collect_metrics(CollectMetricsRequest<M> request) = 0;
};

template <PluginModel M>
class ResourceService {
 public:
  virtual ~ResourceService() = default;
  // Completes with the whole response to one resource request.
  virtual asio::awaitable<CallResourceResponse> call_resource(CallResourceRequest<M> request) = 0;
};

// The services handed to serve(). A service left empty answers its calls UNIMPLEMENTED,
// which the host reads as "not supported" (no metrics, health unknown, resource 404).
template <PluginModel M>
struct Services {
  std::shared_ptr<DataService<M>> data;
  std::shared_ptr<DiagnosticsService<M>> diagnostics;
  std::shared_ptr<ResourceService<M>> resource;
};

}  // namespace platform::backend
