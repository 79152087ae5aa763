#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <sys/types.h>

namespace platform::backend::detail {

namespace asio = boost::asio;

// Calls `on_exit` once when the process should end although the host never said so:
// SIGTERM arrived (a service manager stops the process), or the parent process seen at
// start-up is gone (the host died and this process was re-parented; a parent thread's exit,
// which PR_SET_PDEATHSIG would report, does not count). The parent is looked at once every
// `parent_check_interval`. Destroying the watch stops it, except that a callback already on
// its way may still run once soon after: `on_exit` must hold what it touches itself.
//
// From the first watch on, SIGTERM stays caught for the rest of the process: once the watch
// has fired, or is gone, a further SIGTERM is dropped. The stop that the first one began,
// and whatever the process does after serving (its telemetry release), run to their end.
class HostExitWatch {
 public:
  HostExitWatch(asio::any_io_executor executor, pid_t parent, std::chrono::milliseconds parent_check_interval,
                std::function<void()> on_exit);
  ~HostExitWatch();

  HostExitWatch(const HostExitWatch&) = delete;
  HostExitWatch& operator=(const HostExitWatch&) = delete;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace platform::backend::detail
