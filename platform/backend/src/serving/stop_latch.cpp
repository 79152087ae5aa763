#include "serving/stop_latch.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace platform::backend::detail {

void StopLatch::set() noexcept {
  if (set_.exchange(true, std::memory_order_acq_rel)) return;
  // Capacity 1 and one sender: this never waits, and a waiter that comes later still finds
  // the message.
  (void)channel_.try_send(boost::system::error_code{});
}

asio::awaitable<void> StopLatch::wait() {
  if (is_set()) co_return;
  (void)co_await channel_.async_receive(asio::as_tuple(asio::use_awaitable));
}

}  // namespace platform::backend::detail
