#pragma once

// What a plugin checks and sets before it does anything else: that the host started it,
// that a Ctrl-C on the host's terminal does not end it (the host stops its plugins
// itself), and that a pipe nobody reads any more does not end it either.

#include <optional>
#include <string>
#include <string_view>

namespace platform::backend {

// The host puts this variable with this value into every plugin's environment. (The key's
// view ends at a terminating zero, so it can be handed to getenv.)
inline constexpr std::string_view kHostCookieKey = "grafana_plugin_type";
inline constexpr std::string_view kHostCookieValue = "datasource";

// Whether `cookie` (the variable's value, absent when it is not set) is the host's.
bool is_host_cookie(std::optional<std::string_view> cookie) noexcept;
// The same for this process's environment.
bool started_by_host() noexcept;

// What a person who started `program` by hand reads on standard error, ending in a newline.
std::string not_started_by_host_text(std::string_view program);

// SIGINT is ignored from now on.
void ignore_terminal_interrupts() noexcept;

// SIGPIPE is ignored from now on, so that a write to a pipe or socket whose reader is gone
// fails with EPIPE instead of killing the process. The host reads the plugin's standard
// error; once it has died, the log lines written on the way out (the cut calls' last
// phases) would otherwise end the process before its exit flush. The host's own plugin
// client starts plugins with SIGPIPE at its default action, so the plugin sets it itself.
void ignore_broken_pipes() noexcept;

}  // namespace platform::backend
