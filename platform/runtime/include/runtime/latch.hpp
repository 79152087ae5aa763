#pragma once

#include <mutex>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>

#include "runtime/bounded_channel.hpp"

namespace platform::runtime {

// A gate that opens once and stays open: every wait, started before or after the opening,
// completes once it has opened. Any number of coroutines may wait at a time. Each wait is
// a channel of its own whose sender the latch keeps until it opens, so completion and
// cancellation follow the channels' rules (see make_bounded_channel): the wait resumes on
// the awaiting coroutine's executor and may be cancelled from any thread.
class Latch {
 public:
  explicit Latch(asio::any_io_executor executor) : executor_(std::move(executor)) {}

  Latch(const Latch&) = delete;
  Latch& operator=(const Latch&) = delete;

  // Opens the latch; later calls do nothing. Never waits.
  void open() {
    std::vector<ChannelSender<std::monostate>> waiting;
    {
      std::lock_guard lock(mutex_);
      opened_ = true;
      waiting.swap(waiting_);
    }
    // Dropped outside the mutex: the last sender's going ends its channel, which hands the
    // waiter its completion.
    waiting.clear();
  }

  // Completes with success once the latch is open (at once when it is already), or with
  // operation_aborted when cancelled, which stops only this wait.
  asio::awaitable<boost::system::error_code> wait() {
    auto [sender, receiver] = make_bounded_channel<std::monostate>(executor_, 0);
    {
      std::lock_guard lock(mutex_);
      if (opened_) co_return boost::system::error_code{};
      // The channels of waits that were cancelled have lost their receiver.
      std::erase_if(waiting_, [](const ChannelSender<std::monostate>& waiter) { return waiter.is_closed(); });
      waiting_.push_back(std::move(sender));
    }
    // Nothing is ever sent: the channel's end is the opening.
    Received<std::monostate> outcome = co_await receiver.receive();
    if (outcome || outcome.error() == detail::kClosed) co_return boost::system::error_code{};
    co_return outcome.error();
  }

  bool is_open() const {
    std::lock_guard lock(mutex_);
    return opened_;
  }

 private:
  const asio::any_io_executor executor_;
  mutable std::mutex mutex_;
  bool opened_ = false;                                 // guarded by mutex_
  std::vector<ChannelSender<std::monostate>> waiting_;  // guarded by mutex_
};

}  // namespace platform::runtime
