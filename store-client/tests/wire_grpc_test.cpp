// The two store calls made the way raw_bytes.hpp describes: generated request
// serialisation, answers received as RawBytes and decoded by our own entry points. A
// loopback generic server plays the store so it can send bytes a real encoder never would.

#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <grpc/slice.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>
#include <gtest/gtest.h>

#include "runtime/detail/tsan.hpp"
#include "sorvik/v1/sorvik.pb.h"
#include "store_client/raw_bytes.hpp"
#include "store_client/wire_decode.hpp"
#include "wire_test_bytes.hpp"

namespace store_client {
namespace {

using namespace wire_test;
namespace v1 = sorvik::v1;
// The raw reactors below hand their state to gRPC and take it back in reactions; they tell
// ThreadSanitizer so, as the runtime's bridges do.
using platform::runtime::detail::acquire_from_grpc;
using platform::runtime::detail::hand_to_grpc;

// Runs a unary call and a bidirectional stream against an in-process server that replays scripted
// bytes, then checks both the decoded answers and the request bytes the server recorded. Messages
// arrive as RawBytes, so malformed protobuf passes through the transport and is judged only by the
// decode functions. Reactions run on gRPC's threads, and the tests wait on a promise for the final
// status before they look at results. A last test feeds a multi-slice buffer straight to the
// RawBytes deserialiser to see when each slice is released.
constexpr auto kCallDeadline = std::chrono::seconds(10);

// A message may arrive in several slices, so they are joined in order. Appending by size keeps
// zero bytes, which are common in wire data.
std::string to_string(const grpc::ByteBuffer& buffer) {
  std::vector<grpc::Slice> slices;
  EXPECT_TRUE(buffer.Dump(&slices).ok());
  std::string out;
  for (const grpc::Slice& slice : slices) out.append(reinterpret_cast<const char*>(slice.begin()), slice.size());
  return out;
}

// The slice copies the string and the buffer keeps its own reference, so neither the argument nor
// the local slice has to outlive the call.
grpc::ByteBuffer to_buffer(const std::string& bytes) {
  grpc::Slice slice(bytes);
  return grpc::ByteBuffer(&slice, 1);
}

// Reads one request, answers with the scripted raw messages in order, then finishes OK.
class ScriptedStore : public grpc::CallbackGenericService {
 public:
  explicit ScriptedStore(std::vector<std::string> replies) : replies_(std::move(replies)) {}

  struct Received {
    std::string method;
    std::string request;
  };

  // Returns a copy made under the lock, because reactors append from gRPC's threads.
  std::vector<Received> received() {
    std::lock_guard lock(mutex_);
    return received_;
  }

  // Each call gets its own reactor, which deletes itself in OnDone.
  grpc::ServerGenericBidiReactor* CreateReactor(grpc::GenericCallbackServerContext* context) override {
    return platform::runtime::detail::unrecorded([&] { return new Reactor(*this, context->method()); });
  }

 private:
  class Reactor : public grpc::ServerGenericBidiReactor {
   public:
    Reactor(ScriptedStore& store, std::string method) : store_(store), method_(std::move(method)) {
      hand_to_grpc(this, [this] { StartRead(&request_); });
    }
    void OnReadDone(bool ok) override {
      acquire_from_grpc(this);
      // A failed read means that no request message came, so there is nothing to record or answer.
      if (!ok) {
        finish(grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "no request"));
        return;
      }
      {
        // The request is recorded before the first reply is started, so a client that has seen the
        // call succeed will find it in received().
        std::lock_guard lock(store_.mutex_);
        store_.received_.push_back({method_, to_string(request_)});
      }
      write_next();
    }
    void OnWriteDone(bool ok) override {
      acquire_from_grpc(this);
      if (!ok) {
        finish(grpc::Status(grpc::StatusCode::CANCELLED, "write failed"));
        return;
      }
      // gRPC allows one outstanding write per stream, so the next reply starts only once the
      // previous one has completed.
      write_next();
    }
    // The last reaction of the call; gRPC no longer uses the reactor, which makes deleting it here
    // possible.
    void OnDone() override {
      acquire_from_grpc(this);
      platform::runtime::detail::unrecorded([this] { delete this; });
    }

   private:
    // Sends one reply per round and finishes when the script runs out: three replies mean three
    // writes, then the status. An empty script finishes OK without a message. The replies are read
    // without the lock because they do not change after construction.
    void write_next() {
      if (next_ == store_.replies_.size()) {
        finish(grpc::Status::OK);
        return;
      }
      // The buffer is a member because it must stay alive and unchanged until OnWriteDone.
      reply_ = to_buffer(store_.replies_[next_++]);
      hand_to_grpc(this, [this] { StartWrite(&reply_); });
    }
    void finish(grpc::Status status) {
      // The status is captured by reference, so this relies on the lambda running before
      // hand_to_grpc returns.
      hand_to_grpc(this, [&] { Finish(std::move(status)); });
    }

