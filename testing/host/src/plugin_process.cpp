/*
 * Spawns a plugin with its output on two pipes and follows it until it is reaped. run_to_exit
 * reads both pipes in one poll loop, whereas PluginProcess::start reads the handshake itself and
 * leaves the rest to two reader threads. Those threads append to strings guarded by mutex_ and
 * signal changed_, which the wait_for_ text methods sleep on. The wait status is stored once the
 * child is reaped, and from then on the pid is no longer used, since the system may give it to
 * another process.
 */
#include "host/plugin_process.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace testing::host {

namespace {

constexpr std::string_view kWhitespace = " \t\r\n";

// Text of whitespace alone gives an empty view. The result points into `text`, so it must not
// outlive it.
std::string_view trim(std::string_view text) {
  const auto first = text.find_first_not_of(kWhitespace);
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(kWhitespace);
  return text.substr(first, last - first + 1);
}

// Keeps empty parts, so the result has at least one element: "1|2|" gives "1", "2" and "", and
// empty text gives one empty part.
std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    const auto at = text.find(separator, start);
    parts.push_back(text.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) return parts;
    start = at + 1;
  }
}

std::string errno_text(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

// The environment: the host's own (ours), then the plugin variables and the test's extras.
std::vector<std::string> child_environment(const PluginProcessOptions& options) {
  // Later writes replace earlier ones, so the order below sets the precedence: our own
  // environment, the plugin variables, the extras, then the removals, which win over all three.
  std::map<std::string, std::string> variables;
  for (char** entry = environ; entry && *entry; ++entry) {
    std::string_view text(*entry);
    // Splits at the first "=", so "A=b=c" becomes the variable A with the value "b=c".
    const auto eq = text.find('=');
    if (eq == std::string_view::npos) continue;
    variables[std::string(text.substr(0, eq))] = std::string(text.substr(eq + 1));
  }
  for (const auto& [key, value] : host_plugin_environment()) variables[key] = value;
  for (const auto& [key, value] : options.extra_environment) variables[key] = value;
  for (const auto& key : options.removed_environment) variables.erase(key);
  std::vector<std::string> entries;
  for (const auto& [key, value] : variables) entries.push_back(key + "=" + value);
  return entries;
}

// A descriptor that becomes readable once the process has ended; -1 when the kernel
// cannot give one (errno says why: ESRCH when the process is already gone and reaped).
int open_process_fd(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

// Waits for the descriptor of open_process_fd, at most `timeout`; true when it is readable.
bool poll_process_fd(int fd, std::chrono::milliseconds timeout) {
  // The deadline is fixed once, so a wait interrupted by signals resumes with the time left
  // instead of starting afresh.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd ready{fd, POLLIN, 0};
    // Clamped at zero because poll takes a negative timeout as "wait without limit".
    const int polled = ::poll(&ready, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0)));
    if (polled > 0) return true;
    if (polled == 0) return false;
    if (errno != EINTR) return false;
  }
}

// Waits for the child to end and reaps it; its wait status.
int reap(pid_t pid) {
  // Blocks until the child has ended, so callers that must not hang kill it or see it end first.
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

struct Spawned {
  pid_t pid = -1;
  int stdout_fd = -1;
  int stderr_fd = -1;
};

// Starts the binary (behind the launcher, when one is given) with stdout and stderr on
// pipes whose read ends are returned.
std::expected<Spawned, std::string> spawn_plugin(const PluginProcessOptions& options) {
  int out_pipe[2];
  int err_pipe[2];
  // Close-on-exec keeps the pipe ends out of the programs we start. The copies that dup2 makes for
  // the child's stdout and stderr do not carry the flag and stay open.
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) return std::unexpected(errno_text("pipe"));
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
    ::close(out_pipe[0]);
    ::close(out_pipe[1]);
    return std::unexpected(errno_text("pipe"));
  }

  std::vector<std::string> environment = child_environment(options);
  // These pointers refer into the strings of `environment`, which must stay alive and unchanged
  // until the spawn; argv below depends on `arguments` in the same way. Both lists end with a null
  // pointer, as exec requires.
  std::vector<char*> envp;
  for (auto& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);
  std::vector<std::string> arguments = options.launcher;
  arguments.push_back(options.binary);
  std::vector<char*> argv;
  for (auto& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], STDERR_FILENO);
  pid_t pid = -1;
  // The first program is taken as a path, with no search through PATH. An error comes back as the
  // return value rather than in errno, hence strerror(spawned) below.
  const int spawned = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  // Our write ends are closed next, whether or not the spawn worked: while we held one open, its
  // read end would never reach end of file.
  posix_spawn_file_actions_destroy(&actions);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  if (spawned != 0) {
    ::close(out_pipe[0]);
    ::close(err_pipe[0]);
    return std::unexpected("cannot start " + arguments.front() + ": " + std::strerror(spawned));
  }
  return Spawned{pid, out_pipe[0], err_pipe[0]};
}

}  // namespace

