#include "serving/host_exit_watch.hpp"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <signal.h>
#include <unistd.h>

namespace platform::backend::detail {

namespace {

// Asio gives a signal its default action back when the last signal_set registered for it
// goes away, which for SIGTERM would kill a process that is still winding down. This set
// never goes: its context is never run nor destroyed, and exists only to keep SIGTERM
// registered, so that a SIGTERM that no watch waits for ends nothing. (Asio may still hand
// such a signal to a watch made later in the same process; only tests make more than one.)
void keep_sigterm_caught() {
  static asio::signal_set* const kept = [] {
    auto* context = new asio::io_context;
    return new asio::signal_set(*context, SIGTERM);
  }();
  (void)kept;
}

}  // namespace

// Everything runs on one strand; the handlers keep the state alive until they have seen
// the cancellation that the watch's destructor posts.
struct HostExitWatch::State : std::enable_shared_from_this<State> {
  State(asio::any_io_executor executor, pid_t parent_at_start, std::chrono::milliseconds interval,
        std::function<void()> callback)
      : strand(asio::make_strand(std::move(executor))),
        signals(strand, SIGTERM),
        timer(strand),
        parent(parent_at_start),
        check_interval(interval),
        on_exit(std::move(callback)) {}

  void start() {
    signals.async_wait([self = shared_from_this()](const boost::system::error_code& error, int) {
      if (!error) self->fire();
    });
    schedule_parent_check();
  }

  void schedule_parent_check() {
    timer.expires_after(check_interval);
    timer.async_wait([self = shared_from_this()](const boost::system::error_code& error) {
      if (error || self->stopped) return;
      if (::getppid() != self->parent) {
        self->fire();
        return;
      }
      self->schedule_parent_check();
    });
  }

  void fire() {
    if (stopped) return;
    stop();
    on_exit();
  }

  void stop() {
    stopped = true;
    boost::system::error_code ignored;
    signals.cancel(ignored);
    timer.cancel();
  }

  asio::strand<asio::any_io_executor> strand;
  asio::signal_set signals;
  asio::steady_timer timer;
  const pid_t parent;
  const std::chrono::milliseconds check_interval;
  std::function<void()> on_exit;
  bool stopped = false;
};

HostExitWatch::HostExitWatch(asio::any_io_executor executor, pid_t parent,
                             std::chrono::milliseconds parent_check_interval, std::function<void()> on_exit)
    : state_(std::make_shared<State>(std::move(executor), parent, parent_check_interval, std::move(on_exit))) {
  // The signal handler is in place before the constructor returns: a SIGTERM from now on
  // ends serving instead of killing the process, and never kills it again.
  keep_sigterm_caught();
  state_->start();
}

HostExitWatch::~HostExitWatch() {
  asio::dispatch(state_->strand, [state = state_] { state->stop(); });
}

}  // namespace platform::backend::detail
