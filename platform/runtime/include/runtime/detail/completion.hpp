#pragma once

#include <utility>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/experimental/channel_error.hpp>
#include <boost/system/error_code.hpp>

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

// Completes `handler` with `result` through its executor, never inside the initiating call.
template <typename Handler, typename Result>
void post_result(Handler handler, Result result) {
  auto executor = asio::get_associated_executor(handler);
  asio::post(executor, [handler = std::move(handler), result = std::move(result)]() mutable {
    std::move(handler)(std::move(result));
  });
}

// Asio's channels report a cancelled wait as channel_cancelled; the rest of this code base
// speaks of cancellation as operation_aborted only.
inline boost::system::error_code normalise_cancellation(boost::system::error_code ec) {
  if (ec == asio::experimental::error::channel_cancelled) return asio::error::operation_aborted;
  return ec;
}

}  // namespace platform::runtime::detail
