#include "runtime/client_bidi_stream.hpp"

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/support/byte_buffer.h>
#include <gtest/gtest.h>

#include "coroutine_test_support.hpp"
#include "happening.hpp"
#include "runtime/worker_pool.hpp"
#include "test_service.hpp"

namespace platform::runtime {
namespace {

using namespace std::chrono_literals;
using runtime_test::ChatMessage;
using testing::run_on;
using testing::TestServer;
using Stream = ClientBidiStream<ChatMessage, ChatMessage>;

class BidiStreamTest : public ::testing::Test {
 protected:
  // Binds a stream's reactor to Chat.
  auto chat() {
    return [stub = stub_.get()](grpc::ClientContext* ctx, grpc::ClientBidiReactor<ChatMessage, ChatMessage>* reactor) {
      stub->async()->Chat(ctx, reactor);
    };
  }

  // Opens Chat in `mode`; the returned sender feeds the request stream.
  std::pair<ChannelSender<ChatMessage>, Stream> open(const std::string& mode) {
    auto context = TestServer::context(kGuard);
    context->AddMetadata("x-mode", mode);
    auto [outgoing_tx, outgoing_rx] = make_bounded_channel<ChatMessage>(pool_.executor(), 64);
    auto stream = Stream::start(pool_.executor(), std::move(context), std::move(outgoing_rx), chat());
    return {std::move(outgoing_tx), std::move(stream)};
  }

  static ChatMessage message(int sequence, std::string text = {}) {
    ChatMessage m;
    m.set_sequence(sequence);
    m.set_text(std::move(text));
    return m;
  }

  // Longer than any run of a test: only a hang reaches it.
  static constexpr std::chrono::seconds kGuard{60};

