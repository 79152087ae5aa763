#include "runtime/bounded_channel.hpp"

#include <atomic>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "coroutine_test_support.hpp"

namespace platform::runtime {
namespace {

using boost::system::error_code;
using testing::run_until_done;
namespace channel_error = asio::experimental::error;

// A value type without a default constructor: closing must not need one.
struct Token {
  explicit Token(int v) : value(v) {}
  int value;
};

TEST(BoundedChannel, TrySendFillsUpToCapacityAndReceivesInOrder) {
  asio::io_context context;
  auto [tx, rx] = make_bounded_channel<int>(context.get_executor(), 3);
  EXPECT_EQ(tx.try_send(1), TrySendResult::sent);
  EXPECT_EQ(tx.try_send(2), TrySendResult::sent);
  EXPECT_EQ(tx.try_send(3), TrySendResult::sent);
  EXPECT_EQ(tx.try_send(4), TrySendResult::full);
  auto received = run_until_done(context, [](ChannelReceiver<int>& rx) -> asio::awaitable<std::vector<int>> {
    std::vector<int> values;
    for (int i = 0; i < 3; ++i) values.push_back((co_await rx.receive()).value());
    co_return values;
  }(rx));
  EXPECT_EQ(received, (std::vector<int>{1, 2, 3}));
}

TEST(BoundedChannel, SendWaitsForRoomUntilTheReceiverTakesAValue) {
  asio::io_context context;
  auto [tx, rx] = make_bounded_channel<int>(context.get_executor(), 1);
  std::atomic<int> sent{0};
  asio::co_spawn(context, [](ChannelSender<int> tx, std::atomic<int>& sent) -> asio::awaitable<void> {
    for (int i = 0; i < 3; ++i) {
      const error_code ec = co_await tx.send(i);
      EXPECT_FALSE(ec);
      ++sent;
    }
  }(tx, sent), asio::detached);
  context.poll();
  context.restart();
  EXPECT_EQ(sent.load(), 1);  // the second send waits: one value fills the channel
  EXPECT_EQ((run_until_done(context, rx.receive())).value(), 0);
  EXPECT_EQ((run_until_done(context, rx.receive())).value(), 1);
  EXPECT_EQ((run_until_done(context, rx.receive())).value(), 2);
  EXPECT_EQ(sent.load(), 3);
}

TEST(BoundedChannel, LastSenderGoneDeliversEverythingSentThenClosed) {
  asio::io_context context;
  auto [tx, rx] = make_bounded_channel<Token>(context.get_executor(), 2);
  {
    auto copy = tx;
    EXPECT_EQ(copy.try_send(Token(1)), TrySendResult::sent);
  }
  EXPECT_FALSE(tx.is_closed());  // one copy gone: the channel is still open
  EXPECT_EQ(tx.try_send(Token(2)), TrySendResult::sent);
  tx = ChannelSender<Token>();  // the channel is full: the end marker waits for room
  EXPECT_EQ(run_until_done(context, rx.receive())->value, 1);
  EXPECT_EQ(run_until_done(context, rx.receive())->value, 2);
  for (int again = 0; again < 2; ++again) {
    auto end = run_until_done(context, rx.receive());
    ASSERT_FALSE(end.has_value());
    EXPECT_EQ(end.error(), channel_error::channel_closed);
  }
}

TEST(BoundedChannel, ReceiverGoneFailsWaitingAndLaterSends) {
  asio::io_context context;
  auto [tx, rx] = make_bounded_channel<int>(context.get_executor(), 1);
  ASSERT_EQ(tx.try_send(1), TrySendResult::sent);
  std::optional<error_code> waiting_send;
  tx.async_send(2, [&](error_code ec) { waiting_send = ec; });
  context.poll();
  EXPECT_FALSE(waiting_send.has_value());  // no room: the send waits
  rx.close();
  context.restart();
  context.poll();
  ASSERT_TRUE(waiting_send.has_value());
  EXPECT_EQ(*waiting_send, channel_error::channel_closed);
  EXPECT_TRUE(tx.is_closed());
  EXPECT_EQ(tx.try_send(3), TrySendResult::closed);
  context.restart();
  EXPECT_EQ(run_until_done(context, tx.send(4)), channel_error::channel_closed);
}

TEST(BoundedChannel, CancelledReceiveTakesNothingAndLaterValuesArrive) {
  asio::io_context context;
  auto [tx, rx] = make_bounded_channel<std::string>(context.get_executor(), 4);
  asio::cancellation_signal cancel;
  std::optional<Received<std::string>> outcome;
  rx.async_receive(asio::bind_cancellation_slot(
      cancel.slot(), [&](Received<std::string> r) { outcome = std::move(r); }));
  context.poll();
  cancel.emit(asio::cancellation_type::terminal);
  context.restart();
  context.poll();
  ASSERT_TRUE(outcome.has_value());
  ASSERT_FALSE(outcome->has_value());
  EXPECT_EQ(outcome->error(), asio::error::operation_aborted);
  // The cancelled wait leaves the channel's full capacity usable.
  for (const char* text : {"a", "b", "c", "d"}) EXPECT_EQ(tx.try_send(text), TrySendResult::sent);
  EXPECT_EQ(tx.try_send("e"), TrySendResult::full);
  context.restart();
  EXPECT_EQ(run_until_done(context, rx.receive()).value(), "a");
}

TEST(BoundedChannel, CancelledSendDeliversNothingAndTheChannelStaysUsable) {
  asio::io_context context;
  auto [tx, rx] = make_bounded_channel<int>(context.get_executor(), 1);
  ASSERT_EQ(tx.try_send(1), TrySendResult::sent);
  asio::cancellation_signal cancel;
  std::optional<error_code> outcome;
  tx.async_send(2, asio::bind_cancellation_slot(cancel.slot(), [&](error_code ec) { outcome = ec; }));
  context.poll();
  cancel.emit(asio::cancellation_type::terminal);
  context.restart();
  context.poll();
  ASSERT_TRUE(outcome.has_value());
  EXPECT_EQ(*outcome, asio::error::operation_aborted);
  EXPECT_FALSE(tx.is_closed());
  context.restart();
  EXPECT_EQ(run_until_done(context, rx.receive()).value(), 1);
  EXPECT_EQ(tx.try_send(3), TrySendResult::sent);
  EXPECT_EQ(run_until_done(context, rx.receive()).value(), 3);
}

TEST(BoundedChannel, RendezvousChannelHandsValuesOverDirectly) {
  asio::io_context context;
  auto [tx, rx] = make_bounded_channel<int>(context.get_executor(), 0);
  EXPECT_EQ(tx.try_send(1), TrySendResult::full);  // nobody waits to receive
  asio::co_spawn(context, [](ChannelSender<int> tx) -> asio::awaitable<void> {
    co_await tx.send(7);
  }(std::move(tx)), asio::detached);
  EXPECT_EQ(run_until_done(context, rx.receive()).value(), 7);
  EXPECT_EQ(run_until_done(context, rx.receive()).error(), channel_error::channel_closed);
}

// Producers on several threads; every value arrives exactly once and each producer's
// values in the order it sent them.
TEST(BoundedChannel, ManyProducersOnManyThreadsLoseNothing) {
  constexpr int kProducers = 4;
  constexpr int kPerProducer = 2000;
  asio::thread_pool pool(4);
  auto [tx, rx] = make_bounded_channel<std::pair<int, int>>(pool.get_executor(), 4);
  for (int p = 0; p < kProducers; ++p) {
    asio::co_spawn(pool, [](ChannelSender<std::pair<int, int>> tx, int p) -> asio::awaitable<void> {
      for (int i = 0; i < kPerProducer; ++i) co_await tx.send({p, i});
    }(tx, p), asio::detached);
  }
  tx = {};
  auto consumer = [](ChannelReceiver<std::pair<int, int>> rx) -> asio::awaitable<std::vector<int>> {
    std::vector<int> next(kProducers, 0);
    for (;;) {
      auto item = co_await rx.receive();
      if (!item) break;
      auto [p, i] = *item;
      EXPECT_EQ(i, next[p]);
      next[p] = i + 1;
    }
    co_return next;
  };
  auto done = asio::co_spawn(pool, consumer(std::move(rx)), asio::use_future);
  ASSERT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(done.get(), std::vector<int>(kProducers, kPerProducer));
  pool.join();
}

}  // namespace
}  // namespace platform::runtime

namespace platform::runtime {
namespace {

TEST(BoundedChannel, EmptyEndsReportClosedInsteadOfCrashing) {
  asio::io_context context;
  ChannelSender<int> tx;
  ChannelReceiver<int> rx;
  EXPECT_TRUE(tx.is_closed());
  EXPECT_EQ(tx.try_send(1), TrySendResult::closed);
  EXPECT_EQ(testing::run_until_done(context, tx.send(1)), asio::experimental::error::channel_closed);
  EXPECT_EQ(testing::run_until_done(context, rx.receive()).error(), asio::experimental::error::channel_closed);
}

}  // namespace
}  // namespace platform::runtime
