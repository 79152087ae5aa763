#include "runtime/bounded_channel.hpp"

#include <atomic>
#include <future>
#include <latch>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/require.hpp>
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

TEST(BoundedChannelTest, TrySendFillsUpToCapacityAndReceivesInOrder) {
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

TEST(BoundedChannelTest, SendWaitsForRoomUntilTheReceiverTakesAValue) {
  asio::io_context context;
  auto [tx, rx] = make_bounded_channel<int>(context.get_executor(), 1);
  std::atomic<int> sent{0};
  asio::co_spawn(
      context,
      [](ChannelSender<int> tx, std::atomic<int>& sent) -> asio::awaitable<void> {
        for (int i = 0; i < 3; ++i) {
          const error_code ec = co_await tx.send(i);
          EXPECT_FALSE(ec);
          ++sent;
        }
      }(tx, sent),
      asio::detached);
  context.poll();
  context.restart();
  EXPECT_EQ(sent.load(), 1);  // the second send waits: one value fills the channel
  EXPECT_EQ((run_until_done(context, rx.receive())).value(), 0);
  EXPECT_EQ((run_until_done(context, rx.receive())).value(), 1);
  EXPECT_EQ((run_until_done(context, rx.receive())).value(), 2);
  EXPECT_EQ(sent.load(), 3);
}

TEST(BoundedChannelTest, LastSenderGoneDeliversEverythingSentThenClosed) {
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

TEST(BoundedChannelTest, ReceiverGoneFailsWaitingAndLaterSends) {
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

TEST(BoundedChannelTest, CancelledReceiveTakesNothingAndLaterValuesArrive) {
  asio::io_context context;
  auto [tx, rx] = make_bounded_channel<std::string>(context.get_executor(), 4);
  asio::cancellation_signal cancel;
  std::optional<Received<std::string>> outcome;
  rx.async_receive(
      asio::bind_cancellation_slot(cancel.slot(), [&](Received<std::string> r) { outcome = std::move(r); }));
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

TEST(BoundedChannelTest, CancelledSendDeliversNothingAndTheChannelStaysUsable) {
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

TEST(BoundedChannelTest, RendezvousChannelHandsValuesOverDirectly) {
  asio::io_context context;
  auto [tx, rx] = make_bounded_channel<int>(context.get_executor(), 0);
  EXPECT_EQ(tx.try_send(1), TrySendResult::full);  // nobody waits to receive
  asio::co_spawn(
      context, [](ChannelSender<int> tx) -> asio::awaitable<void> { co_await tx.send(7); }(std::move(tx)),
      asio::detached);
  EXPECT_EQ(run_until_done(context, rx.receive()).value(), 7);
  EXPECT_EQ(run_until_done(context, rx.receive()).error(), channel_error::channel_closed);
}

// Producers on several threads; every value arrives exactly once and each producer's
// values in the order it sent them.
TEST(BoundedChannelTest, ManyProducersOnManyThreadsLoseNothing) {
  constexpr int kProducers = 4;
  constexpr int kPerProducer = 2000;
  asio::thread_pool pool(4);
  auto [tx, rx] = make_bounded_channel<std::pair<int, int>>(pool.get_executor(), 4);
  for (int p = 0; p < kProducers; ++p) {
    asio::co_spawn(
        pool,
        [](ChannelSender<std::pair<int, int>> tx, int p) -> asio::awaitable<void> {
          for (int i = 0; i < kPerProducer; ++i) co_await tx.send({p, i});
        }(tx, p),
        asio::detached);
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
  ASSERT_EQ(done.wait_for(testing::kHangGuard), std::future_status::ready);
  EXPECT_EQ(done.get(), std::vector<int>(kProducers, kPerProducer));
  pool.join();
}

// A cancelled waiting receive leaves every capacity as it was: exactly `capacity` values
// fit without waiting afterwards, and they come out in order.
TEST(BoundedChannelTest, CancelledWaitingReceiveLeavesTheCapacityUsable) {
  for (const std::size_t capacity : {std::size_t{0}, std::size_t{1}, std::size_t{3}}) {
    SCOPED_TRACE(capacity);
    asio::io_context context;
    auto [tx, rx] = make_bounded_channel<int>(context.get_executor(), capacity);
    for (int round = 0; round < 2; ++round) {  // twice: the first cancel must leave no trace
      asio::cancellation_signal cancel;
      std::optional<Received<int>> outcome;
      rx.async_receive(asio::bind_cancellation_slot(cancel.slot(), [&](Received<int> r) { outcome = r; }));
      cancel.emit(asio::cancellation_type::terminal);
      context.restart();
      context.poll();
      ASSERT_TRUE(outcome.has_value());
      EXPECT_EQ(outcome->error(), asio::error::operation_aborted);
    }
    for (std::size_t i = 0; i < capacity; ++i) EXPECT_EQ(tx.try_send(static_cast<int>(i)), TrySendResult::sent);
    EXPECT_EQ(tx.try_send(-1), TrySendResult::full);
    for (std::size_t i = 0; i < capacity; ++i) EXPECT_EQ(rx.try_receive()->value(), static_cast<int>(i));
    EXPECT_FALSE(rx.try_receive().has_value());  // empty, not closed
  }
}

// With no room at all, a value passes only between a waiting sender and a waiting
// receiver, whichever came first; waiting senders are served in the order they came.
TEST(BoundedChannelTest, ZeroCapacityHandsOverBetweenWaitingEnds) {
  asio::io_context context;
  auto [tx, rx] = make_bounded_channel<int>(context.get_executor(), 0);

  // A receiver waits first: try_send hands the value straight to it.
  std::optional<Received<int>> received;
  rx.async_receive([&](Received<int> r) { received = r; });
  context.poll();
  EXPECT_FALSE(received.has_value());
  EXPECT_EQ(tx.try_send(1), TrySendResult::sent);
  EXPECT_EQ(tx.try_send(2), TrySendResult::full);  // nobody waits any more
  context.restart();
  context.poll();
  ASSERT_TRUE(received.has_value());
  EXPECT_EQ(received->value(), 1);

  // Senders wait first: each receive takes the oldest one's value and completes that send.
  std::vector<int> sends_done;
  for (int value : {10, 11, 12})
    tx.async_send(value, [&, value](error_code ec) {
      EXPECT_FALSE(ec);
      sends_done.push_back(value);
    });
  context.restart();
  context.poll();
  EXPECT_TRUE(sends_done.empty());
  EXPECT_EQ(rx.try_receive()->value(), 10);
  context.restart();
  context.poll();
  EXPECT_EQ(sends_done, (std::vector<int>{10}));
  EXPECT_EQ(run_until_done(context, rx.receive()).value(), 11);
  EXPECT_EQ(run_until_done(context, rx.receive()).value(), 12);
  context.restart();
  context.poll();
  EXPECT_EQ(sends_done, (std::vector<int>{10, 11, 12}));
}

// Nothing completes inside send, receive or close: every completion is posted, onto the
// handler's own executor when it has one.
TEST(BoundedChannelTest, CompletionsArePostedOntoTheHandlersExecutor) {
  asio::io_context channel_context;
  asio::io_context handler_context;
  auto [tx, rx] = make_bounded_channel<int>(channel_context.get_executor(), 1);
  auto on_handler_context = [&](auto handler) { return asio::bind_executor(handler_context, std::move(handler)); };
  int completions = 0;
  rx.async_receive(on_handler_context([&](Received<int> r) {
    EXPECT_EQ(r.value(), 1);
    ++completions;
  }));
  EXPECT_EQ(tx.try_send(1), TrySendResult::sent);  // completes the waiting receive...
  tx.async_send(2, on_handler_context([&](error_code ec) {
                  EXPECT_FALSE(ec);
                  ++completions;
                }));
  tx.async_send(3, on_handler_context([&](error_code ec) {  // waits: 2 fills the channel
                  EXPECT_EQ(ec, channel_error::channel_closed);
                  ++completions;
                }));
  rx.close();
  EXPECT_EQ(completions, 0);  // ...but none ran inside these calls
  EXPECT_EQ(channel_context.poll(), 0u);
  EXPECT_EQ(completions, 0);
  EXPECT_EQ(handler_context.poll(), 3u);
  EXPECT_EQ(completions, 3);
}

// An executor that notes the properties each piece of work is handed to it with.
struct NotingExecutor {
  using Inner = decltype(asio::prefer(std::declval<asio::io_context::executor_type>(),
                                      asio::execution::relationship.continuation));
  Inner inner;
  std::shared_ptr<std::vector<std::pair<bool, bool>>> noted;  // (never blocking, continuation)

  template <typename Function>
  void execute(Function function) const {
    noted->emplace_back(
        asio::query(inner, asio::execution::blocking) == asio::execution::blocking.never,
        asio::query(inner, asio::execution::relationship) == asio::execution::relationship.continuation);
    inner.execute(std::move(function));
  }
  asio::execution_context& query(asio::execution::context_t) const noexcept { return inner.context(); }
  // Without it Asio would take the executor for one that always forks.
  asio::execution::relationship_t query(asio::execution::relationship_t property) const noexcept {
    return asio::query(inner, property);
  }
  NotingExecutor require(asio::execution::blocking_t::never_t never) const {
    return {asio::require(inner, never), noted};
  }
  NotingExecutor require(asio::execution::relationship_t::fork_t fork) const {
    return {asio::require(inner, fork), noted};
  }
  friend bool operator==(const NotingExecutor& a, const NotingExecutor& b) noexcept { return a.inner == b.inner; }
  friend bool operator!=(const NotingExecutor& a, const NotingExecutor& b) noexcept { return !(a == b); }
};

// Completions are handed to the handler's executor never inline, but without asking it for
// a fork: the worker pool's executor runs a hand-over from a worker on that worker.
TEST(BoundedChannelTest, CompletionsKeepTheExecutorsRelationship) {
  asio::io_context context;
  auto noted = std::make_shared<std::vector<std::pair<bool, bool>>>();
  const NotingExecutor executor{asio::prefer(context.get_executor(), asio::execution::relationship.continuation),
                                noted};
  auto [tx, rx] = make_bounded_channel<int>(context.get_executor(), 1);
  int completions = 0;
  rx.async_receive(asio::bind_executor(executor, [&](Received<int>) { ++completions; }));  // waits
  EXPECT_EQ(tx.try_send(1), TrySendResult::sent);
  tx.async_send(2, asio::bind_executor(executor, [&](error_code) { ++completions; }));  // room at once
  context.poll();
  EXPECT_EQ(completions, 2);
  const std::vector<std::pair<bool, bool>> expected(2, {true, true});
  EXPECT_EQ(*noted, expected);
}

// A waiting operation keeps its handler's executor busy: a thread running that executor's
// context stays in run() until the operation has completed there.
TEST(BoundedChannelTest, WaitingOperationKeepsItsExecutorRunning) {
  asio::io_context channel_context;
  auto [tx, rx] = make_bounded_channel<int>(channel_context.get_executor(), 1);
  asio::io_context handler_context;
  std::optional<Received<int>> received;
  rx.async_receive(asio::bind_executor(handler_context, [&](Received<int> r) { received = r; }));
  std::thread runner([&] { handler_context.run(); });
  EXPECT_EQ(tx.try_send(5), TrySendResult::sent);
  runner.join();  // returns once the receive has completed, not before
  ASSERT_TRUE(received.has_value());
  EXPECT_EQ(received->value(), 5);
}

// Runs `other` on a second thread at the moment the cancellation is emitted, then runs
// whatever the two made ready on `context`.
template <typename Other>
void race_cancellation(asio::io_context& context, asio::cancellation_signal& cancel, Other other) {
  std::latch start(2);
  std::thread racer([&] {
    start.arrive_and_wait();
    other();
  });
  start.arrive_and_wait();
  cancel.emit(asio::cancellation_type::terminal);
  racer.join();
  context.restart();
  context.poll();
}

// A cancellation and a send from another thread meet a waiting receive in either order:
// the value goes to the wait exactly when the wait does not report cancelled, and
// otherwise stays in the channel (room for one) or is refused (no room).
TEST(BoundedChannelTest, CancellationRacingASendLosesAndDuplicatesNothing) {
  for (const std::size_t capacity : {std::size_t{0}, std::size_t{1}}) {
    SCOPED_TRACE(capacity);
    asio::io_context context;
    auto [tx, rx] = make_bounded_channel<int>(context.get_executor(), capacity);
    for (int round = 0; round < 100; ++round) {
      asio::cancellation_signal cancel;
      std::optional<Received<int>> outcome;
      rx.async_receive(asio::bind_cancellation_slot(cancel.slot(), [&](Received<int> r) { outcome = r; }));
      TrySendResult sent = TrySendResult::closed;
      race_cancellation(context, cancel, [&, round] { sent = tx.try_send(round); });
      ASSERT_TRUE(outcome.has_value());
      if (outcome->has_value()) {
        EXPECT_EQ(sent, TrySendResult::sent);
        EXPECT_EQ(**outcome, round);
      } else {
        ASSERT_EQ(outcome->error(), asio::error::operation_aborted);
        if (capacity == 0) {
          EXPECT_EQ(sent, TrySendResult::full);  // nobody was waiting any more
        } else {
          EXPECT_EQ(sent, TrySendResult::sent);
          EXPECT_EQ(rx.try_receive()->value(), round);
        }
      }
      EXPECT_FALSE(rx.try_receive().has_value());
    }
  }
}

// A cancellation racing a receive from another thread against a waiting send: the value
// arrives exactly when the send reports success.
TEST(BoundedChannelTest, CancellationRacingAReceiveDeliversExactlyTheSucceededSends) {
  asio::io_context context;
  auto [tx, rx] = make_bounded_channel<int>(context.get_executor(), 1);
  for (int round = 0; round < 100; ++round) {
    ASSERT_EQ(tx.try_send(-1), TrySendResult::sent);  // fills the channel
    asio::cancellation_signal cancel;
    std::optional<error_code> outcome;
    tx.async_send(round, asio::bind_cancellation_slot(cancel.slot(), [&](error_code ec) { outcome = ec; }));
    // The receive makes room for the waiting send.
    race_cancellation(context, cancel, [&] { EXPECT_EQ(rx.try_receive()->value(), -1); });
    ASSERT_TRUE(outcome.has_value());
    auto next = rx.try_receive();
    if (!*outcome) {
      ASSERT_TRUE(next.has_value());
      EXPECT_EQ(next->value(), round);
    } else {
      EXPECT_EQ(*outcome, asio::error::operation_aborted);
      EXPECT_FALSE(next.has_value());  // the cancelled send's value is dropped
    }
  }
}

// When one sender group ends, what the other group's senders were already waiting to send
// still arrives; later sends fail.
TEST(BoundedChannelTest, EndOfOneSenderGroupDeliversTheWaitingSendsFirst) {
  asio::io_context context;
  auto [tx, rx] = make_bounded_channel<int>(context.get_executor(), 1);
  auto other = rx.make_closing_sender_group();
  ASSERT_EQ(other.try_send(1), TrySendResult::sent);
  std::optional<error_code> waiting;
  other.async_send(2, [&](error_code ec) { waiting = ec; });
  tx = ChannelSender<int>();  // the first group is gone
  EXPECT_TRUE(other.is_closed());
  EXPECT_EQ(other.try_send(3), TrySendResult::closed);
  EXPECT_EQ(run_until_done(context, rx.receive()).value(), 1);
  EXPECT_EQ(run_until_done(context, rx.receive()).value(), 2);
  EXPECT_EQ(run_until_done(context, rx.receive()).error(), channel_error::channel_closed);
  ASSERT_TRUE(waiting.has_value());
  EXPECT_FALSE(*waiting);
}

// Closing the receiver ends its own waiting receive as well, and a second receive while
// one waits is refused instead of replacing it.
TEST(BoundedChannelTest, OneWaitingReceiveAtATimeAndCloseEndsIt) {
  asio::io_context context;
  auto [tx, rx] = make_bounded_channel<int>(context.get_executor(), 1);
  std::optional<Received<int>> first;
  std::optional<Received<int>> second;
  rx.async_receive([&](Received<int> r) { first = r; });
  rx.async_receive([&](Received<int> r) { second = r; });
  context.poll();
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->error(), asio::error::already_started);
  EXPECT_FALSE(first.has_value());
  rx.close();
  context.restart();
  context.poll();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->error(), channel_error::channel_closed);
}

// Values still buffered when the receiver goes are destroyed at once, not when the last
// sender goes.
TEST(BoundedChannelTest, ReceiverGoneDestroysBufferedValuesAtOnce) {
  asio::io_context context;
  auto [tx, rx] = make_bounded_channel<std::shared_ptr<int>>(context.get_executor(), 2);
  auto value = std::make_shared<int>(1);
  std::weak_ptr<int> watch = value;
  ASSERT_EQ(tx.try_send(std::move(value)), TrySendResult::sent);
  rx.close();
  EXPECT_TRUE(watch.expired());
}
}  // namespace
}  // namespace platform::runtime

namespace platform::runtime {
namespace {

TEST(BoundedChannelTest, EmptyEndsReportClosedInsteadOfCrashing) {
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
