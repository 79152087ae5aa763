#pragma once

// Starts a plugin binary the way the Grafana host does: no arguments, the host's
// environment plus the plugin variables, stdin inherited, stdout and stderr on pipes. The
// first line on stdout must be the handshake line; everything after it, and all of stderr,
// is kept for the test to inspect. The process is killed when the object goes away.

#include <chrono>
#include <condition_variable>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <sys/types.h>

namespace testing::host {

// The variables the host adds to the plugin's environment.
std::map<std::string, std::string> host_plugin_environment();

struct PluginProcessOptions {
  std::string binary;
  // Added to (or replacing) the host's variables; a test's own knobs go here.
  std::map<std::string, std::string> extra_environment;
  // Left out of the environment, whoever set them (the host's variables included).
  std::vector<std::string> removed_environment;
  // When not empty, the program and leading arguments that start the binary instead of
  // it starting directly (the binary's path follows them): a parent between the test and
  // the plugin. pid() is then the first program's.
  std::vector<std::string> launcher;
  // How long to wait for the handshake line (the host waits a minute).
  std::chrono::milliseconds handshake_timeout{10'000};
};

// The handshake as the host parses it.
struct Handshake {
  std::string line;     // the raw first line, newline included
  std::string network;  // "tcp" or "unix"
  std::string address;  // "127.0.0.1:40123"
};

// How a process that ran to its end ended, and what it wrote.
struct ProcessOutcome {
  int wait_status = 0;
  std::string stdout_text;
  std::string stderr_text;
};

// Runs the binary with the environment of `options` (its handshake timeout bounds the whole
// run) and waits for its end. Error: it could not be started or did not end in time (it is
// then killed).
std::expected<ProcessOutcome, std::string> run_to_exit(const PluginProcessOptions& options);

// Waits until the process `pid` (any process, not only a child) has ended, at most
// `timeout`. True when it did; false when it still runs (or cannot be watched).
bool wait_for_process_end(pid_t pid, std::chrono::milliseconds timeout);

// Parses the handshake line as the host does (trimmed, split on "|": core version 1,
// protocol version 2, network tcp or unix, protocol grpc). Error: what the host would say.
std::expected<Handshake, std::string> parse_handshake(std::string_view line);

class PluginProcess {
 public:
  // Starts the binary and reads its handshake line. Error: the start failed, the process
  // exited first, the line did not come in time, or the first bytes on stdout were not a
  // valid handshake line (the text says which, with what the plugin wrote).
  static std::expected<std::unique_ptr<PluginProcess>, std::string> start(const PluginProcessOptions& options);

  ~PluginProcess();  // SIGKILL, then reaps the process
  PluginProcess(const PluginProcess&) = delete;
  PluginProcess& operator=(const PluginProcess&) = delete;

  pid_t pid() const noexcept { return pid_; }
  const Handshake& handshake() const noexcept { return handshake_; }

  // What the plugin wrote so far on stderr, and on stdout after the handshake line.
  std::string captured_stderr() const;
  std::string stdout_after_handshake() const;
  // Waits until stderr, or stdout after the handshake line, holds `text`; false when
  // `timeout` passed first.
  bool wait_for_stderr(std::string_view text, std::chrono::milliseconds timeout) const;
  bool wait_for_stdout(std::string_view text, std::chrono::milliseconds timeout) const;

  // Kills the process (SIGKILL) and reaps it; returns its wait status. Idempotent.
  int kill();
  // Sends `signal` to the process (nothing once it has been reaped).
  void send_signal(int signal);
  // Waits for the process to end by itself and reaps it: its wait status, or nothing when
  // `timeout` passed first (the process still runs). Once it has ended, gives the same
  // status again.
  std::optional<int> wait_for_exit(std::chrono::milliseconds timeout);
  // Whether the process still runs (it has not been reaped and has not ended).
  bool running();

 private:
  PluginProcess() = default;
  void drain(int fd, std::string& into);
  bool wait_for_text(const std::string& captured, std::string_view text, std::chrono::milliseconds timeout) const;

  pid_t pid_ = -1;
  std::optional<int> wait_status_;
  Handshake handshake_;
  int stdout_fd_ = -1;
  int stderr_fd_ = -1;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::string stdout_rest_;
  std::string stderr_;
  std::thread stdout_reader_;
  std::thread stderr_reader_;
};

}  // namespace testing::host