bool wait_for_process_end(pid_t pid, std::chrono::milliseconds timeout) {
  const int fd = open_process_fd(pid);
  // ESRCH means that there is no such process, which counts as ended. Any other error means it
  // cannot be watched.
  if (fd < 0) return errno == ESRCH;
  const bool ended = poll_process_fd(fd, timeout);
  ::close(fd);
  return ended;
}

std::expected<ProcessOutcome, std::string> run_to_exit(const PluginProcessOptions& options) {
  auto spawned = spawn_plugin(options);
  if (!spawned) return std::unexpected(std::move(spawned.error()));
  ProcessOutcome outcome;
  const auto deadline = std::chrono::steady_clock::now() + options.handshake_timeout;
  // Both pipes are watched together, because a child blocked on a full stderr pipe would never
  // finish if we read stdout to its end first.
  pollfd fds[2] = {{spawned->stdout_fd, POLLIN, 0}, {spawned->stderr_fd, POLLIN, 0}};
  std::string* into[2] = {&outcome.stdout_text, &outcome.stderr_text};
  int open_fds = 2;
  bool timed_out = false;
  while (open_fds > 0) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timed_out = true;
      break;
    }
    const int polled = ::poll(fds, 2, static_cast<int>(left.count()));
    if (polled < 0 && errno != EINTR) break;
    for (int n = 0; n < 2; ++n) {
      // A hang-up sets revents as well, so the read below runs and returns 0 at end of file.
      if (fds[n].fd < 0 || fds[n].revents == 0) continue;
      char buffer[4096];
      const ssize_t got = ::read(fds[n].fd, buffer, sizeof buffer);
      if (got > 0) {
        into[n]->append(buffer, static_cast<std::size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        ::close(fds[n].fd);
        // poll ignores a negative descriptor, so the other stream can go on alone; the cleanup
        // loop skips it too.
        fds[n].fd = -1;
        --open_fds;
      }
    }
  }
  for (const pollfd& fd : fds) {
    if (fd.fd >= 0) ::close(fd.fd);
  }
  // The kill has to precede the reap, which would otherwise wait for a process that is still
  // running.
  if (timed_out) ::kill(spawned->pid, SIGKILL);
  const int status = reap(spawned->pid);
  if (timed_out) return std::unexpected("the process did not end in time; stderr: \"" + outcome.stderr_text + "\"");
  outcome.wait_status = status;
  return outcome;
}

std::map<std::string, std::string> host_plugin_environment() {
  return {
      {"grafana_plugin_type", "datasource"},
      {"PLUGIN_PROTOCOL_VERSIONS", "2"},
      {"PLUGIN_MIN_PORT", "0"},
      {"PLUGIN_MAX_PORT", "0"},
      {"GF_VERSION", "11.6.0"},
  };
}

std::expected<Handshake, std::string> parse_handshake(std::string_view line) {
  const std::string_view trimmed = trim(line);
  // The parts are views into `line`; the result copies them into strings of its own.
  const auto parts = split(trimmed, '|');
  const std::string quoted = "\"" + std::string(line) + "\"";
  if (parts.size() < 4) return std::unexpected("Unrecognized remote plugin message: " + quoted);
  if (parts[0] != "1") return std::unexpected("incompatible core API version in " + quoted);
  if (parts[1] != "2") return std::unexpected("incompatible plugin protocol version in " + quoted);
  if (parts[2] != "tcp" && parts[2] != "unix") return std::unexpected("unknown address type in " + quoted);
  if (parts.size() < 5 || parts[4] != "grpc") {
    return std::unexpected("protocol is not grpc in " + quoted);
  }
  return Handshake{std::string(line), std::string(parts[2]), std::string(parts[3])};
}

