#pragma once

// Races between cancellation and completion on a multi-threaded pool: many coroutines
// spawned straight on the pool's executor (no strand), each pausing for random short
// spans so that completions, time-outs and cancellations keep meeting on different
// workers. A fault shows as a crash, a ThreadSanitizer report or a lost or repeated value.

#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <random>
#include <stdexcept>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "runtime/bounded_channel.hpp"
#include "runtime/latch.hpp"

namespace platform::runtime::testing {

namespace asio = boost::asio;

inline constexpr std::size_t kRaceWorkers = 8;
inline constexpr int kRacingPairs = 32;
// The longest span a racing coroutine pauses for, and the longest time limit it races.
inline constexpr std::chrono::microseconds kRaceSpan{60};

// A random span of 0 to kRaceSpan.
inline std::chrono::microseconds race_span(std::minstd_rand& random) {
  return std::chrono::microseconds(std::uniform_int_distribution<int>(0, static_cast<int>(kRaceSpan.count()))(random));
}

// Suspends the calling coroutine for a random span of 0 to kRaceSpan.
inline asio::awaitable<void> pause_briefly(std::minstd_rand& random) {
  asio::steady_timer timer(co_await asio::this_coro::executor, race_span(random));
  co_await timer.async_wait(asio::use_awaitable);
}

// Spawns `make(i)` for i in [0, count) on `executor` and waits for every one of them;
// throws when one has not ended after `guard` (a hang, not a slow run).
// Feeds `values` values with random pauses, then leaves, which closes the channel. The
// first value waits for `timer_won`, which the racing receiver opens whenever its timer or
// time limit wins: with nothing sent yet, its first race can only be won by time. So every
// pair's race is won by both sides however fast or slow the machine runs (a loaded or
// sanitized run may otherwise find a value waiting at every receive).
inline asio::awaitable<void> feed_once_time_has_won(std::shared_ptr<Latch> timer_won, ChannelSender<int> tx, int values,
                                                    std::uint32_t seed) {
  (void)co_await timer_won->wait();
  std::minstd_rand random(seed);
  for (int i = 0; i < values; ++i) {
    co_await pause_briefly(random);
    if (co_await tx.send(i)) co_return;
  }
}

template <typename Make>
auto run_all(asio::any_io_executor executor, int count, Make make,
             std::chrono::seconds guard = std::chrono::seconds(60)) {
  using Awaitable = decltype(make(0));
  using Result = typename Awaitable::value_type;
  std::vector<std::future<Result>> running;
  running.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) running.push_back(asio::co_spawn(executor, make(i), asio::use_future));
  std::vector<Result> results;
  const auto give_up = std::chrono::steady_clock::now() + guard;
  for (auto& one : running) {
    if (one.wait_until(give_up) != std::future_status::ready) throw std::runtime_error("a racing coroutine hung");
    results.push_back(one.get());
  }
  return results;
}

// Runs kRacingPairs pairs on `executor`, each a feed of `values` values into a channel of
// capacity 1 against `receive(rx, seed, timer_won)`, which races time against each receive
// and opens `timer_won` whenever time wins; gives each pair's tally.
template <typename Receive>
auto run_racing_pairs(asio::any_io_executor executor, int values, Receive receive) {
  return run_all(executor, kRacingPairs, [&](int pair) {
    auto [tx, rx] = make_bounded_channel<int>(executor, 1);
    auto timer_won = std::make_shared<Latch>(executor);
    asio::co_spawn(executor, feed_once_time_has_won(timer_won, std::move(tx), values, 2 * pair), asio::detached);
    return receive(std::move(rx), 2 * pair + 1, timer_won);
  });
}

}  // namespace platform::runtime::testing
