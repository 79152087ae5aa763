/*
 * Checks select_either, which starts two deferred asynchronous operations and hands back an
 * optional result for each. Two tests race bounded channels against each other and one races a
 * timer against a watch cell, all on an io_context that run_until_done drives. The recurring
 * concern is the side that did not complete: its item or its change must still be there for the
 * next wait.
 */
#include "runtime/select.hpp"

#include <chrono>
#include <string>

#include <boost/asio/deferred.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <gtest/gtest.h>

#include "coroutine_test_support.hpp"
#include "runtime/bounded_channel.hpp"
#include "runtime/watch_cell.hpp"

namespace platform::runtime {
namespace {

using namespace std::chrono_literals;
using testing::run_until_done;

TEST(Select, OnlyTheReadySourceIsHandedBackAndTheOtherKeepsItsItems) {
  asio::io_context context;
  auto [commands_tx, commands] = make_bounded_channel<int>(context.get_executor(), 4);
  auto [events_tx, events] = make_bounded_channel<std::string>(context.get_executor(), 4);
  ASSERT_EQ(events_tx.try_send("event"), TrySendResult::sent);
  auto selection = run_until_done(
      context, select_either(commands.async_receive(asio::deferred), events.async_receive(asio::deferred)));
  EXPECT_FALSE(selection.first.has_value());
  ASSERT_TRUE(selection.second.has_value());
  EXPECT_EQ(selection.second->value(), "event");
  // completed_first is the zero-based position of the winner, so 1 means the second argument,
  // events.
  EXPECT_EQ(selection.completed_first, 1u);
  // The losing receive was cancelled without taking anything.
  ASSERT_EQ(commands_tx.try_send(9), TrySendResult::sent);
  EXPECT_EQ(run_until_done(context, commands.receive()).value(), 9);
}

// Both sources ready in the same instant: both items come back, none is lost, over many
// rounds.
TEST(Select, ItemsReadyTogetherAreAllHandedBack) {
  asio::io_context context;
  // A capacity of 128 exceeds the 100 items, so all sends succeed although nothing is reading yet.
  auto [a_tx, a] = make_bounded_channel<int>(context.get_executor(), 128);
  auto [b_tx, b] = make_bounded_channel<int>(context.get_executor(), 128);
  constexpr int kItems = 100;
  for (int i = 0; i < kItems; ++i) {
    ASSERT_EQ(a_tx.try_send(i), TrySendResult::sent);
    ASSERT_EQ(b_tx.try_send(i), TrySendResult::sent);
  }
  auto drain = [&]() -> asio::awaitable<std::pair<int, int>> {
    int next_a = 0, next_b = 0, both = 0;
    // A round may deliver from one side or from both, so each side keeps its own counter.
    // Comparing with next_a++ and next_b++ catches a lost, repeated or reordered item.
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
  // Without at least one double round the simultaneous case would not have been exercised at all.
  EXPECT_GT(both, 0);
}

TEST(Select, TimerAgainstAWatchCellChange) {
  asio::io_context context;
  WatchCell<int> cell(context.get_executor(), 0);
  asio::steady_timer tick(context, 10ms);
  auto selection = run_until_done(
      context, select_either(tick.async_wait(asio::deferred), cell.async_wait_changed(asio::deferred)));
  ASSERT_TRUE(selection.first.has_value());
  EXPECT_FALSE(*selection.first);  // the tick, without error
  EXPECT_FALSE(selection.second.has_value());
  cell.set(1);  // the cancelled wait must not hide this change
  // Ten seconds puts the timer out of reach, so the change has to win this round.
  tick.expires_after(10s);
  auto second = run_until_done(
      context, select_either(tick.async_wait(asio::deferred), cell.async_wait_changed(asio::deferred)));
  EXPECT_FALSE(second.first.has_value());
  ASSERT_TRUE(second.second.has_value());
  EXPECT_FALSE(*second.second);
}

}  // namespace
}  // namespace platform::runtime
