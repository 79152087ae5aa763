#include "serving/host_services.hpp"

#include <boost/asio/use_awaitable.hpp>

#include "backend/memory_release.hpp"
#include "runtime/server_call.hpp"

namespace platform::backend::detail {

namespace {

grpc::Status server_closing() { return grpc::Status(grpc::StatusCode::UNAVAILABLE, "the plugin is shutting down"); }

// Waits for the plugin's handlers, then runs `method` on them. Completes with the method's
// outcome; cancelling it abandons the wait or the handler.
template <class Response, class Method>
asio::awaitable<runtime::CallOutcome<Response>> with_handlers(std::shared_ptr<HandlerSlot> slot, Method method) {
  std::shared_ptr<RawHandlers> handlers = co_await slot->wait();
  if (!handlers) co_return std::unexpected(server_closing());
  co_return co_await method(*handlers);
}

// Answers Shutdown and, once the answer is out (or the host gave up on it), asks for the
// end of serving: stopping the server before that could cut the answer off.
class ShutdownReactor final : public grpc::ServerUnaryReactor {
 public:
  // gRPC holds back a Finish made before the reactor is bound to its call, so OnDone cannot run on
  // a half-built object.
  explicit ShutdownReactor(const std::function<void()>& on_shutdown) : on_shutdown_(on_shutdown) {
    Finish(grpc::Status::OK);
  }

  void OnDone() override {
    on_shutdown_();
    delete this;
  }

 private:
  // Refers to the service's member, so the service must outlive the reactor; ServerState destroys
  // its server before its services.
  const std::function<void()>& on_shutdown_;
};

}  // namespace

grpc::ServerUnaryReactor* ControllerGrpcService::Shutdown(grpc::CallbackServerContext* /*context*/,
                                                          const plugin::Empty* /*request*/,
                                                          plugin::Empty* /*response*/) {
  return new ShutdownReactor(on_shutdown_);
}

grpc::ServerUnaryReactor* DataGrpcService::QueryData(grpc::CallbackServerContext* context,
                                                     const pluginv2::QueryDataRequest* request,
                                                     pluginv2::QueryDataResponse* response) {
  return runtime::serve_unary_call(
      context, response, pool_,
      [slot = slot_, request] {
        return with_handlers<pluginv2::QueryDataResponse>(
            slot, [request](RawHandlers& handlers) { return handlers.query_data(*request); });
      },
      // Query answers are the plugin's large ones: their memory goes back once they are out.
      [](std::size_t answer_bytes) { release_memory_after_answer(answer_bytes); });
}

grpc::ServerUnaryReactor* DiagnosticsGrpcService::CheckHealth(grpc::CallbackServerContext* context,
                                                              const pluginv2::CheckHealthRequest* request,
                                                              pluginv2::CheckHealthResponse* response) {
  return runtime::serve_unary_call(context, response, pool_, [slot = slot_, request] {
    return with_handlers<pluginv2::CheckHealthResponse>(
        slot, [request](RawHandlers& handlers) { return handlers.check_health(*request); });
  });
}

grpc::ServerUnaryReactor* DiagnosticsGrpcService::CollectMetrics(grpc::CallbackServerContext* context,
                                                                 const pluginv2::CollectMetricsRequest* request,
                                                                 pluginv2::CollectMetricsResponse* response) {
  return runtime::serve_unary_call(context, response, pool_, [slot = slot_, request] {
    return with_handlers<pluginv2::CollectMetricsResponse>(
        slot, [request](RawHandlers& handlers) { return handlers.collect_metrics(*request); });
  });
}

grpc::ServerWriteReactor<pluginv2::CallResourceResponse>* ResourceGrpcService::CallResource(
    grpc::CallbackServerContext* context, const pluginv2::CallResourceRequest* request) {
  return runtime::serve_single_message_stream<pluginv2::CallResourceResponse>(context, pool_, [slot = slot_, request] {
    return with_handlers<pluginv2::CallResourceResponse>(
        slot, [request](RawHandlers& handlers) { return handlers.call_resource(*request); });
  });
}

}  // namespace platform::backend::detail