    ScriptedStore& store_;
    std::string method_;
    grpc::ByteBuffer request_;
    grpc::ByteBuffer reply_;
    // Kept per reactor, so another call replays the script from its start.
    std::size_t next_ = 0;
  };

  std::vector<std::string> replies_;
  std::mutex mutex_;
  std::vector<Received> received_;
};

class LoopbackStore {
 public:
  explicit LoopbackStore(std::vector<std::string> replies) : service_(std::move(replies)) {
    grpc::ServerBuilder builder;
    int port = 0;
    // Port 0 lets the system pick a free one. The number is filled in by BuildAndStart, so the
    // channel can be created only after it.
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
    builder.RegisterCallbackGenericService(&service_);
    server_ = builder.BuildAndStart();
    channel_ = grpc::CreateChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials());
  }
  // Calls still running after one second are cancelled, which keeps a stuck test from blocking
  // teardown.
  ~LoopbackStore() { server_->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(1)); }

  std::shared_ptr<grpc::Channel> channel() const { return channel_; }
  ScriptedStore& service() { return service_; }

 private:
  // Declared before the server so that it is destroyed after it: the server and its reactors refer
  // to the service.
  ScriptedStore service_;
  std::unique_ptr<grpc::Server> server_;
  std::shared_ptr<grpc::Channel> channel_;
};

TEST(WireGrpcTest, CredentialExchangeSendsGeneratedBytesAndDecodesTheRawAnswer) {
  // A unary call expects exactly one message, hence the single reply. 600 goes out as the varint
  // 0xD8, 0x04.
  LoopbackStore store({lfield(1, "token-1") + vfield(3, 600)});
  CredentialServiceStub stub(store.channel());

  v1::ExchangeClientCredentialsRequest request;
  request.set_client_secret("abc");
  RawBytes answer;
  grpc::ClientContext context;
  // The wait below has no timeout of its own; the deadline is what ends it if the server never
  // answers.
  context.set_deadline(std::chrono::system_clock::now() + kCallDeadline);
  std::promise<grpc::Status> done;
  hand_to_grpc(&done, [&] {
    stub.UnaryCall(&context, std::string(kExchangeClientCredentialsMethod), {}, &request, &answer,
                   [&done](grpc::Status status) {
                     acquire_from_grpc(&done);
                     done.set_value(std::move(status));
                   });
  });
  // Blocks until the callback has run. The context, request and answer are locals that gRPC uses
  // until then.
  const grpc::Status status = done.get_future().get();
  ASSERT_TRUE(status.ok()) << status.error_message();

  auto token = decode_access_token(answer.bytes);
  ASSERT_TRUE(token.has_value());
  EXPECT_EQ(token->access_token(), "token-1");
  EXPECT_EQ(token->expires_in_seconds(), 600u);

  const auto received = store.service().received();
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].method, kExchangeClientCredentialsMethod);
  EXPECT_EQ(received[0].request, bytes({0x12, 0x03, 'a', 'b', 'c'}));
}

// Sends one item, then collects every received message until the stream ends.
class StreamClient : public ConnectionStreamReactor {
 public:
  StreamClient(OpenConnectionStub& stub, v1::ClientConnectionMessage first) : first_(std::move(first)) {
    context_.set_deadline(std::chrono::system_clock::now() + kCallDeadline);
    hand_to_grpc(this, [this, &stub] {
      // Binds this reactor to the call, so it has to precede every Start operation.
      stub.PrepareBidiStreamingCall(&context_, std::string(kOpenConnectionMethod), {}, this);
      StartWrite(&first_);
    });
    start_read();
    // Operations started earlier are held until StartCall. It comes last because reactions may run
    // on other threads from here on.
    hand_to_grpc(this, [this] { StartCall(); });
  }
  void OnWriteDone(bool ok) override {
    acquire_from_grpc(this);
    // Half-closes the stream after the only item. A failed write needs no action, as the outcome
    // arrives in OnDone.
    if (ok) hand_to_grpc(this, [this] { StartWritesDone(); });
  }
  void OnReadDone(bool ok) override {
    acquire_from_grpc(this);
    // No further message will come; the reason is in the status given to OnDone.
    if (!ok) return;
    // Taken out before the next read, which fills the same buffer.
    received_.push_back(std::move(incoming_.bytes));
    start_read();
  }
  void OnDone(const grpc::Status& status) override {
    acquire_from_grpc(this);
    done_.set_value(status);
  }

  // Can be called once only, since a promise hands out its future a single time.
  grpc::Status wait() { return done_.get_future().get(); }
  // Unlocked, so call it only after wait() has returned, when no more reads can add to it.
  const std::vector<std::string>& received() const { return received_; }

 private:
  void start_read() {
    hand_to_grpc(this, [this] { StartRead(&incoming_); });
  }

