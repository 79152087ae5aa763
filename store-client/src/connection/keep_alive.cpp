#include <random>
#include <vector>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "runtime/own_strand.hpp"
#include "runtime/select.hpp"
#include "store_client/connection.hpp"

namespace store_client {
namespace {

// A tick later than this counts as missed: the next one is then due a whole period after
// it, rather than catching up with a burst.
constexpr std::chrono::milliseconds kMissedTickTolerance{5};

asio::awaitable<void> keep_alive_loop(StreamSender stream, std::shared_ptr<OpenTransactions> open_transactions,
                                      std::chrono::milliseconds period, KeepAliveTickObserver observer) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  std::minstd_rand random(std::random_device{}());
  auto due = std::chrono::steady_clock::now();  // the first tick at once

  // Returns false when the task must end.
  auto on_tick = [&]() -> asio::awaitable<bool> {
    const auto now = std::chrono::steady_clock::now();
    due = now > due + kMissedTickTolerance ? now + period : due + period;
    std::vector<std::uint64_t> ids =
        open_transactions->read([](const auto& open) { return std::vector<std::uint64_t>(open.begin(), open.end()); });
    if (ids.empty()) {
      if (observer) observer(0);
      co_return true;
    }
    sorvik::v1::ClientConnectionMessage message;
    auto* alive = message.mutable_keep_transactions_alive();
    alive->mutable_transaction_ids()->Assign(ids.begin(), ids.end());
    const bool written = !co_await stream.send(std::move(message));
    if (written && observer) observer(ids.size());
    co_return written;
  };

  // Both waits complete on this strand, so the select never clears and emits cancellation
  // slots on two threads at once.
  const auto strand = co_await asio::this_coro::executor;
  auto on_strand = [&strand] { return asio::bind_executor(strand, asio::deferred); };
  for (;;) {
    timer.expires_at(due);
    auto ready = co_await platform::runtime::select_either(timer.async_wait(on_strand()),
                                                           open_transactions->async_wait_changed(on_strand()));
    if (!ready.first && !ready.second) co_return;  // the task itself was cancelled
    // A change only matters when it says the driver (the set's writer) is gone.
    const bool driver_gone = ready.second && *ready.second;
    const bool tick_first = ready.first && (!ready.second || std::bernoulli_distribution(0.5)(random));
    if (!tick_first && driver_gone) co_return;
    if (ready.first && !co_await on_tick()) co_return;
    if (driver_gone) co_return;
  }
}

}  // namespace

asio::awaitable<void> keep_transactions_alive(StreamSender stream, std::shared_ptr<OpenTransactions> open_transactions,
                                              std::chrono::milliseconds period, KeepAliveTickObserver on_tick) {
  try {
    // The select's completions touch cancellation slots, which are not thread-safe: run the
    // loop on a strand of its own whatever executor the task was started on (a strand on
    // the scheduler itself, so that it never waits for the starter's strand).
    auto strand = platform::runtime::own_strand(co_await asio::this_coro::executor);
    co_await asio::co_spawn(
        strand, keep_alive_loop(std::move(stream), std::move(open_transactions), period, std::move(on_tick)),
        asio::use_awaitable);
  } catch (...) {
    // Only a cancellation of the task itself (or a failure to allocate) lands here.
  }
}

}  // namespace store_client
