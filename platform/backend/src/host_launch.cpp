/*
 * Decides from an environment cookie whether the host started this process, supplies the text to
 * show when it did not, and sets single signals to be ignored.
 */
#include "backend/host_launch.hpp"

#include <cstdlib>

#include <signal.h>

namespace platform::backend {

bool is_host_cookie(std::optional<std::string_view> cookie) noexcept {
  return cookie.has_value() && *cookie == kHostCookieValue;
}

bool started_by_host() noexcept {
  const char* value = std::getenv(kHostCookieKey.data());
  // An unset variable becomes nullopt first, because building a string_view from a null pointer is
  // undefined.
  return is_host_cookie(value ? std::optional<std::string_view>(value) : std::nullopt);
}

std::string not_started_by_host_text(std::string_view program) {
  std::string text(program);
  text +=
      " is a data-source plugin of the Grafana server, which starts it, talks to it and stops it. "
      "It does nothing useful when started by hand: install it in Grafana's plugin folder and let "
      "Grafana run it.\n";
  return text;
}

namespace {

void ignore_signal(int signal_number) noexcept {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  (void)::sigaction(signal_number, &ignore, nullptr);
}

}  // namespace

void ignore_terminal_interrupts() noexcept { ignore_signal(SIGINT); }

// With SIGPIPE ignored, writing to a closed pipe fails with EPIPE instead of ending the process.
void ignore_broken_pipes() noexcept { ignore_signal(SIGPIPE); }

}  // namespace platform::backend
