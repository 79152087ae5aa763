#pragma once

#include <atomic>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/system/error_code.hpp>

namespace platform::backend::detail {

namespace asio = boost::asio;

// Set once when serving is to end (the host's Shutdown call, SIGTERM, the host's exit);
// the serving coroutine waits for it. Setting it is safe from any thread, repeatedly.
class StopLatch {
 public:
  explicit StopLatch(asio::any_io_executor executor) : channel_(std::move(executor), 1) {}

  void set() noexcept;
  bool is_set() const noexcept { return set_.load(std::memory_order_acquire); }

  // Completes once the latch is set, or when the waiting coroutine is cancelled.
  asio::awaitable<void> wait();

 private:
  std::atomic<bool> set_{false};
  asio::experimental::concurrent_channel<void(boost::system::error_code)> channel_;
};

}  // namespace platform::backend::detail
