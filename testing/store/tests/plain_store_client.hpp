#pragma once

// A plain generated sorvik.v1 client for the test store's own tests: every call carries a
// deadline, so a faulty server fails a test instead of hanging it.

#include <chrono>
#include <memory>
#include <string>

#include <grpcpp/channel.h>
#include <grpcpp/client_context.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/support/channel_arguments.h>

#include "sorvik/v1/sorvik.grpc.pb.h"

namespace testing::store::test {

inline constexpr std::chrono::seconds kCallDeadline{10};

inline void set_deadline(grpc::ClientContext& context, std::chrono::milliseconds limit = kCallDeadline) {
  context.set_deadline(std::chrono::system_clock::now() + limit);
}

// `endpoint` is the server's endpoint(): "http://host:port" or "https://host:port".
// For "localhost" the channel dials 127.0.0.1 and still expects the certificate to name
// "localhost": resolving the name through gRPC's c-ares resolver leaks a few bytes inside
// c-ares (seen under LeakSanitizer), which would fail the sanitizer run for no fault of ours.
inline std::shared_ptr<grpc::Channel> channel_to(const std::string& endpoint, grpc::ChannelArguments arguments = {}) {
  const bool tls = endpoint.starts_with("https://");
  std::string target = endpoint.substr(endpoint.find("://") + 3);
  if (target.starts_with("localhost:")) {
    arguments.SetSslTargetNameOverride("localhost");
    target = "ipv4:127.0.0.1:" + target.substr(target.find(':') + 1);
  }
  auto credentials = tls ? grpc::SslCredentials(grpc::SslCredentialsOptions{})  // system (default) roots
                         : grpc::InsecureChannelCredentials();
  return grpc::CreateCustomChannel(target, credentials, arguments);
}

struct ExchangeOutcome {
  grpc::Status status;
  sorvik::v1::AccessToken token;
};

inline ExchangeOutcome exchange_secret(const std::shared_ptr<grpc::Channel>& channel, const std::string& secret,
                                       std::chrono::milliseconds limit = kCallDeadline) {
  auto stub = sorvik::v1::CredentialService::NewStub(channel);
  grpc::ClientContext context;
  set_deadline(context, limit);
  sorvik::v1::ExchangeClientCredentialsRequest request;
  request.set_client_secret(secret);
  ExchangeOutcome outcome;
  outcome.status = stub->ExchangeClientCredentials(&context, request, &outcome.token);
  return outcome;
}

// One OpenConnection call driven synchronously.
class PlainConnection {
 public:
  PlainConnection(const std::shared_ptr<grpc::Channel>& channel, const std::string& authorization,
                  std::chrono::milliseconds limit = kCallDeadline)
      : stub_(sorvik::v1::Sorvik::NewStub(channel)) {
    set_deadline(context_, limit);
    if (!authorization.empty()) context_.AddMetadata("authorization", authorization);
    stream_ = stub_->OpenConnection(&context_);
  }

  ~PlainConnection() {
    if (!finished_) {
      context_.TryCancel();
      stream_->Finish().IgnoreError();
    }
  }

  void wait_for_headers() { stream_->WaitForInitialMetadata(); }
  bool write(const sorvik::v1::ClientConnectionMessage& message) { return stream_->Write(message); }
  bool write_operation(std::uint64_t id, const sorvik::v1::QueryRecordsRequest& request) {
    sorvik::v1::ClientConnectionMessage message;
    message.mutable_operation()->set_operation_id(id);
    *message.mutable_operation()->mutable_query_records() = request;
    return write(message);
  }
  bool write_operation(std::uint64_t id, const sorvik::v1::BatchGetRequest& request) {
    sorvik::v1::ClientConnectionMessage message;
    message.mutable_operation()->set_operation_id(id);
    *message.mutable_operation()->mutable_batch_get() = request;
    return write(message);
  }
  bool read(sorvik::v1::ServerConnectionEvent& event) { return stream_->Read(&event); }
  void writes_done() { stream_->WritesDone(); }
  grpc::Status finish() {
    finished_ = true;
    return stream_->Finish();
  }
  grpc::ClientContext& context() { return context_; }

 private:
  std::unique_ptr<sorvik::v1::Sorvik::Stub> stub_;
  grpc::ClientContext context_;
  std::unique_ptr<grpc::ClientReaderWriter<sorvik::v1::ClientConnectionMessage, sorvik::v1::ServerConnectionEvent>>
      stream_;
  bool finished_ = false;
};

}  // namespace testing::store::test