std::expected<std::unique_ptr<PluginProcess>, std::string> PluginProcess::start(const PluginProcessOptions& options) {
  auto spawned = spawn_plugin(options);
  if (!spawned) return std::unexpected(std::move(spawned.error()));
  // The constructor is private, so make_unique cannot reach it. From here on the object owns the
  // pid and both descriptors, and every early return kills, reaps and closes through its
  // destructor.
  std::unique_ptr<PluginProcess> process(new PluginProcess());
  process->pid_ = spawned->pid;
  process->stdout_fd_ = spawned->stdout_fd;
  process->stderr_fd_ = spawned->stderr_fd;
  // stderr is drained before the handshake is read, so a plugin that logs a lot at start-up does
  // not block on a full pipe.
  process->stderr_reader_ = std::thread([p = process.get()] { p->drain(p->stderr_fd_, p->stderr_); });

  // Read the first line byte by byte, so nothing after it is taken from the pipe here.
  std::string line;
  const auto deadline = std::chrono::steady_clock::now() + options.handshake_timeout;
  while (line.empty() || line.back() != '\n') {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      return std::unexpected("timed out waiting for the handshake line; stdout so far: \"" + line + "\"");
    }
    pollfd ready{process->stdout_fd_, POLLIN, 0};
    const int polled = ::poll(&ready, 1, static_cast<int>(left.count()));
    if (polled < 0 && errno != EINTR) return std::unexpected(errno_text("poll"));
    // A timeout or an interrupted poll goes back to the top, where the deadline decides.
    if (polled <= 0) continue;
    char byte = 0;
    const ssize_t got = ::read(process->stdout_fd_, &byte, 1);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      // End of file on stdout before a newline. The process is reaped for its status, and the
      // reader is joined so that the message holds all of its stderr.
      const int status = process->kill();
      if (process->stderr_reader_.joinable()) process->stderr_reader_.join();
      const std::string how = WIFEXITED(status) ? "exit status " + std::to_string(WEXITSTATUS(status))
                                                : "killed by signal " + std::to_string(WTERMSIG(status));
      return std::unexpected("plugin exited before we could connect (" + how + "); stdout: \"" + line +
                             "\", stderr: \"" + process->captured_stderr() + "\"");
    }
    line.push_back(byte);
  }
  auto handshake = parse_handshake(line);
  if (!handshake) return std::unexpected("bad first output on the plugin's stdout: " + handshake.error());
  process->handshake_ = std::move(*handshake);
  // Started after the handshake line is complete, so there is one reader of stdout at a time.
  process->stdout_reader_ = std::thread([p = process.get()] { p->drain(p->stdout_fd_, p->stdout_rest_); });
  return process;
}

// Body of both reader threads; it ends at end of file or on a read error. The lock is taken after
// the blocking read, so the getters do not wait for a silent plugin.
void PluginProcess::drain(int fd, std::string& into) {
  char buffer[4096];
  while (true) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    std::lock_guard lock(mutex_);
    into.append(buffer, static_cast<std::size_t>(got));
    changed_.notify_all();
  }
}

PluginProcess::~PluginProcess() {
  kill();
  // The pipes reach end of file once the process is gone.
  if (stdout_reader_.joinable()) stdout_reader_.join();
  // The descriptors are closed after the joins: a reader still using a closed number could read
  // from whatever file is opened under it next.
  if (stderr_reader_.joinable()) stderr_reader_.join();
  if (stdout_fd_ >= 0) ::close(stdout_fd_);
  if (stderr_fd_ >= 0) ::close(stderr_fd_);
}

int PluginProcess::kill() {
  // Returning the stored status avoids signalling a pid that may have passed to another process.
  if (wait_status_) return *wait_status_;
  ::kill(pid_, SIGKILL);
  wait_status_ = reap(pid_);
  return *wait_status_;
}

void PluginProcess::send_signal(int signal) {
  // A process that has ended but is not reaped still holds its pid, so the signal cannot reach
  // another one.
  if (!wait_status_) ::kill(pid_, signal);
}

std::optional<int> PluginProcess::wait_for_exit(std::chrono::milliseconds timeout) {
  if (wait_status_) return wait_status_;
  const int fd = open_process_fd(pid_);
  if (fd < 0) return std::nullopt;
  const bool ended = poll_process_fd(fd, timeout);
  ::close(fd);
  if (!ended) return std::nullopt;
  // The process has already ended, so this does not block.
  wait_status_ = reap(pid_);
  return wait_status_;
}

bool PluginProcess::running() {
  if (wait_status_) return false;
  int status = 0;
  // With WNOHANG the result is 0 while the child runs. When it has ended, this call reaps it, so
  // the status must be stored for kill() and wait_for_exit().
  if (::waitpid(pid_, &status, WNOHANG) == pid_) {
    wait_status_ = status;
    return false;
  }
  return true;
}

std::string PluginProcess::captured_stderr() const {
  std::lock_guard lock(mutex_);
  return stderr_;
}

std::string PluginProcess::stdout_after_handshake() const {
  std::lock_guard lock(mutex_);
  return stdout_rest_;
}

bool PluginProcess::wait_for_text(const std::string& captured, std::string_view text,
                                  std::chrono::milliseconds timeout) const {
  // `captured` refers to a string that a reader thread appends to, so it is searched under the
  // lock. The search covers the whole text after each append, and so finds text that arrived split
  // over two reads.
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return captured.find(text) != std::string::npos; });
}

bool PluginProcess::wait_for_stderr(std::string_view text, std::chrono::milliseconds timeout) const {
  return wait_for_text(stderr_, text, timeout);
}

bool PluginProcess::wait_for_stdout(std::string_view text, std::chrono::milliseconds timeout) const {
  return wait_for_text(stdout_rest_, text, timeout);
}

}  // namespace testing::host
