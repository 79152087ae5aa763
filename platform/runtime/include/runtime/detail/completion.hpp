#pragma once

#include <utility>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>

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
      asio::bind_cancellation_slot(
          std::move(slot), [handler = std::move(handler), adapt = std::move(adapt)](
                               auto&&... args) mutable {
            adapt(handler, std::forward<decltype(args)>(args)...);
          }));
}

// Completes `handler` with `result` on the handler's executor (`fallback` when it has
// none), never inside the calling function.
template <typename Handler, typename Fallback, typename Result>
void post_completion(Handler handler, const Fallback& fallback, Result result) {
  auto executor = asio::get_associated_executor(handler, fallback);
  asio::post(std::move(executor), [handler = std::move(handler), result = std::move(result)]() mutable {
    std::move(handler)(std::move(result));
  });
}

}  // namespace platform::runtime::detail
