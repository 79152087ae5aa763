#include "runtime/select.hpp"

#include <chrono>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <random>
#include <string>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <gtest/gtest.h>

#include "coroutine_test_support.hpp"
#include "pool_race_support.hpp"
#include "runtime/bounded_channel.hpp"
#include "runtime/latch.hpp"
#include "runtime/watch_cell.hpp"
#include "runtime/worker_pool.hpp"

namespace platform::runtime {
namespace {

using namespace std::chrono_literals;
using testing::run_until_done;

TEST(SelectTest, OnlyTheReadySourceIsHandedBackAndTheOtherKeepsItsItems) {
  asio::io_context context;
  auto [commands_tx, commands] = make_bounded_channel<int>(context.get_executor(), 4);
  auto [events_tx, events] = make_bounded_channel<std::string>(context.get_executor(), 4);
  ASSERT_EQ(events_tx.try_send("event"), TrySendResult::sent);
  auto selection = run_until_done(
      context, select_either(commands.async_receive(asio::deferred), events.async_receive(asio::deferred)));
  EXPECT_FALSE(selection.first.has_value());
  ASSERT_TRUE(selection.second.has_value());
  EXPECT_EQ(selection.second->value(), "event");
  EXPECT_EQ(selection.completed_first, 1u);
  // The losing receive was cancelled without taking anything.
  ASSERT_EQ(commands_tx.try_send(9), TrySendResult::sent);
  EXPECT_EQ(run_until_done(context, commands.receive()).value(), 9);
}

// Both sources ready in the same instant: both items come back, none is lost, over many
// rounds.
TEST(SelectTest, ItemsReadyTogetherAreAllHandedBack) {
  asio::io_context context;
  auto [a_tx, a] = make_bounded_channel<int>(context.get_executor(), 128);
  auto [b_tx, b] = make_bounded_channel<int>(context.get_executor(), 128);
  constexpr int kItems = 100;
  for (int i = 0; i < kItems; ++i) {
    ASSERT_EQ(a_tx.try_send(i), TrySendResult::sent);
    ASSERT_EQ(b_tx.try_send(i), TrySendResult::sent);
  }
  auto drain = [&]() -> asio::awaitable<std::pair<int, int>> {
    int next_a = 0, next_b = 0, both = 0;
    while (next_a < kItems || next_b < kItems) {
      auto s = co_await select_either(a.async_receive(asio::deferred), b.async_receive(asio::deferred));
      if (s.both()) ++both;
      if (s.first) {
        EXPECT_EQ(s.first->value(), next_a++);
      }
      if (s.second) {
        EXPECT_EQ(s.second->value(), next_b++);
      }
    }
    co_return std::pair{next_a + next_b, both};
  };
  auto [total, both] = run_until_done(context, drain());
  EXPECT_EQ(total, 2 * kItems);
  EXPECT_GT(both, 0);
}

TEST(SelectTest, TimerAgainstAWatchCellChange) {
  asio::io_context context;
  WatchCell<int> cell(context.get_executor(), 0);
  asio::steady_timer tick(context, 10ms);
  auto selection =
      run_until_done(context, select_either(tick.async_wait(asio::deferred), cell.async_wait_changed(asio::deferred)));
  ASSERT_TRUE(selection.first.has_value());
  EXPECT_FALSE(*selection.first);  // the tick, without error
  EXPECT_FALSE(selection.second.has_value());
  cell.set(1);  // the cancelled wait must not hide this change
  tick.expires_after(10s);
  auto second =
      run_until_done(context, select_either(tick.async_wait(asio::deferred), cell.async_wait_changed(asio::deferred)));
  EXPECT_FALSE(second.first.has_value());
  ASSERT_TRUE(second.second.has_value());
  EXPECT_FALSE(*second.second);
}

// Cancelling the select cancels both operations and hands back neither; the channel keeps
// what is sent later. From a coroutine outside a strand (the select then runs on one of its
// own) as from one on a strand.
TEST(SelectTest, CancellingTheSelectCancelsBothOperations) {
  for (const bool on_strand : {false, true}) {
    SCOPED_TRACE(on_strand);
    asio::io_context context;
    const asio::any_io_executor executor =
        on_strand ? asio::any_io_executor(asio::make_strand(context)) : context.get_executor();
    auto [tx, rx] = make_bounded_channel<int>(executor, 1);
    asio::steady_timer never(executor, std::chrono::hours(1));
    asio::cancellation_signal cancel;
    std::optional<Selection<Received<int>, boost::system::error_code>> selection;
    asio::co_spawn(executor, select_either(rx.async_receive(asio::deferred), never.async_wait(asio::deferred)),
                   asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr failure, auto s) {
                     EXPECT_FALSE(failure);
                     selection.emplace(std::move(s));
                   }));
    context.poll();
    ASSERT_FALSE(selection.has_value());
    asio::post(executor, [&] { cancel.emit(asio::cancellation_type::terminal); });
    context.restart();
    while (!selection.has_value() && context.run_one_for(testing::kHangGuard) > 0) {
    }
    ASSERT_TRUE(selection.has_value());
    EXPECT_FALSE(selection->first.has_value());
    EXPECT_FALSE(selection->second.has_value());
    ASSERT_EQ(tx.try_send(3), TrySendResult::sent);
    context.restart();
    EXPECT_EQ(run_until_done(context, rx.receive()).value(), 3);
  }
}

// What one racing receiver saw: every value in order, and how often each side won.
struct RaceTally {
  int next_value = 0;
  int receives_won = 0;
  int timers_won = 0;
  bool in_order = true;
};

// Receives until the channel closes, each receive racing a timer of 0-60 us, in the form
// select.hpp documents: neither operation bound to anything.
asio::awaitable<RaceTally> receive_racing_timers(ChannelReceiver<int> rx, std::uint32_t seed,
                                                 std::shared_ptr<Latch> timer_won) {
  std::minstd_rand random(seed);
  asio::steady_timer timer(co_await asio::this_coro::executor);
  RaceTally tally;
  for (;;) {
    timer.expires_after(testing::race_span(random));
    auto s = co_await select_either(rx.async_receive(asio::deferred), timer.async_wait(asio::deferred));
    if (s.second) {
      ++tally.timers_won;
      timer_won->open();
    }
    if (!s.first) continue;
    if (!s.first->has_value()) break;  // closed: every value has come
    ++tally.receives_won;
    if (**s.first != tally.next_value) tally.in_order = false;
    ++tally.next_value;
  }
  co_return tally;
}

// Coroutines straight on the multi-threaded pool (no strand of their own): the receive's
// and the timer's completions meet on different workers, and the loser's cancellation
// meets its completion. Nothing may crash, race or lose a value.
TEST(SelectTest, ReceivesRacingTimersOnAMultiThreadedPoolLoseNothing) {
  constexpr int kValues = 200;
  WorkerPool pool(testing::kRaceWorkers);
  auto tallies = testing::run_racing_pairs(pool.executor(), kValues, receive_racing_timers);
  int receives = 0;
  int timers = 0;
  for (const auto& tally : tallies) {
    EXPECT_TRUE(tally.in_order);
    EXPECT_EQ(tally.next_value, kValues);
    receives += tally.receives_won;
    timers += tally.timers_won;
  }
  // Both sides won: the race was run, not one side only. Every pair's timer has won at
  // least once by construction (see feed_once_time_has_won); how often beyond that depends
  // on the machine's speed, which nothing here may rely on.
  EXPECT_GE(timers, testing::kRacingPairs);
  EXPECT_EQ(receives, testing::kRacingPairs * kValues);
}

}  // namespace
}  // namespace platform::runtime
