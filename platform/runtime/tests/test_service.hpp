#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <grpcpp/grpcpp.h>

#include "happening.hpp"
#include "runtime/detail/tsan.hpp"
#include "runtime_test.grpc.pb.h"

namespace platform::runtime::testing {

// An in-process server of the test service on 127.0.0.1 with a free port. Its behaviour is
// chosen per call: Echo by the request's fields, Chat by the client metadata "x-mode".
// What happens on the server's threads is counted, for the tests to wait on.
class TestService final
    : public runtime_test::TestService::WithCallbackMethod_Chat<runtime_test::TestService::Service> {
 public:
  HappeningCount echo_started;
  HappeningCount messages_flooded;  // flood writes gRPC has completed
  HappeningCount cancellation_seen;

  // Returns a copy made under the lock, because reactors may still be appending on gRPC threads.
  std::vector<int> received_sequences() {
    std::lock_guard lock(mutex_);
    return received_;
  }

  grpc::Status Echo(grpc::ServerContext* context, const runtime_test::EchoRequest* request,
                    runtime_test::EchoReply* reply) override {
    echo_started.mark();
    // The synchronous API has no cancellation callback: the delay looks for one as it goes.
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(request->delay_ms());
    while (std::chrono::steady_clock::now() < until) {
      if (context->IsCancelled()) {
        cancellation_seen.mark();
        return grpc::Status::CANCELLED;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    if (request->fail_with_code() != 0) {
      return grpc::Status(static_cast<grpc::StatusCode>(request->fail_with_code()), request->text());
    }
    reply->set_text("echo: " + request->text());
    return grpc::Status::OK;
  }

  // Chat runs on the callback API, so a writer held up by flow control waits without
  // occupying a server thread.
  grpc::ServerBidiReactor<runtime_test::ChatMessage, runtime_test::ChatMessage>* Chat(
      grpc::CallbackServerContext* context) override {
    return runtime::detail::unrecorded([&] { return new ChatReactor(*this, *context); });
  }

  void record(int sequence) {
    std::lock_guard lock(mutex_);
    received_.push_back(sequence);
  }

 private:
  // Metadata values are not null-terminated, so the copy uses the explicit size. A missing key
  // gives an empty string.
  static std::string metadata(const grpc::ServerContextBase& context, const std::string& key) {
    auto found = context.client_metadata().find(key);
    if (found == context.client_metadata().end()) return {};
    return std::string(found->second.data(), found->second.size());
  }

  std::mutex mutex_;
  std::vector<int> received_;

  // Its reactions run on gRPC's threads, one after another as gRPC orders them; each takes
  // the reactor over from the step before (detail/tsan.hpp), which ThreadSanitizer would
  // otherwise see as unordered.
  class ChatReactor final : public grpc::ServerBidiReactor<runtime_test::ChatMessage, runtime_test::ChatMessage> {
   public:
    ChatReactor(TestService& service, grpc::CallbackServerContext& context)
        : service_(service), mode_(metadata(context, "x-mode")) {
      if (mode_ == "refuse") {
        finish(grpc::Status(grpc::StatusCode::UNAUTHENTICATED, "token refused"));
        return;
      }
      context.AddInitialMetadata("x-chat", "begun");
      runtime::detail::hand_to_grpc(this, [this] { StartSendInitialMetadata(); });
      if (mode_ == "echo") {
        start_read();
      } else if (mode_ == "flood") {
        count_ = std::stoi(metadata(context, "x-count"));
        out_.set_payload(std::string(static_cast<std::size_t>(std::stoi(metadata(context, "x-size"))), 'p'));
        write_flood();
      } else if (mode_ == "one-then-close" || mode_ == "one-then-fail") {
        out_.set_sequence(1);
        start_write();
      }
      // "hang": nothing until the client cancels.
    }

    void OnReadDone(bool ok) override {
      runtime::detail::acquire_from_grpc(this);
      if (!ok) {
        finish(grpc::Status::OK);
        return;
      }
      service_.record(in_.sequence());
      out_ = in_;
      out_.set_text("re: " + in_.text());
      start_write();
    }

    void OnWriteDone(bool ok) override {
      runtime::detail::acquire_from_grpc(this);
      if (!ok) {
        finish(grpc::Status(grpc::StatusCode::ABORTED, "write failed"));
      } else if (mode_ == "echo") {
        start_read();
      } else if (mode_ == "flood") {
        service_.messages_flooded.mark();
        write_flood();
      } else if (mode_ == "one-then-close") {
        finish(grpc::Status::OK);
      } else {
        finish(grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED, "busy"));
      }
    }

    void OnCancel() override {
      runtime::detail::acquire_from_grpc(this);
      service_.cancellation_seen.mark();
      if (mode_ == "hang") finish(grpc::Status::CANCELLED);
      runtime::detail::release_to_grpc(this);
    }

    void OnDone() override {
      runtime::detail::acquire_from_grpc(this);
      runtime::detail::unrecorded([this] { delete this; });
    }

   private:
    void write_flood() {
      if (next_ == count_) {
        finish(grpc::Status::OK);
        return;
      }
      out_.set_sequence(next_++);
      start_write();
    }

    void start_read() {
      runtime::detail::hand_to_grpc(this, [this] { StartRead(&in_); });
    }
    void start_write() {
      runtime::detail::hand_to_grpc(this, [this] { StartWrite(&out_); });
    }
    void finish(grpc::Status status) {
      runtime::detail::hand_to_grpc(this, [&] { Finish(std::move(status)); });
    }

    TestService& service_;
    std::string mode_;
    runtime_test::ChatMessage in_;
    runtime_test::ChatMessage out_;
    int count_ = 0;
    int next_ = 0;
  };
};

class TestServer {
 public:
  TestServer() {
    grpc::ServerBuilder builder;
    builder.AddChannelArgument(GRPC_ARG_HTTP2_BDP_PROBE, 0);
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port_);
    builder.RegisterService(&service_);
    server_ = builder.BuildAndStart();
    // Without BDP probing the HTTP/2 windows stay small, so flow control holds a server
    // up after a few hundred KiB instead of many MiB.
    grpc::ChannelArguments arguments;
    arguments.SetInt(GRPC_ARG_HTTP2_BDP_PROBE, 0);
    channel_ =
        grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(port_), grpc::InsecureChannelCredentials(), arguments);
  }
  ~TestServer() { server_->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(2)); }

  TestService& service() { return service_; }
  std::shared_ptr<grpc::Channel> channel() { return channel_; }

  // A context that cannot outlive the test: every call gets a deadline, by default one that
  // only a hung call reaches.
  static std::unique_ptr<grpc::ClientContext> context(std::chrono::milliseconds deadline = std::chrono::seconds(60)) {
    auto context = std::make_unique<grpc::ClientContext>();
    context->set_deadline(std::chrono::system_clock::now() + deadline);
    return context;
  }

 private:
  // Declared before server_, so it is destroyed after the server that calls into it.
  TestService service_;
  int port_ = 0;
  std::unique_ptr<grpc::Server> server_;
  std::shared_ptr<grpc::Channel> channel_;
};

}  // namespace platform::runtime::testing
