/*
 * Lets calls wait, without blocking a thread, until handlers are installed or the slot is closed.
 * Each waiting call parks on its own timer, listed in waiters_ under the mutex; install() and
 * close() change the state, take the list and cancel the timers.
 */
#include "serving/handler_slot.hpp"

#include <algorithm>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

namespace platform::backend::detail {

asio::awaitable<std::shared_ptr<RawHandlers>> HandlerSlot::wait() {
  auto executor = co_await asio::this_coro::executor;
  std::shared_ptr<asio::steady_timer> timer;
  {
    std::lock_guard lock(mutex_);
    if (handlers_ || closed_) co_return handlers_;
    // This timer does not expire in practice; cancelling it is the wake-up. Registering under the
    // same lock as the test above means no install() can slip in between.
    timer = std::make_shared<asio::steady_timer>(executor, asio::steady_timer::time_point::max());
    waiters_.push_back(Waiter{executor, timer});
  }
  // Woken by install()/close() cancelling the timer, or by the call's own cancellation.
  co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
  {
    std::lock_guard lock(mutex_);
    // Finds nothing after install() or close(), which emptied the list; it matters when the call
    // itself was cancelled.
    std::erase_if(waiters_, [&](const Waiter& waiter) { return waiter.timer == timer; });
    if (handlers_ || closed_) co_return handlers_;
  }
  throw boost::system::system_error(asio::error::operation_aborted);
}

void HandlerSlot::install(std::shared_ptr<RawHandlers> handlers) {
  std::vector<Waiter> waiters;
  {
    std::lock_guard lock(mutex_);
    handlers_ = std::move(handlers);
    // Swapped out under the lock, so that posting happens without holding it.
    waiters.swap(waiters_);
  }
  wake(std::move(waiters));
}

void HandlerSlot::close() {
  std::vector<Waiter> waiters;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    waiters.swap(waiters_);
  }
  wake(std::move(waiters));
}

void HandlerSlot::wake(std::vector<Waiter> waiters) {
  // A timer belongs to its call's strand: cancel it there, never from this thread.
  for (Waiter& waiter : waiters) {
    asio::post(waiter.executor, [timer = std::move(waiter.timer)] { timer->cancel(); });
  }
}

}  // namespace platform::backend::detail
