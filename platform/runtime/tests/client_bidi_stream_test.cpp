#include "runtime/client_bidi_stream.hpp"

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <future>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/support/byte_buffer.h>
#include <gtest/gtest.h>

#include "coroutine_test_support.hpp"
#include "runtime/worker_pool.hpp"
#include "test_service.hpp"

namespace platform::runtime {
namespace {

using namespace std::chrono_literals;
using runtime_test::ChatMessage;
using testing::TestServer;
using testing::run_on;
using Stream = ClientBidiStream<ChatMessage, ChatMessage>;

class BidiStream : public ::testing::Test {
 protected:
  // Opens Chat in `mode`; the returned sender feeds the request stream.
  std::pair<ChannelSender<ChatMessage>, Stream> open(
      const std::string& mode, std::size_t incoming_capacity = 1,
      std::vector<std::pair<std::string, std::string>> extra = {},
      std::chrono::milliseconds deadline = std::chrono::seconds(10)) {
    auto context = TestServer::context(deadline);
    context->AddMetadata("x-mode", mode);
    for (auto& [key, value] : extra) context->AddMetadata(key, value);
    auto [outgoing_tx, outgoing_rx] = make_bounded_channel<ChatMessage>(pool_.executor(), 64);
    auto stream = Stream::start(
        pool_.executor(), std::move(context), std::move(outgoing_rx),
        [stub = stub_.get()](grpc::ClientContext* ctx, grpc::ClientBidiReactor<ChatMessage, ChatMessage>* reactor) {
          stub->async()->Chat(ctx, reactor);
        },
        incoming_capacity);
    return {std::move(outgoing_tx), std::move(stream)};
  }

  static ChatMessage message(int sequence, std::string text = {}) {
    ChatMessage m;
    m.set_sequence(sequence);
    m.set_text(std::move(text));
    return m;
  }

  asio::awaitable<void> pause(std::chrono::milliseconds duration) {
    asio::steady_timer timer(co_await asio::this_coro::executor, duration);
    co_await timer.async_wait(asio::use_awaitable);
  }

