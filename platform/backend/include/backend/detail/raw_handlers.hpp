#pragma once

// The framework's gRPC services call the plugin through this protobuf-level interface; the
// typed adapter (typed_handlers.hpp) implements it for a plugin's services and readers.

#include <boost/asio/awaitable.hpp>

#include "pluginv2/backend.pb.h"
#include "runtime/server_call.hpp"

namespace platform::backend::detail {

namespace asio = boost::asio;
using runtime::CallOutcome;

class RawHandlers {
 public:
  virtual ~RawHandlers() = default;

  // Each completes with the host's response or the status that fails the call; the request
  // stays valid until it completes. Cancelling one abandons the plugin's handler.
  virtual asio::awaitable<CallOutcome<pluginv2::QueryDataResponse>> query_data(
      const pluginv2::QueryDataRequest& request) = 0;
  virtual asio::awaitable<CallOutcome<pluginv2::CheckHealthResponse>> check_health(
      const pluginv2::CheckHealthRequest& request) = 0;
  virtual asio::awaitable<CallOutcome<pluginv2::CollectMetricsResponse>> collect_metrics(
      const pluginv2::CollectMetricsRequest& request) = 0;
  virtual asio::awaitable<CallOutcome<pluginv2::CallResourceResponse>> call_resource(
      const pluginv2::CallResourceRequest& request) = 0;
};

}  // namespace platform::backend::detail
