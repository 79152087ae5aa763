#pragma once

#include <chrono>
#include <exception>
#include <expected>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "runtime/detail/serial_executor.hpp"

namespace platform::runtime {

namespace asio = boost::asio;

// The value of a run that its time limit ended.
struct TimedOut {
  friend bool operator==(TimedOut, TimedOut) = default;
};

template <typename T>
using TimeLimited = std::expected<T, TimedOut>;

namespace detail {

// Carries the work's result out of co_spawn, whose completion needs a default-constructible
// value.
template <typename T>
asio::awaitable<std::optional<T>> as_optional(asio::awaitable<T> work) {
  co_return co_await std::move(work);
}

inline asio::awaitable<std::optional<std::monostate>> as_optional(asio::awaitable<void> work) {
  co_await std::move(work);
  co_return std::monostate{};
}

// The work's result as the limited run's value.
template <typename T>
TimeLimited<T> finished(std::optional<std::conditional_t<std::is_void_v<T>, std::monostate, T>> outcome) {
  if constexpr (std::is_void_v<T>) {
    return TimeLimited<T>();
  } else {
    return TimeLimited<T>(std::move(*outcome));
  }
}

// with_time_limit's body, on a serial executor.
template <typename T>
asio::awaitable<TimeLimited<T>> limit_serially(asio::steady_timer::duration limit, asio::awaitable<T> work) {
  const auto serial = co_await asio::this_coro::executor;
  asio::steady_timer timer(serial, limit);
  // wait_for_one, not `||`: the latter waits for the first *successful* branch, so work that
  // failed would only be reported once the limit had passed.
  // The group is a named local: g++ 12 may destroy temporaries of a full-expression that
  // suspends twice, and the group owns both operations.
  auto group = asio::experimental::make_parallel_group(
      on_executor(serial, asio::co_spawn(serial, as_optional(std::move(work)), asio::deferred)),
      on_executor(serial, timer.async_wait(asio::deferred)));
  auto [order, failure, outcome, timer_error] =
      co_await std::move(group).async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  if (order[0] == 0) {
    if (failure) std::rethrow_exception(failure);
    co_return finished<T>(std::move(outcome));
  }
  if (timer_error) {  // the limited run itself was cancelled
    if (failure) std::rethrow_exception(failure);
    if (outcome.has_value()) co_return finished<T>(std::move(outcome));
    throw boost::system::system_error(asio::error::operation_aborted);
  }
  // The limit passed first. Whatever the abandoned work produced while being cancelled
  // (an error value, say) is not its answer.
  co_return TimeLimited<T>(std::unexpect, TimedOut{});
}

}  // namespace detail

// Runs `work` for at most `limit`.
// Completes with the work's result, or with TimedOut once the limit has passed; the work is
// then cancelled and this completes only after it has unwound (its RAII guards have run),
// so a time-out never leaves the work running behind the caller's back. Work that ignores
// cancellation therefore delays the time-out until it ends by itself.
// An exception thrown by the work is rethrown at once (it does not wait for the limit).
// Cancelling the limited run cancels the work and the timer, and the run completes with
// what the work ended with: its exception (operation_aborted when it gave none), or its
// result when it finished with one all the same.
//
// Executors: the work runs, and the time-out's cancellation reaches it, on one serial
// executor: the awaiting coroutine's when it runs on a strand, otherwise a strand of its
// own over it (see detail::serially), so a limited run is safe from a coroutine on
// any executor, the multi-threaded worker pool included. Work started from a coroutine
// outside a strand thus runs serialised; what it spawns elsewhere is its own business.
template <typename T, typename Rep, typename Period>
asio::awaitable<TimeLimited<T>> with_time_limit(std::chrono::duration<Rep, Period> limit, asio::awaitable<T> work) {
  return detail::serially(
      detail::limit_serially<T>(std::chrono::duration_cast<asio::steady_timer::duration>(limit), std::move(work)));
}

}  // namespace platform::runtime
