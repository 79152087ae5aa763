#pragma once

// The host's gRPC services on the callback API. Each call is answered by a coroutine on the
// worker pool (runtime/server_call.hpp) that finds the plugin's handlers in the slot.

#include <functional>
#include <memory>

#include <boost/asio/any_io_executor.hpp>

#include "plugin/grpc_controller.grpc.pb.h"
#include "pluginv2/backend.grpc.pb.h"
#include "serving/handler_slot.hpp"

namespace platform::backend::detail {

class DataGrpcService final : public pluginv2::Data::CallbackService {
 public:
  DataGrpcService(std::shared_ptr<HandlerSlot> slot, asio::any_io_executor pool)
      : slot_(std::move(slot)), pool_(std::move(pool)) {}

  grpc::ServerUnaryReactor* QueryData(grpc::CallbackServerContext* context, const pluginv2::QueryDataRequest* request,
                                      pluginv2::QueryDataResponse* response) override;

 private:
  std::shared_ptr<HandlerSlot> slot_;
  asio::any_io_executor pool_;
};

class DiagnosticsGrpcService final : public pluginv2::Diagnostics::CallbackService {
 public:
  DiagnosticsGrpcService(std::shared_ptr<HandlerSlot> slot, asio::any_io_executor pool)
      : slot_(std::move(slot)), pool_(std::move(pool)) {}

  grpc::ServerUnaryReactor* CheckHealth(grpc::CallbackServerContext* context,
                                        const pluginv2::CheckHealthRequest* request,
                                        pluginv2::CheckHealthResponse* response) override;
  grpc::ServerUnaryReactor* CollectMetrics(grpc::CallbackServerContext* context,
                                           const pluginv2::CollectMetricsRequest* request,
                                           pluginv2::CollectMetricsResponse* response) override;

 private:
  std::shared_ptr<HandlerSlot> slot_;
  asio::any_io_executor pool_;
};

class ResourceGrpcService final : public pluginv2::Resource::CallbackService {
 public:
  ResourceGrpcService(std::shared_ptr<HandlerSlot> slot, asio::any_io_executor pool)
      : slot_(std::move(slot)), pool_(std::move(pool)) {}

  grpc::ServerWriteReactor<pluginv2::CallResourceResponse>* CallResource(
      grpc::CallbackServerContext* context, const pluginv2::CallResourceRequest* request) override;

 private:
  std::shared_ptr<HandlerSlot> slot_;
  asio::any_io_executor pool_;
};

// The plugin client library's controller. Shutdown answers at once; once the answer has
// gone out, `on_shutdown` ends serving.
class ControllerGrpcService final : public plugin::GRPCController::CallbackService {
 public:
  explicit ControllerGrpcService(std::function<void()> on_shutdown) : on_shutdown_(std::move(on_shutdown)) {}

  grpc::ServerUnaryReactor* Shutdown(grpc::CallbackServerContext* context, const plugin::Empty* request,
                                     plugin::Empty* response) override;

 private:
  std::function<void()> on_shutdown_;
};

// Registered so that every Stream method answers UNIMPLEMENTED, as the host expects from a
// plugin without live streams.
class StreamGrpcService final : public pluginv2::Stream::CallbackService {};

}  // namespace platform::backend::detail
