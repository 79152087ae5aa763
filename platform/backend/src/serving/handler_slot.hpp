#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include "backend/detail/raw_handlers.hpp"

namespace platform::backend::detail {

// Where the server's services find the plugin's handlers. The server starts before the
// plugin hands its services over, so a call that arrives first waits here until they are
// installed (or the server closes).
class HandlerSlot {
 public:
  // Completes with the installed handlers, or null once the slot is closed. Cancelling it
  // (the host cancelled the call) stops the wait with operation_aborted.
  asio::awaitable<std::shared_ptr<RawHandlers>> wait();

  // Installs the handlers and wakes every waiting call. Any thread.
  void install(std::shared_ptr<RawHandlers> handlers);
  // Wakes every waiting call with null; later waits complete with null too. Any thread.
  void close();

 private:
  struct Waiter {
    asio::any_io_executor executor;
    std::shared_ptr<asio::steady_timer> timer;
  };
  void wake(std::vector<Waiter> waiters);

  std::mutex mutex_;
  std::shared_ptr<RawHandlers> handlers_;
  bool closed_ = false;
  std::vector<Waiter> waiters_;
};

}  // namespace platform::backend::detail