  TestServer server_;
  std::unique_ptr<runtime_test::TestService::Stub> stub_ = runtime_test::TestService::NewStub(server_.channel());
  WorkerPool pool_{3};
};

// Headers first, then every write in order, each answered in order; dropping the last
// sender half-closes the request side, the server ends the call and the status is OK.
TEST_F(BidiStream, HeadersThenOrderedWritesThenCleanEnd) {
  auto [tx, stream] = open("echo");
  auto scenario = [](ChannelSender<ChatMessage> tx, Stream& stream) -> asio::awaitable<std::vector<std::string>> {
    auto begun = co_await stream.wait_response_begun();
    EXPECT_TRUE(begun.has_value());
    if (begun) {
      EXPECT_EQ(begun->count("x-chat"), 1u);
      EXPECT_EQ(begun->find("x-chat")->second, "begun");
    }
    for (int i = 0; i < 20; ++i) {
      const auto ec = co_await tx.send(message(i, "m" + std::to_string(i)));
      EXPECT_FALSE(ec);
    }
    tx = {};  // every sender gone: the request side ends
    std::vector<std::string> texts;
    for (;;) {
      auto next = co_await stream.read();
      if (!next) {
        EXPECT_EQ(next.error(), asio::experimental::error::channel_closed);
        break;
      }
      texts.push_back(next->text());
    }
    const grpc::Status status = co_await stream.wait_finished();
    EXPECT_TRUE(status.ok()) << status.error_message();
    co_return texts;
  };
  auto texts = run_on(pool_.executor(), scenario(std::move(tx), stream));
  ASSERT_EQ(texts.size(), 20u);
  for (int i = 0; i < 20; ++i) EXPECT_EQ(texts[i], "re: m" + std::to_string(i));
  std::vector<int> expected(20);
  for (int i = 0; i < 20; ++i) expected[i] = i;
  EXPECT_EQ(server_.service().received_sequences(), expected);
}

// A burst queued in one go goes out while the first write is in flight: every queued write
// but the last may wait in gRPC's buffer for its successor, and the last one (then the
// half-close) must still flush them all, in order.
TEST_F(BidiStream, BurstQueuedAtOnceArrivesWholeAndInOrder) {
  auto [tx, stream] = open("echo");
  for (int i = 0; i < 64; ++i) ASSERT_EQ(tx.try_send(message(i, "b" + std::to_string(i))), TrySendResult::sent);
  tx = {};
  auto drain = [](Stream& stream) -> asio::awaitable<std::vector<std::string>> {
    std::vector<std::string> texts;
    while (auto next = co_await stream.read()) texts.push_back(next->text());
    const grpc::Status status = co_await stream.wait_finished();
    EXPECT_TRUE(status.ok()) << status.error_message();
    co_return texts;
  };
  auto texts = run_on(pool_.executor(), drain(stream));
  ASSERT_EQ(texts.size(), 64u);
  for (int i = 0; i < 64; ++i) EXPECT_EQ(texts[i], "re: b" + std::to_string(i));
  std::vector<int> expected(64);
  for (int i = 0; i < 64; ++i) expected[i] = i;
  EXPECT_EQ(server_.service().received_sequences(), expected);
}

// A reader that stops taking messages holds the server up (its writes block on flow
// control); once it reads again, every message arrives, in order.
TEST_F(BidiStream, SlowReaderHoldsTheServerUpAndLosesNothing) {
  constexpr int kMessages = 64;
  constexpr int kSize = 32 * 1024;
  auto [tx, stream] = open("flood", 1, {{"x-count", std::to_string(kMessages)}, {"x-size", std::to_string(kSize)}},
                           std::chrono::seconds(3));
  auto& service = server_.service();
  auto scenario = [&](Stream& stream) -> asio::awaitable<int> {
    auto first = co_await stream.read();
    EXPECT_TRUE(first.has_value());
    co_await pause(300ms);
    EXPECT_LT(service.messages_flooded.load(), kMessages) << "the server was not held up";
    int next = first ? first->sequence() + 1 : 0;
    for (;;) {
      auto m = co_await stream.read();
      if (!m) break;
      EXPECT_EQ(m->sequence(), next);
      EXPECT_EQ(m->payload().size(), static_cast<std::size_t>(kSize));
      ++next;
    }
    const grpc::Status status = co_await stream.wait_finished();
    EXPECT_TRUE(status.ok()) << status.error_message();
    co_return next;
  };
  EXPECT_EQ(run_on(pool_.executor(), scenario(stream)), kMessages);
  EXPECT_EQ(service.messages_flooded.load(), kMessages);
}

// The server ends the stream after one message: the reader gets that message, then
// "closed", and the final status is the server's.
TEST_F(BidiStream, ServerClosingTheStreamEndsReadsAndReportsItsStatus) {
  for (const auto& [mode, code] : std::vector<std::pair<std::string, grpc::StatusCode>>{
           {"one-then-close", grpc::StatusCode::OK}, {"one-then-fail", grpc::StatusCode::RESOURCE_EXHAUSTED}}) {
    SCOPED_TRACE(mode);
    auto [tx, stream] = open(mode);
    auto scenario = [](Stream& stream) -> asio::awaitable<grpc::Status> {
      auto first = co_await stream.read();
      EXPECT_TRUE(first.has_value());
      auto end = co_await stream.read();
      EXPECT_FALSE(end.has_value());
      co_return co_await stream.wait_finished();
    };
    // The request side stays open (tx is kept): the server's end alone finishes the call.
    const grpc::Status status = run_on(pool_.executor(), scenario(stream));
    EXPECT_EQ(status.error_code(), code);
    // The writer has stopped: later sends fail instead of waiting forever.
    EXPECT_TRUE(testing::eventually([&] { return tx.is_closed(); }));
  }
}

TEST_F(BidiStream, RefusedCallReportsItsStatusInsteadOfHeaders) {
  auto [tx, stream] = open("refuse");
  auto begun = run_on(pool_.executor(), stream.wait_response_begun());
  ASSERT_FALSE(begun.has_value());
  EXPECT_EQ(begun.error().error_code(), grpc::StatusCode::UNAUTHENTICATED);
  EXPECT_EQ(begun.error().error_message(), "token refused");
}

TEST_F(BidiStream, ClientCancellationEndsTheCall) {
  auto [tx, stream] = open("hang");
  auto scenario = [this](Stream& stream) -> asio::awaitable<grpc::Status> {
    auto begun = co_await stream.wait_response_begun();
    EXPECT_TRUE(begun.has_value());
    co_await pause(20ms);
    stream.cancel();
    auto end = co_await stream.read();
    EXPECT_FALSE(end.has_value());
    co_return co_await stream.wait_finished();
  };
  const grpc::Status status = run_on(pool_.executor(), scenario(stream));
  EXPECT_EQ(status.error_code(), grpc::StatusCode::CANCELLED);
  EXPECT_TRUE(testing::eventually([&] { return server_.service().saw_cancellation.load(); }));
}

// Dropping the stream (the event side) ends the call, even while nothing is read; a waiter
// for the end keeps what it needs alive and sees the call cancelled.
TEST_F(BidiStream, DroppingTheStreamCancelsTheCall) {
  std::future<grpc::Status> finished;
  {
    auto [tx, stream] = open("hang");
    auto begun = run_on(pool_.executor(), stream.wait_response_begun());
    ASSERT_TRUE(begun.has_value());
    finished = asio::co_spawn(pool_.executor(), stream.wait_finished(), asio::use_future);
  }
  ASSERT_EQ(finished.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(finished.get().error_code(), grpc::StatusCode::CANCELLED);
  EXPECT_TRUE(testing::eventually([&] { return server_.service().saw_cancellation.load(); }));
}

// The generic form with raw bytes both ways, as a caller that checks the wire form uses it.
TEST_F(BidiStream, GenericStubWithRawBytes) {
  grpc::TemplatedGenericStub<grpc::ByteBuffer, grpc::ByteBuffer> generic(server_.channel());
  auto context = TestServer::context();
  context->AddMetadata("x-mode", "echo");
  auto [tx, rx] = make_bounded_channel<grpc::ByteBuffer>(pool_.executor(), 64);
  auto stream = ClientBidiStream<grpc::ByteBuffer, grpc::ByteBuffer>::start_generic(
      pool_.executor(), generic, "/runtime_test.TestService/Chat", std::move(context), std::move(rx));
  auto scenario = [](ChannelSender<grpc::ByteBuffer> tx,
                     ClientBidiStream<grpc::ByteBuffer, grpc::ByteBuffer>& stream) -> asio::awaitable<std::string> {
    const std::string wire = message(7, "raw").SerializeAsString();
    grpc::Slice slice(wire);
    co_await tx.send(grpc::ByteBuffer(&slice, 1));
    tx = {};
    auto reply = co_await stream.read();
    if (!reply) co_return "no reply";
    grpc::Slice bytes;
    if (!reply->DumpToSingleSlice(&bytes).ok()) co_return "unreadable";
    ChatMessage decoded;
    if (!decoded.ParseFromArray(bytes.begin(), static_cast<int>(bytes.size()))) co_return "undecodable";
    co_await stream.wait_finished();
    co_return decoded.text();
  };
  EXPECT_EQ(run_on(pool_.executor(), scenario(std::move(tx), stream)), "re: raw");
}

// A pool may go as soon as a call on it has been seen to end: gRPC's thread hands the end
// of the call over to the pool, and it must be done with the pool's scheduler before the
// hand-over can be seen. ThreadSanitizer reports the pool's destruction against that
// thread's post() when it is not.
TEST_F(BidiStream, ThePoolCanGoOnceTheCallIsSeenToEnd) {
  for (int round = 0; round < 8; ++round) {
    WorkerPool pool(4);
    auto context = TestServer::context();
    context->AddMetadata("x-mode", "echo");
    auto [tx, rx] = make_bounded_channel<ChatMessage>(pool.executor(), 4);
    auto stream = Stream::start(
        pool.executor(), std::move(context), std::move(rx),
        [stub = stub_.get()](grpc::ClientContext* ctx, grpc::ClientBidiReactor<ChatMessage, ChatMessage>* reactor) {
          stub->async()->Chat(ctx, reactor);
        });
    ASSERT_EQ(tx.try_send(message(round, "r")), TrySendResult::sent);
    tx = {};
    auto exchange = [](Stream& stream) -> asio::awaitable<std::pair<std::string, grpc::Status>> {
      auto reply = co_await stream.read();
      std::string text = reply ? reply->text() : std::string();
      co_return std::pair{text, co_await stream.wait_finished()};
    };
    auto [text, status] = run_on(pool.executor(), exchange(stream));
    EXPECT_EQ(text, "re: r");
    EXPECT_TRUE(status.ok()) << status.error_message();
  }
}

}  // namespace
}  // namespace platform::runtime