  // Declared first, so that it goes last: a reactor holds work on the pool until gRPC has
  // made its last callback, and gRPC's threads may still hold an executor of it for a moment
  // after handing a completion over.
  WorkerPool pool_{3};
  TestServer server_;
  std::unique_ptr<runtime_test::TestService::Stub> stub_ = runtime_test::TestService::NewStub(server_.channel());
};

// Headers first, then every write in order, each answered in order; dropping the last
// sender half-closes the request side, the server ends the call and the status is OK.
TEST_F(BidiStreamTest, HeadersThenOrderedWritesThenCleanEnd) {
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
TEST_F(BidiStreamTest, BurstQueuedAtOnceArrivesWholeAndInOrder) {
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

// What a stream has read from gRPC against what its reader has taken.
struct ReadTally {
  testing::HappeningCount read;      // messages the stream has read
  std::atomic<int> taken{0};         // messages the reader has taken
  std::atomic<bool> holding{false};  // the reader has stopped taking: `taken` is exact
  std::atomic<int> most_ahead{0};    // the most the stream was ever ahead of a holding reader
};

// Hands the stream's messages on as they are, counting each as it is read.
struct CountingIncoming {
  ReadTally* tally;
  ChatMessage message(ChatMessage&& response) const {
    tally->read.mark();
    if (tally->holding.load()) {
      const int ahead = tally->read.count() - tally->taken.load();
      int most = tally->most_ahead.load();
      while (ahead > most && !tally->most_ahead.compare_exchange_weak(most, ahead)) {
      }
    }
    return std::move(response);
  }
  std::optional<ChatMessage> end() const { return std::nullopt; }
};

// A reader that stops taking messages stops the stream's reads (one message waits in the
// channel, one more for room in it) and so holds the server up: its writes block on flow
// control. Once it reads again, every message arrives, in order. The reader stops often,
// so that a stream reading ahead has many chances to show it.
TEST_F(BidiStreamTest, SlowReaderHoldsTheServerUpAndLosesNothing) {
  constexpr int kMessages = 64;
  constexpr int kSize = 32 * 1024;  // 2 MiB in all: far beyond what flow control lets through
  constexpr int kCapacity = 1;
  constexpr int kHoldEvery = 4;              // the reader stops after messages 1, 5, 9, ..., 61
  constexpr int kMostAhead = kCapacity + 1;  // in the channel, and one waiting for room
  constexpr int kUnpassable = 1024 * 1024;
  auto& service = server_.service();
  ReadTally tally;
  testing::HappeningCount holds;
  auto context = TestServer::context(kGuard);
  context->AddMetadata("x-mode", "flood");
  context->AddMetadata("x-count", std::to_string(kMessages));
  context->AddMetadata("x-size", std::to_string(kSize));
  auto [outgoing_tx, outgoing_rx] = make_bounded_channel<ChatMessage>(pool_.executor(), 1);
  auto [incoming_tx, incoming_rx] = make_bounded_channel<ChatMessage>(pool_.executor(), kCapacity);
  auto stream = Stream::start_into(pool_.executor(), std::move(context), std::move(outgoing_rx), std::move(incoming_tx),
                                   CountingIncoming{&tally}, chat());
  auto [resume_tx, resume_rx] = make_bounded_channel<int>(pool_.executor(), 1);
  // Takes the messages, stopping after every kHoldEvery-th until resumed: completes with how
  // many came in order and whole, and with the call's status.
  auto reader = [](ChannelReceiver<ChatMessage> incoming, ChannelReceiver<int> resume, ReadTally& tally,
                   testing::HappeningCount& holds, Stream& stream) -> asio::awaitable<std::pair<int, grpc::Status>> {
    int in_order = 0;
    while (auto m = co_await incoming.receive()) {
      tally.taken.fetch_add(1);
      if (m->sequence() == in_order && m->payload().size() == static_cast<std::size_t>(kSize)) ++in_order;
      if (in_order % kHoldEvery == 1) {
        tally.holding.store(true);
        holds.mark();
        co_await resume.receive();
        tally.holding.store(false);
      }
    }
    co_return std::pair(in_order, co_await stream.wait_finished());
  };
  auto done = asio::co_spawn(
      pool_.executor(), reader(std::move(incoming_rx), std::move(resume_rx), tally, holds, stream), asio::use_future);

  for (int hold = 1, taken = 1; taken < kMessages; ++hold, taken += kHoldEvery) {
    SCOPED_TRACE(taken);
    ASSERT_TRUE(holds.wait_for(hold));
    // The stream reads as far as the reader lets it, and the server has written that much.
    ASSERT_TRUE(tally.read.wait_for(taken + kMostAhead));
    ASSERT_TRUE(service.messages_flooded.wait_for(taken + kMostAhead));
    EXPECT_EQ(tally.read.count(), taken + kMostAhead) << "the stream read ahead of its reader";
    // While a MiB or more is left, which no flow-control window here lets through, the
    // server cannot have finished.
    if ((kMessages - taken - kMostAhead) * kSize >= kUnpassable) {
      EXPECT_LT(service.messages_flooded.count(), kMessages) << "the server was not held up";
    }
    ASSERT_EQ(resume_tx.try_send(0), TrySendResult::sent);
  }
  ASSERT_EQ(done.wait_for(kGuard), std::future_status::ready);
  auto [in_order, status] = done.get();
  EXPECT_EQ(in_order, kMessages);
  EXPECT_TRUE(status.ok()) << status.error_message();
  EXPECT_LE(tally.most_ahead.load(), kMostAhead) << "the stream read ahead of its reader";
  EXPECT_EQ(service.messages_flooded.count(), kMessages);
  EXPECT_EQ(tally.read.count(), kMessages);
}

// The server ends the stream after one message: the reader gets that message, then
// "closed", and the final status is the server's.
TEST_F(BidiStreamTest, ServerClosingTheStreamEndsReadsAndReportsItsStatus) {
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
    // The writer has stopped: later sends fail instead of waiting forever. It closes the
    // channel before letting gRPC finish the call, so this holds once the status is known.
    EXPECT_TRUE(tx.is_closed());
  }
}

TEST_F(BidiStreamTest, RefusedCallReportsItsStatusInsteadOfHeaders) {
  auto [tx, stream] = open("refuse");
  auto begun = run_on(pool_.executor(), stream.wait_response_begun());
  ASSERT_FALSE(begun.has_value());
  EXPECT_EQ(begun.error().error_code(), grpc::StatusCode::UNAUTHENTICATED);
  EXPECT_EQ(begun.error().error_message(), "token refused");
}

TEST_F(BidiStreamTest, ClientCancellationEndsTheCall) {
  auto [tx, stream] = open("hang");
  auto scenario = [](Stream& stream) -> asio::awaitable<grpc::Status> {
    auto begun = co_await stream.wait_response_begun();
    EXPECT_TRUE(begun.has_value());
    stream.cancel();
    auto end = co_await stream.read();
    EXPECT_FALSE(end.has_value());
    co_return co_await stream.wait_finished();
  };
  const grpc::Status status = run_on(pool_.executor(), scenario(stream));
  EXPECT_EQ(status.error_code(), grpc::StatusCode::CANCELLED);
  EXPECT_TRUE(server_.service().cancellation_seen.wait_for());
}

// Dropping the stream (the event side) ends the call, even while nothing is read; a waiter
// for the end keeps what it needs alive and sees the call cancelled.
TEST_F(BidiStreamTest, DroppingTheStreamCancelsTheCall) {
  std::future<grpc::Status> finished;
  {
    auto [tx, stream] = open("hang");
    auto begun = run_on(pool_.executor(), stream.wait_response_begun());
    ASSERT_TRUE(begun.has_value());
    finished = asio::co_spawn(pool_.executor(), stream.wait_finished(), asio::use_future);
  }
  ASSERT_EQ(finished.wait_for(kGuard), std::future_status::ready);
  EXPECT_EQ(finished.get().error_code(), grpc::StatusCode::CANCELLED);
  EXPECT_TRUE(server_.service().cancellation_seen.wait_for());
}

// The generic form with raw bytes both ways, as a caller that checks the wire form uses it.
TEST_F(BidiStreamTest, GenericStubWithRawBytes) {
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
TEST_F(BidiStreamTest, ThePoolCanGoOnceTheCallIsSeenToEnd) {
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
