#include "runtime/async_mutex.hpp"

namespace platform::runtime {

void AsyncMutexLock::unlock() noexcept {
  if (!channel_) return;
  // Taking the token out completes the oldest waiting send, which re-fills the slot: the
  // lock passes straight to that waiter.
  channel_->try_receive();
  channel_.reset();
}

AsyncMutex::AsyncMutex(asio::any_io_executor executor)
    : channel_(std::make_shared<detail::MutexChannel>(std::move(executor), 1)) {}

std::optional<AsyncMutexLock> AsyncMutex::try_lock() {
  std::monostate token;
  if (channel_->offer(token) != TrySendResult::sent) return std::nullopt;
  return AsyncMutexLock(channel_);
}

}  // namespace platform::runtime
