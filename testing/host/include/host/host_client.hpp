#pragma once

// The host's side of the gRPC connection to a plugin: the calls the Grafana host makes,
// each with a deadline, answering with plain results (frames stay raw Arrow bytes; decode
// them with testing_arrow).

#include <chrono>
#include <expected>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <grpcpp/channel.h>
#include <grpcpp/client_context.h>

#include "grpc/health/v1/health.grpc.pb.h"
#include "host/http_status.hpp"
#include "plugin/grpc_controller.grpc.pb.h"
#include "pluginv2/backend.grpc.pb.h"

namespace testing::host {

inline constexpr std::chrono::milliseconds kDefaultCallTimeout{5'000};

// A call that failed as a whole.
struct CallFailure {
  int code = 0;  // grpc::StatusCode
  std::string message;
};

struct RefIdResult {
  int status = 0;  // an HTTP status (host/http_status.hpp)
  std::string error;
  std::string error_source;
  int format = 0;                   // pluginv2::DataFrameFormat
  std::vector<std::string> frames;  // one Arrow IPC file each
};

struct QueryDataResult {
  std::map<std::string, RefIdResult> responses;
};

struct CheckHealthResult {
  int status = 0;  // pluginv2::CheckHealthResponse::HealthStatus
  std::string message;
  std::string json_details;
};

struct CollectMetricsResult {
  bool has_payload = false;
  std::string prometheus;
};

struct ResourceMessage {
  int code = 0;  // an HTTP status (host/http_status.hpp)
  std::map<std::string, std::vector<std::string>> headers;
  std::string body;
};

// A QueryData call in flight, which the test may cancel as the host does. The call runs on
// a thread of its own with gRPC's blocking API, so the test process needs none of gRPC's
// callback machinery; going away waits for the call's end (at most its deadline).
class PendingQueryData {
 public:
  PendingQueryData(PendingQueryData&&) noexcept;
  PendingQueryData& operator=(PendingQueryData&&) noexcept;
  ~PendingQueryData();

  // Cancels the call (the host's request was cancelled); the result becomes CANCELLED.
  void cancel();
  // Waits for the call's end (at most its deadline). Call it once.
  std::expected<QueryDataResult, CallFailure> wait();

 private:
  friend class HostClient;
  PendingQueryData();
  struct State;
  std::unique_ptr<State> state_;
};

class HostClient {
 public:
  // Dials `address` without TLS, with the host's unlimited message sizes.
  explicit HostClient(const std::string& address);

  // grpc.health.v1.Health/Check for the service "plugin": the serving status.
  std::expected<int, CallFailure> check_plugin_health(std::chrono::milliseconds timeout = kDefaultCallTimeout);

  std::expected<QueryDataResult, CallFailure> query_data(const pluginv2::QueryDataRequest& request,
                                                         std::chrono::milliseconds timeout = kDefaultCallTimeout);
  PendingQueryData start_query_data(const pluginv2::QueryDataRequest& request,
                                    std::chrono::milliseconds timeout = kDefaultCallTimeout);
  std::expected<CheckHealthResult, CallFailure> check_health(const pluginv2::CheckHealthRequest& request,
                                                             std::chrono::milliseconds timeout = kDefaultCallTimeout);
  std::expected<CollectMetricsResult, CallFailure> collect_metrics(
      const pluginv2::CollectMetricsRequest& request, std::chrono::milliseconds timeout = kDefaultCallTimeout);
  // Every message of the response stream, in order.
  std::expected<std::vector<ResourceMessage>, CallFailure> call_resource(
      const pluginv2::CallResourceRequest& request, std::chrono::milliseconds timeout = kDefaultCallTimeout);

  // plugin.GRPCController/Shutdown, as the host calls it when it stops the plugin.
  std::expected<void, CallFailure> shutdown(std::chrono::milliseconds timeout = kDefaultCallTimeout);

  const std::shared_ptr<grpc::Channel>& channel() const noexcept { return channel_; }

 private:
  std::shared_ptr<grpc::Channel> channel_;
  std::unique_ptr<pluginv2::Data::Stub> data_;
  std::unique_ptr<pluginv2::Diagnostics::Stub> diagnostics_;
  std::unique_ptr<pluginv2::Resource::Stub> resource_;
  std::unique_ptr<grpc::health::v1::Health::Stub> health_;
  std::unique_ptr<plugin::GRPCController::Stub> controller_;
};

}  // namespace testing::host
