#include "runtime/time_limit.hpp"

#include <chrono>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>

#include "coroutine_test_support.hpp"
#include "pool_race_support.hpp"
#include "runtime/bounded_channel.hpp"
#include "runtime/latch.hpp"
#include "runtime/worker_pool.hpp"

namespace platform::runtime {
namespace {

using namespace std::chrono_literals;
using testing::run_until_done;

// Records whether the guarded scope was left, by any path.
struct Guard {
  // Keeps a reference because the guard dies with the coroutine while the flag is read afterwards
  // by the test.
  explicit Guard(bool& released) : released_(released) {}
  ~Guard() { released_ = true; }
  bool& released_;
};

// A limit no run of a test reaches: the work always ends first.
constexpr auto kNeverReached = std::chrono::hours(1);

// Answers with what arrives on `answers`; holds `released` set once it has been left.
// Cancelled, it throws operation_aborted, as most awaited operations do.
asio::awaitable<std::string> answer_when_told(ChannelReceiver<std::string>& answers, bool& released) {
  Guard guard(released);
  auto answer = co_await answers.receive();
  if (!answer) throw boost::system::system_error(answer.error());
  co_return *answer;
}

TEST(TimeLimitTest, WorkFinishingInTimeGivesItsResult) {
  asio::io_context context;
  auto [tx, rx] = make_bounded_channel<std::string>(context.get_executor(), 1);
  ASSERT_EQ(tx.try_send("answer"), TrySendResult::sent);
  bool released = false;
  auto result = run_until_done(context, with_time_limit(kNeverReached, answer_when_told(rx, released)));
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(*result, "answer");
  EXPECT_TRUE(released);
}

// The work waits for an answer that never comes: only the time-out can end it, so a
// time-out that did not abandon the work would leave the run hanging.
TEST(TimeLimitTest, TimeOutAbandonsTheWorkAndRunsItsGuardsBeforeCompleting) {
  asio::io_context context;
  auto [tx, rx] = make_bounded_channel<std::string>(context.get_executor(), 1);
  bool released = false;
  auto check = [&]() -> asio::awaitable<bool> {
    auto result = co_await with_time_limit(1ms, answer_when_told(rx, released));
    EXPECT_FALSE(result.has_value());
    // Already unwound when the time-out is reported, not later.
    co_return released;
  };
  EXPECT_TRUE(run_until_done(context, check()));
}

TEST(TimeLimitTest, VoidWorkAndExceptionsPassThrough) {
  asio::io_context context;
  auto quick = []() -> asio::awaitable<void> { co_return; };
  EXPECT_TRUE(run_until_done(context, with_time_limit(kNeverReached, quick())).has_value());
  auto failing = []() -> asio::awaitable<int> {
    throw std::runtime_error("broken");
    co_return 0;
  };
  EXPECT_THROW(run_until_done(context, with_time_limit(kNeverReached, failing())), std::runtime_error);
}

// Cancelling the limited run cancels the work (its guards run) and throws operation_aborted
// into the caller. From a coroutine outside a strand (the work then runs on one of its own)
// as from one on a strand.
TEST(TimeLimitTest, CancellingTheLimitedRunCancelsTheWork) {
  for (const bool on_strand : {false, true}) {
    SCOPED_TRACE(on_strand);
    asio::io_context context;
    const asio::any_io_executor executor =
        on_strand ? asio::any_io_executor(asio::make_strand(context)) : context.get_executor();
    auto [tx, rx] = make_bounded_channel<std::string>(executor, 1);
    bool released = false;
    asio::cancellation_signal cancel;
    std::optional<std::exception_ptr> failure;
    asio::co_spawn(executor, with_time_limit(kNeverReached, answer_when_told(rx, released)),
                   asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e, auto) { failure = e; }));
    context.poll();
    ASSERT_FALSE(failure.has_value());
    asio::post(executor, [&] { cancel.emit(asio::cancellation_type::terminal); });
    context.restart();
    while (!failure.has_value() && context.run_one_for(testing::kHangGuard) > 0) {
    }
    ASSERT_TRUE(failure.has_value());
    ASSERT_TRUE(*failure);
    try {
      std::rethrow_exception(*failure);
    } catch (const boost::system::system_error& error) {
      EXPECT_EQ(error.code(), asio::error::operation_aborted);
    }
    EXPECT_TRUE(released);
  }
}

// What one receiver saw: whether the values came in order, none twice, and the end.
struct LimitedTally {
  bool in_order = true;
  bool closed = false;
  int received = 0;
  int timed_out = 0;
};

// Receives until the channel closes, each receive under a time limit of 0-60 us.
asio::awaitable<LimitedTally> receive_under_time_limits(ChannelReceiver<int> rx, std::uint32_t seed,
                                                        std::shared_ptr<Latch> timer_won) {
  std::minstd_rand random(seed);
  LimitedTally tally;
  int last = -1;
  while (!tally.closed) {
    auto outcome = co_await with_time_limit(testing::race_span(random), rx.receive());
    if (!outcome) {
      ++tally.timed_out;
      timer_won->open();
    } else if (!outcome->has_value()) {
      tally.closed = outcome->error() == asio::experimental::error::channel_closed;
      if (!tally.closed) tally.in_order = false;  // a cancellation that was not the limit's
    } else {
      // A value taken in the instant its limit passed is dropped with the work's result,
      // so values may be missing; none may come twice or out of order.
      if (**outcome <= last) tally.in_order = false;
      last = **outcome;
      ++tally.received;
    }
  }
  co_return tally;
}

// Coroutines straight on the multi-threaded pool (no strand of their own): each limited
// receive races its limit, so the time-out's cancellation of the work meets the work's own
// completion on another worker. Nothing may crash or race.
TEST(TimeLimitTest, LimitedReceivesOnAMultiThreadedPoolRaceSafely) {
  constexpr int kValues = 200;
  WorkerPool pool(testing::kRaceWorkers);
  auto tallies = testing::run_racing_pairs(pool.executor(), kValues, receive_under_time_limits);
  int received = 0;
  int timed_out = 0;
  for (const auto& tally : tallies) {
    EXPECT_TRUE(tally.in_order);
    EXPECT_TRUE(tally.closed);
    received += tally.received;
    timed_out += tally.timed_out;
  }
  // Both sides won: the race was run, not one side only. Every pair's limit has passed at
  // least once by construction (see feed_once_time_has_won); how often beyond that depends
  // on the machine's speed, which nothing here may rely on.
  EXPECT_GT(received, testing::kRacingPairs);
  EXPECT_GE(timed_out, testing::kRacingPairs);
}

}  // namespace
}  // namespace platform::runtime