  grpc::ClientContext context_;
  v1::ClientConnectionMessage first_;
  RawBytes incoming_;
  std::vector<std::string> received_;
  std::promise<grpc::Status> done_;
};

TEST(WireGrpcTest, ConnectionStreamDeliversRawEventsForOurDecoder) {
  const std::string good = lfield(11, vfield(1, 7));
  // Field 1 of the event is sent length-delimited instead of as a varint: 0x5A, 0x03, 0x0A, 0x01,
  // 0x07. The framing is intact, so only the type check on the inner field can reject it.
  const std::string wrong_wire_type = lfield(11, lfield(1, bytes({0x07})));
  LoopbackStore store({good, wrong_wire_type, ""});
  OpenConnectionStub stub(store.channel());

  v1::ClientConnectionMessage keep_alive;
  keep_alive.mutable_keep_transactions_alive()->add_transaction_ids(3);
  // Constructed unrecorded, as the runtime's reactors are: gRPC's threads read it before
  // its first reaction can acquire it.
  auto streaming =
      platform::runtime::detail::unrecorded([&] { return std::make_unique<StreamClient>(stub, keep_alive); });
  StreamClient& client = *streaming;
  // The stream ends OK despite the malformed second message, because nothing parses it during
  // transport.
  ASSERT_TRUE(client.wait().ok());

  ASSERT_EQ(client.received().size(), 3u);
  auto first = decode_server_connection_event(client.received()[0]);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->operation_finished().operation_id(), 7u);
  auto second = decode_server_connection_event(client.received()[1]);
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().error_code(), grpc::StatusCode::INTERNAL);
  auto third = decode_server_connection_event(client.received()[2]);
  ASSERT_TRUE(third.has_value());
  // Zero bytes are a valid message with no field set, so decoding succeeds with no event chosen.
  EXPECT_EQ(third->event_case(), v1::ServerConnectionEvent::EVENT_NOT_SET);

  const auto received = store.service().received();
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].method, kOpenConnectionMethod);
  EXPECT_EQ(received[0].request, bytes({0x3A, 0x03, 0x0A, 0x01, 0x03}));
}

}  // namespace
}  // namespace store_client

namespace store_client {
namespace {

// A received message of several slices, each of which records, when gRPC frees it, how
// many bytes had been copied out by then.
struct WatchedSlices {
  struct Watch {
    const RawBytes* copy = nullptr;
    std::vector<std::size_t>* copied_at_release = nullptr;
    // The slice points into this string rather than copying it, so the watch must outlive the
    // slice.
    std::string bytes;
  };
  // Each watch holds this vector's address, so the struct must stay in place once buffer() has
  // been called.
  std::vector<std::size_t> copied_at_release;
  std::vector<std::unique_ptr<Watch>> watches;

  grpc::ByteBuffer buffer(const RawBytes& copy, const std::vector<std::string>& parts) {
    std::vector<grpc::Slice> slices;
    for (const std::string& part : parts) {
      // Allocated on the heap so that moving the pointer into the vector leaves the bytes where
      // the slice expects them.
      auto watch = std::make_unique<Watch>(Watch{&copy, &copied_at_release, part});
      grpc_slice slice = grpc_slice_new_with_user_data(
          watch->bytes.data(), watch->bytes.size(),
          [](void* data) {
            auto* watched = static_cast<Watch*>(data);
            watched->copied_at_release->push_back(watched->copy->bytes.size());
          },
          watch.get());
      // Takes over the reference from creation. An extra one would never be dropped, and the
      // release callback would not run.
      slices.emplace_back(slice, grpc::Slice::STEAL_REF);
      watches.push_back(std::move(watch));
    }
    // The buffer takes its own references and the local slices go on return, leaving it as the
    // sole holder.
    return grpc::ByteBuffer(slices.data(), slices.size());
  }
};

TEST(WireGrpcTest, ReceivedSlicesAreLetGoAsTheyAreCopied) {
  RawBytes received;
  WatchedSlices watched;
  // Unequal sizes give each release its own running total: 100, 300, 600. Freeing everything at
  // the end would record 600 three times.
  const std::vector<std::string> parts = {std::string(100, 'a'), std::string(200, 'b'), std::string(300, 'c')};
  // Declared after the copy and the watches, so any slices it still held would be released while
  // both exist.
  grpc::ByteBuffer buffer = watched.buffer(received, parts);
  ASSERT_TRUE(watched.copied_at_release.empty());  // the buffer holds every slice

  ASSERT_TRUE((grpc::SerializationTraits<RawBytes>::Deserialize(&buffer, &received)).ok());
  EXPECT_EQ(received.bytes, parts[0] + parts[1] + parts[2]);
  EXPECT_TRUE(received.received);
  // Each slice went as soon as its bytes were in the copy, not after the whole message.
  EXPECT_EQ(watched.copied_at_release, (std::vector<std::size_t>{100, 300, 600}));
}

}  // namespace
}  // namespace store_client
