#pragma once

#include <optional>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace platform::runtime::detail {

namespace asio = boost::asio;

// Whether `executor` runs the handlers given to it one at a time, in the order given: a
// strand (the plugin runs every call on one). Other serial executors are not recognised,
// which costs a strand of their own below but is just as correct.
inline bool is_serial(const asio::any_io_executor& executor) {
  return executor.target<asio::strand<asio::any_io_executor>>() != nullptr ||
         executor.target<asio::strand<asio::io_context::executor_type>>() != nullptr;
}

// Runs `body` on a serial executor and completes with its result: on the awaiting
// coroutine's own executor when that is serial, otherwise on a new strand of it.
//
// The combinators that race two operations (select_either, with_time_limit) run their
// parallel group this way and complete both operations on the body's executor, because
// their cancellation slots are not thread-safe:
//   - an operation's completion and the cancellation that the other operation's completion
//     emits into it must not run at the same time;
//   - the group registers itself in the awaiting coroutine's slot after starting both
//     operations, and both may have completed and resumed the coroutine by then.
// On the worker pool itself neither holds: its handlers run on any worker, several at once.
// Cancelling the awaiting coroutine cancels the body; the cancellation is delivered on the
// body's executor.
template <typename T>
asio::awaitable<T> serially(asio::awaitable<T> body) {
  const auto executor = co_await asio::this_coro::executor;
  if (is_serial(executor)) co_return co_await std::move(body);
  // Through an optional: co_spawn's completion needs a default-constructible value.
  auto carry = [](asio::awaitable<T> inner) -> asio::awaitable<std::optional<T>> {
    co_return std::optional<T>(co_await std::move(inner));
  };
  auto result = co_await asio::co_spawn(asio::make_strand(executor), carry(std::move(body)), asio::use_awaitable);
  co_return std::move(*result);
}

// A deferred operation with an associated executor. A parallel group gives such an
// operation a handler associated with that executor (so the operation completes there) and
// emits its cancellation through that executor too, instead of on whichever thread the
// group's other operation completed. (asio::bind_executor would do the same, but calls the
// operation as an lvalue, which copies its arguments: a move-only value could not be sent.)
template <typename Operation>
class OnExecutor {
 public:
  using executor_type = asio::any_io_executor;

  OnExecutor(executor_type executor, Operation operation)
      : executor_(std::move(executor)), operation_(std::move(operation)) {}

  executor_type get_executor() const noexcept { return executor_; }

  template <typename CompletionToken>
  auto operator()(CompletionToken&& token) && {
    return std::move(operation_)(std::forward<CompletionToken>(token));
  }

 private:
  executor_type executor_;
  Operation operation_;
};

template <typename Operation>
OnExecutor<Operation> on_executor(asio::any_io_executor executor, Operation operation) {
  return OnExecutor<Operation>(std::move(executor), std::move(operation));
}

}  // namespace platform::runtime::detail
