/*
 * Wraps the plugin's generated gRPC stubs in calls that return plain result structs or a
 * CallFailure. One channel, made in the constructor, carries the data, diagnostics, resource,
 * health and controller stubs. Each call gets its own context with its own deadline, and its
 * protobuf response is copied out before it returns. Queries run on a thread owned by
 * PendingQueryData, so a test can cancel one while it is in flight; query_data is the same path,
 * waited for at once.
 */
#include "host/host_client.hpp"

#include <climits>
#include <thread>

#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/support/channel_arguments.h>

namespace testing::host {

namespace {

// The deadline is an absolute point in time that covers the whole call, a streamed answer
// included. A ClientContext serves one call and cannot be moved, hence a new one on the heap each
// time.
std::unique_ptr<grpc::ClientContext> context_with_deadline(std::chrono::milliseconds timeout) {
  auto context = std::make_unique<grpc::ClientContext>();
  context->set_deadline(std::chrono::system_clock::now() + timeout);
  return context;
}

CallFailure failure(const grpc::Status& status) {
  return CallFailure{static_cast<int>(status.error_code()), status.error_message()};
}

QueryDataResult query_result(const pluginv2::QueryDataResponse& response) {
  QueryDataResult result;
  for (const auto& [ref_id, entry] : response.responses()) {
    // Indexing creates the entry under its ref id, and the reference then fills it in place.
    RefIdResult& out = result.responses[ref_id];
    out.status = entry.status();
    out.error = entry.error();
    out.error_source = entry.errorsource();
    out.format = entry.format();
    out.frames.assign(entry.frames().begin(), entry.frames().end());
  }
  return result;
}

}  // namespace

// Lives on the heap so that its address stays the same when the PendingQueryData is moved: the
// running thread holds a raw pointer to it and writes status and response there.
struct PendingQueryData::State {
  grpc::ClientContext context;
  pluginv2::QueryDataRequest request;
  pluginv2::QueryDataResponse response;
  grpc::Status status;
  std::thread call;
};

PendingQueryData::PendingQueryData() : state_(std::make_unique<State>()) {}
PendingQueryData::PendingQueryData(PendingQueryData&&) noexcept = default;
PendingQueryData& PendingQueryData::operator=(PendingQueryData&&) noexcept = default;

PendingQueryData::~PendingQueryData() {
  // A moved-from object has no state, and after wait() the thread is no longer joinable. Otherwise
  // the join is needed, as destroying a joinable std::thread ends the program.
  if (state_ && state_->call.joinable()) state_->call.join();
}

// Returns without waiting for the call to end; wait() still has to be used to learn the outcome.
void PendingQueryData::cancel() { state_->context.TryCancel(); }

std::expected<QueryDataResult, CallFailure> PendingQueryData::wait() {
  // Status and response belong to the call's thread until this join, so they are read after it. A
  // second wait() skips the join and converts the same stored response again.
  if (state_->call.joinable()) state_->call.join();
  if (!state_->status.ok()) return std::unexpected(failure(state_->status));
  return query_result(state_->response);
}

HostClient::HostClient(const std::string& address) {
  grpc::ChannelArguments arguments;
  // Lifts gRPC's default limit of 4 MB on received messages, which large frames could exceed.
  arguments.SetMaxReceiveMessageSize(INT_MAX);
  arguments.SetMaxSendMessageSize(INT_MAX);
  channel_ = grpc::CreateCustomChannel(address, grpc::InsecureChannelCredentials(), arguments);
  data_ = pluginv2::Data::NewStub(channel_);
  diagnostics_ = pluginv2::Diagnostics::NewStub(channel_);
  resource_ = pluginv2::Resource::NewStub(channel_);
  health_ = grpc::health::v1::Health::NewStub(channel_);
  controller_ = plugin::GRPCController::NewStub(channel_);
}

std::expected<int, CallFailure> HostClient::check_plugin_health(std::chrono::milliseconds timeout) {
  auto context = context_with_deadline(timeout);
  grpc::health::v1::HealthCheckRequest request;
  request.set_service("plugin");
  grpc::health::v1::HealthCheckResponse response;
  const grpc::Status status = health_->Check(context.get(), request, &response);
  if (!status.ok()) return std::unexpected(failure(status));
  // Any status the service reports is a value here, NOT_SERVING too; an error means that the call
  // itself failed.
  return static_cast<int>(response.status());
}

std::expected<void, CallFailure> HostClient::shutdown(std::chrono::milliseconds timeout) {
  auto context = context_with_deadline(timeout);
  plugin::Empty request;
  plugin::Empty response;
  const grpc::Status status = controller_->Shutdown(context.get(), request, &response);
  if (!status.ok()) return std::unexpected(failure(status));
  return {};
}

std::expected<QueryDataResult, CallFailure> HostClient::query_data(const pluginv2::QueryDataRequest& request,
                                                                   std::chrono::milliseconds timeout) {
  return start_query_data(request, timeout).wait();
}

PendingQueryData HostClient::start_query_data(const pluginv2::QueryDataRequest& request,
                                              std::chrono::milliseconds timeout) {
  PendingQueryData pending;
  PendingQueryData::State* state = pending.state_.get();
  state->context.set_deadline(std::chrono::system_clock::now() + timeout);
  // The request is copied into the state, so the caller's may go away while the call runs.
  state->request = request;
  // Started last, once deadline and request are in place. The thread uses the client's stub by raw
  // pointer, so the HostClient must outlive the pending call.
  state->call = std::thread([state, stub = data_.get()] {
    state->status = stub->QueryData(&state->context, state->request, &state->response);
  });
  return pending;
}

std::expected<CheckHealthResult, CallFailure> HostClient::check_health(const pluginv2::CheckHealthRequest& request,
                                                                       std::chrono::milliseconds timeout) {
  auto context = context_with_deadline(timeout);
  pluginv2::CheckHealthResponse response;
  const grpc::Status status = diagnostics_->CheckHealth(context.get(), request, &response);
  if (!status.ok()) return std::unexpected(failure(status));
  return CheckHealthResult{static_cast<int>(response.status()), response.message(), response.jsondetails()};
}

std::expected<CollectMetricsResult, CallFailure> HostClient::collect_metrics(
    const pluginv2::CollectMetricsRequest& request, std::chrono::milliseconds timeout) {
  auto context = context_with_deadline(timeout);
  pluginv2::CollectMetricsResponse response;
  const grpc::Status status = diagnostics_->CollectMetrics(context.get(), request, &response);
  if (!status.ok()) return std::unexpected(failure(status));
  // The flag tells an absent metrics message from an empty one; the text is empty in both cases.
  return CollectMetricsResult{response.has_metrics(), response.metrics().prometheus()};
}

std::expected<std::vector<ResourceMessage>, CallFailure> HostClient::call_resource(
    const pluginv2::CallResourceRequest& request, std::chrono::milliseconds timeout) {
  auto context = context_with_deadline(timeout);
  auto reader = resource_->CallResource(context.get(), request);
  std::vector<ResourceMessage> messages;
  pluginv2::CallResourceResponse message;
  // Read gives false at the end of the stream and on failure alike; Finish below tells which. When
  // it reports a failure, the messages already collected are dropped.
  while (reader->Read(&message)) {
    ResourceMessage out;
    out.code = message.code();
    for (const auto& [name, values] : message.headers()) {
      out.headers[name].assign(values.values().begin(), values.values().end());
    }
    out.body = message.body();
    messages.push_back(std::move(out));
  }
  const grpc::Status status = reader->Finish();
  if (!status.ok()) return std::unexpected(failure(status));
  return messages;
}

}  // namespace testing::host
