// The waiting core under the channels, one-shot replies, watch cells and the async mutex,
// raced against timers in raw parallel groups. Nothing binds the waits to an executor, so
// each completes on its queue's executor (the multi-threaded pool) while the timer's
// completion emits the cancellation into it from the racing coroutine's strand: a waiting
// operation is completed and cancelled on different workers at once.
//
// The racing coroutines run on strands because a raw parallel group cannot run on the bare
// pool at all: it registers itself in the awaiting coroutine's cancellation slot after
// starting its operations, which may have resumed that coroutine on another worker by then
// (select_either and with_time_limit run their groups on a strand for that reason).

#include "runtime/detail/wait_queue.hpp"

#include <atomic>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <tuple>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "pool_race_support.hpp"
#include "runtime/async_mutex.hpp"
#include "runtime/bounded_channel.hpp"
#include "runtime/one_shot.hpp"
#include "runtime/watch_cell.hpp"
#include "runtime/worker_pool.hpp"

namespace platform::runtime {
namespace {

using boost::system::error_code;
using testing::pause_briefly;
namespace channel_error = asio::experimental::error;

constexpr int kRounds = 100;

// Races `wait` against `timer` set to 0-60 us in a parallel group of Asio's own, which hands
// back both outcomes: (order, the wait's completion arguments..., the timer's error).
template <typename Operation>
auto race_timer(Operation wait, asio::steady_timer& timer, std::minstd_rand& random) {
  timer.expires_after(testing::race_span(random));
  return asio::experimental::make_parallel_group(std::move(wait), timer.async_wait(asio::deferred))
      .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
}

// Runs `a` on `a_executor` and `b` on `b_executor` and completes with both results.
template <typename A, typename B>
asio::awaitable<std::pair<A, B>> together(asio::any_io_executor a_executor, asio::awaitable<A> a,
                                          asio::any_io_executor b_executor, asio::awaitable<B> b) {
  auto [order, a_failure, a_result, b_failure, b_result] =
      co_await asio::experimental::make_parallel_group(asio::co_spawn(a_executor, std::move(a), asio::deferred),
                                                       asio::co_spawn(b_executor, std::move(b), asio::deferred))
          .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
  if (a_failure) std::rethrow_exception(a_failure);
  if (b_failure) std::rethrow_exception(b_failure);
  co_return std::pair<A, B>(std::move(a_result), std::move(b_result));
}

// Each case runs one racing pair on the pool and completes with what went wrong (empty:
// nothing).
using Case = asio::awaitable<std::string> (*)(asio::any_io_executor, std::uint32_t);

// Receives race the timer while a sender feeds values: every value arrives, in order.
asio::awaitable<std::string> receive_case(asio::any_io_executor executor, std::uint32_t seed) {
  auto [tx, rx] = make_bounded_channel<int>(executor, 1);
  auto feed = [](ChannelSender<int> tx, std::uint32_t seed) -> asio::awaitable<int> {
    std::minstd_rand random(seed);
    for (int i = 0; i < kRounds; ++i) {
      co_await pause_briefly(random);
      if (co_await tx.send(i)) co_return i;
    }
    co_return kRounds;
  };
  auto take = [](ChannelReceiver<int> rx, std::uint32_t seed) -> asio::awaitable<std::string> {
    std::minstd_rand random(seed);
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (int next = 0;;) {
      auto [order, received, timer_error] = co_await race_timer(rx.async_receive(asio::deferred), timer, random);
      if (received) {
        if (*received != next) co_return "value " + std::to_string(*received) + " instead of " + std::to_string(next);
        ++next;
      } else if (received.error() == channel_error::channel_closed) {
        co_return next == kRounds ? "" : "closed after " + std::to_string(next) + " values";
      }
    }
  };
  auto [fed, problem] = co_await together(executor, feed(std::move(tx), seed), asio::make_strand(executor),
                                          take(std::move(rx), seed + 1));
  co_return fed == kRounds ? problem : "the feed stopped at " + std::to_string(fed);
}

// Sends race the timer into a full channel while a receiver drains it: a cancelled send's
// value is dropped, so it is sent again, and the receiver sees every value once, in order.
asio::awaitable<std::string> send_case(asio::any_io_executor executor, std::uint32_t seed) {
  auto [tx, rx] = make_bounded_channel<int>(executor, 1);
  auto give = [](ChannelSender<int> tx, std::uint32_t seed) -> asio::awaitable<int> {
    std::minstd_rand random(seed);
    asio::steady_timer timer(co_await asio::this_coro::executor);
    int next = 0;
    while (next < kRounds) {
      auto [order, sent, timer_error] = co_await race_timer(tx.async_send(next, asio::deferred), timer, random);
      if (!sent) ++next;
      else if (sent != asio::error::operation_aborted) break;
    }
    co_return next;
  };
  auto drain = [](ChannelReceiver<int> rx, std::uint32_t seed) -> asio::awaitable<std::string> {
    std::minstd_rand random(seed);
    for (int next = 0;; ++next) {
      co_await pause_briefly(random);
      auto received = co_await rx.receive();
      if (!received) co_return next == kRounds ? "" : "closed after " + std::to_string(next) + " values";
      if (*received != next) co_return "value " + std::to_string(*received) + " instead of " + std::to_string(next);
    }
  };
  auto [given, problem] = co_await together(asio::make_strand(executor), give(std::move(tx), seed), executor,
                                            drain(std::move(rx), seed + 1));
  co_return given == kRounds ? problem : "the sender stopped at " + std::to_string(given);
}

// Each round's one-shot reply races the timer until it arrives: a receive cancelled before
// the reply still lets it through to the next one.
asio::awaitable<std::string> one_shot_rounds(asio::any_io_executor executor, std::uint32_t seed) {
  std::minstd_rand random(seed);
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (int round = 0; round < kRounds; ++round) {
    auto [tx, rx] = make_one_shot<int>(executor);
    auto reply = [](OneShotSender<int> tx, int round, std::uint32_t seed) -> asio::awaitable<void> {
      std::minstd_rand random(seed);
      co_await pause_briefly(random);
      tx.send(round);
    };
    asio::co_spawn(executor, reply(std::move(tx), round, seed + round + 1), asio::detached);
    for (;;) {
      auto [order, received, timer_error] = co_await race_timer(rx.async_receive(asio::deferred), timer, random);
      if (received) {
        if (*received != round) co_return "reply " + std::to_string(*received) + " in round " + std::to_string(round);
        break;
      }
      if (received.error() != asio::error::operation_aborted) co_return "round " + std::to_string(round) + " closed";
    }
  }
  co_return "";
}

asio::awaitable<std::string> one_shot_case(asio::any_io_executor executor, std::uint32_t seed) {
  co_return co_await asio::co_spawn(asio::make_strand(executor), one_shot_rounds(executor, seed), asio::use_awaitable);
}

// Waits for changes race the timer while a writer counts up: the waiter sees the value only
// grow, and the writer's departure once it is done.
asio::awaitable<std::string> watch_case(asio::any_io_executor executor, std::uint32_t seed) {
  auto cell = std::make_shared<WatchCell<int>>(executor, 0);
  auto write = [](WatchWriter<int> writer, std::uint32_t seed) -> asio::awaitable<int> {
    std::minstd_rand random(seed);
    for (int i = 1; i <= kRounds; ++i) {
      co_await pause_briefly(random);
      writer->set(i);
    }
    co_return kRounds;
  };
  auto watch = [](std::shared_ptr<WatchCell<int>> cell, std::uint32_t seed) -> asio::awaitable<std::string> {
    std::minstd_rand random(seed);
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (int last = 0;;) {
      auto [order, changed, timer_error] = co_await race_timer(cell->async_wait_changed(asio::deferred), timer, random);
      if (changed == channel_error::channel_closed) {
        co_return cell->get() == kRounds ? "" : "closed at " + std::to_string(cell->get());
      }
      const int now = cell->get();
      if (now < last) co_return "the value went back from " + std::to_string(last) + " to " + std::to_string(now);
      last = now;
    }
  };
  auto [written, problem] = co_await together(executor, write(WatchWriter<int>(cell), seed),
                                              asio::make_strand(executor), watch(cell, seed + 1));
  co_return written == kRounds ? problem : "the writer stopped";
}

// Two lockers take one mutex, each lock racing the timer: a lock that was taken is held
// alone, and a wait that lost took nothing.
asio::awaitable<std::string> mutex_case(asio::any_io_executor executor, std::uint32_t seed) {
  auto mutex = std::make_shared<AsyncMutex>(executor);
  auto inside = std::make_shared<std::atomic<int>>(0);
  auto locker = [](std::shared_ptr<AsyncMutex> mutex, std::shared_ptr<std::atomic<int>> inside,
                   std::uint32_t seed) -> asio::awaitable<std::string> {
    std::minstd_rand random(seed);
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (int held = 0; held < kRounds;) {
      auto [order, lock, timer_error] = co_await race_timer(mutex->async_lock(asio::deferred), timer, random);
      if (!lock) {
        if (lock.error() != asio::error::operation_aborted) co_return "lock failed: " + lock.error().message();
        continue;
      }
      if (inside->fetch_add(1) != 0) co_return "two holders at once";
      co_await pause_briefly(random);
      inside->fetch_sub(1);
      ++held;
    }
    co_return "";
  };
  auto [first, second] = co_await together(asio::make_strand(executor), locker(mutex, inside, seed),
                                           asio::make_strand(executor), locker(mutex, inside, seed + 1));
  co_return first + second;
}

TEST(WaitQueueTest, WaitsRacingTimersInRawParallelGroupsOnAMultiThreadedPool) {
  const std::pair<const char*, Case> cases[] = {
      {"channel receive", receive_case}, {"channel send", send_case}, {"one-shot receive", one_shot_case},
      {"watch cell change", watch_case}, {"mutex lock", mutex_case},
  };
  for (const auto& [name, run_case] : cases) {
    SCOPED_TRACE(name);
    WorkerPool pool(testing::kRaceWorkers);
    const auto problems = testing::run_all(pool.executor(), testing::kRacingPairs, [&, run_case = run_case](int pair) {
      return run_case(pool.executor(), static_cast<std::uint32_t>(1000 * pair));
    });
    for (const auto& problem : problems) EXPECT_EQ(problem, "");
  }
}

}  // namespace
}  // namespace platform::runtime
