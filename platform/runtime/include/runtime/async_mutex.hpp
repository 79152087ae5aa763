#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <variant>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

#include "runtime/detail/completion.hpp"
#include "runtime/detail/wait_queue.hpp"

namespace platform::runtime {

namespace asio = boost::asio;

namespace detail {
// A queue with room for one token, used as a semaphore: the one buffered token is the
// lock. Locking sends the token (waiting while another holder's token is in), unlocking
// takes it out, which lets the longest waiter's token in: the lock passes to that waiter.
using MutexChannel = WaitQueue<std::monostate>;
}  // namespace detail

// Ownership of an AsyncMutex. Move-only; releases on destruction or unlock(). May be held
// across co_awaits and released on any thread.
class AsyncMutexLock {
 public:
  AsyncMutexLock() = default;
  AsyncMutexLock(AsyncMutexLock&& other) noexcept : channel_(std::move(other.channel_)) {}
  AsyncMutexLock& operator=(AsyncMutexLock&& other) noexcept {
    if (this != &other) {
      unlock();
      channel_ = std::move(other.channel_);
    }
    return *this;
  }
  ~AsyncMutexLock() { unlock(); }

  bool owns_lock() const noexcept { return channel_ != nullptr; }
  explicit operator bool() const noexcept { return owns_lock(); }

  void unlock() noexcept;

 private:
  friend class AsyncMutex;
  explicit AsyncMutexLock(std::shared_ptr<detail::MutexChannel> channel) : channel_(std::move(channel)) {}

  std::shared_ptr<detail::MutexChannel> channel_;
};

// A mutex for coroutines: waiting for it suspends instead of blocking a thread. Waiters
// are served first come, first served. Thread-safe. A lock may outlive the mutex object.
class AsyncMutex {
 public:
  explicit AsyncMutex(asio::any_io_executor executor);

  // Takes the mutex when it is free; never waits.
  std::optional<AsyncMutexLock> try_lock();

  // Waits for the mutex. Completes with the lock, or with operation_aborted when cancelled
  // (the mutex is then not taken). Signature:
  // void(std::expected<AsyncMutexLock, boost::system::error_code>).
  // Executors and cancellation as for a channel's send (see make_bounded_channel): the
  // completion runs on the handler's executor, or on the mutex's for a handler without
  // one, and the wait may be cancelled from any thread; race it with select_either.
  template <typename CompletionToken>
  auto async_lock(CompletionToken&& token) {
    using Result = std::expected<AsyncMutexLock, boost::system::error_code>;
    return asio::async_initiate<CompletionToken, void(Result)>(
        [](auto handler, std::shared_ptr<detail::MutexChannel> channel) {
          auto fallback = channel->executor();
          auto& target = *channel;
          target.async_send(std::monostate{}, detail::forward_associations(
                                                  std::move(handler), fallback,
                                                  [channel](auto& handler, boost::system::error_code ec) mutable {
                                                    if (ec) {
                                                      std::move(handler)(Result(std::unexpect, ec));
                                                    } else {
                                                      std::move(handler)(Result(AsyncMutexLock(std::move(channel))));
                                                    }
                                                  }));
        },
        token, channel_);
  }

  // Coroutine form of async_lock.
  asio::awaitable<std::expected<AsyncMutexLock, boost::system::error_code>> lock() {
    return async_lock(asio::use_awaitable);
  }

 private:
  std::shared_ptr<detail::MutexChannel> channel_;
};

}  // namespace platform::runtime
