#pragma once

// The adapter between the host's messages and a plugin's typed services: it converts the
// request (running the plugin's readers), awaits the handler and converts its answer back.

#include <expected>
#include <string>
#include <utility>

#include <grpcpp/support/status.h>

#include "backend/conversion.hpp"
#include "backend/detail/raw_handlers.hpp"
#include "backend/plugin_service.hpp"

namespace platform::backend::detail {

// A request the framework could not convert. INVALID_ARGUMENT: the host fails the whole call
// with this text and does not take the plugin for unavailable (as it would UNAVAILABLE) or
// overloaded (RESOURCE_EXHAUSTED).
inline grpc::Status refused(const ConversionError& error) {
  return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, error.message);
}

inline grpc::Status not_served(const char* service) {
  return grpc::Status(grpc::StatusCode::UNIMPLEMENTED, std::string("the plugin does not serve ") + service);
}

template <PluginModel M>
class TypedHandlers final : public RawHandlers {
 public:
  explicit TypedHandlers(Services<M> services) : services_(std::move(services)) {}

  asio::awaitable<CallOutcome<pluginv2::QueryDataResponse>> query_data(
      const pluginv2::QueryDataRequest& proto) override {
    if (!services_.data) co_return std::unexpected(not_served("Data"));
    auto request = convert_query_data_request<M>(proto);
    if (!request) co_return std::unexpected(refused(request.error()));
    QueryDataResponse response = co_await services_.data->query_data(std::move(*request));
    co_return to_protobuf(response);
  }

  asio::awaitable<CallOutcome<pluginv2::CheckHealthResponse>> check_health(
      const pluginv2::CheckHealthRequest& proto) override {
    if (!services_.diagnostics) co_return std::unexpected(not_served("Diagnostics"));
    auto request = convert_check_health_request<M>(proto);
    if (!request) co_return std::unexpected(refused(request.error()));
    CheckHealthResponse response = co_await services_.diagnostics->check_health(std::move(*request));
    auto converted = to_protobuf(response);
    if (!converted) co_return std::unexpected(grpc::Status(grpc::StatusCode::INTERNAL, converted.error()));
    co_return std::move(*converted);
  }

  asio::awaitable<CallOutcome<pluginv2::CollectMetricsResponse>> collect_metrics(
      const pluginv2::CollectMetricsRequest& proto) override {
    if (!services_.diagnostics) co_return std::unexpected(not_served("Diagnostics"));
    auto request = convert_collect_metrics_request<M>(proto);
    if (!request) co_return std::unexpected(refused(request.error()));
    CollectMetricsResponse response = co_await services_.diagnostics->collect_metrics(std::move(*request));
    co_return to_protobuf(response);
  }

  asio::awaitable<CallOutcome<pluginv2::CallResourceResponse>> call_resource(
      const pluginv2::CallResourceRequest& proto) override {
    if (!services_.resource) co_return std::unexpected(not_served("Resource"));
    auto request = convert_call_resource_request<M>(proto);
    if (!request) co_return std::unexpected(refused(request.error()));
    CallResourceResponse response = co_await services_.resource->call_resource(std::move(*request));
    co_return to_protobuf(response);
  }

 private:
  Services<M> services_;
};

}  // namespace platform::backend::detail
