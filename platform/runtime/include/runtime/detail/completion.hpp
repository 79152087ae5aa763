#pragma once

#include <utility>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/execution/blocking.hpp>
#include <boost/asio/require.hpp>

namespace platform::runtime::detail {

namespace asio = boost::asio;

// Wraps `handler` so that an inner operation completes into `adapt(handler, args...)`
// while still seeing the handler's executor and cancellation slot: a wrapped completion
// must resume the caller where it asked to be resumed and stay cancellable through the
// caller's slot. The associations are read before the handler is moved.
template <typename Handler, typename DefaultExecutor, typename Adapt>
auto forward_associations(Handler handler, const DefaultExecutor& fallback, Adapt adapt) {
  auto slot = asio::get_associated_cancellation_slot(handler);
  auto executor = asio::get_associated_executor(handler, fallback);
  return asio::bind_executor(
      std::move(executor),
      asio::bind_cancellation_slot(std::move(slot),
                                   [handler = std::move(handler), adapt = std::move(adapt)](auto&&... args) mutable {
                                     adapt(handler, std::forward<decltype(args)>(args)...);
                                   }));
}

// Runs `function` on `executor`, never inside the calling function, but otherwise as the
// executor prefers: asio::post would also ask for a fork, which makes the pool wake another
// worker for a hand-over that the current one can run as soon as it returns (see
// WorkerPool::executor).
template <typename Executor, typename Function>
void execute_later(const Executor& executor, Function function) {
  asio::require(executor, asio::execution::blocking.never).execute(std::move(function));
}

// Completes `handler` with `result` on the handler's executor (`fallback` when it has
// none), never inside the calling function.
template <typename Handler, typename Fallback, typename Result>
void post_completion(Handler handler, const Fallback& fallback, Result result) {
  // Read before the handler moves into the function below.
  auto executor = asio::get_associated_executor(handler, fallback);
  execute_later(executor, [handler = std::move(handler), result = std::move(result)]() mutable {
    std::move(handler)(std::move(result));
  });
}

}  // namespace platform::runtime::detail
