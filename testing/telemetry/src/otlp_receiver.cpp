/*
 * Accepts HTTP connections on a polling thread and gives each one its own thread, which parses
 * requests, stores them, and then answers or holds them. Those threads and the test's calls share
 * the request list and the script under one mutex, with a condition variable announcing arrivals.
 * Socket waits run in 20 ms polls, so setting the stop flag ends the loops soon after. Connection
 * descriptors and threads are kept until destruction.
 */
#include "testing_telemetry/otlp_receiver.hpp"

#include <atomic>
#include <cstring>
#include <stdexcept>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

namespace platform::telemetry::testing {

namespace {

// The cast to unsigned char matters because tolower is undefined for negative char values.
// Lower-cased names let serve() look headers up whatever case the client used.
std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string_view reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 413: return "Content Too Large";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    default: return "Status";
  }
}

// send may take only part of the data, so this loops over the rest. MSG_NOSIGNAL turns a write to
// a closed connection into an error instead of a SIGPIPE that would end the test process; on error
// the remainder is dropped.
void send_all(int fd, const std::string& data) {
  std::size_t sent = 0;
  while (sent < data.size()) {
    const ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return;
    sent += static_cast<std::size_t>(n);
  }
}

}  // namespace

std::string gunzip(const std::string& data) {
  z_stream z{};
  // 15 selects the largest window (32 KiB) and adding 16 makes zlib expect a gzip header and
  // trailer.
  if (inflateInit2(&z, 15 + 16) != Z_OK) return {};
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  std::string out;
  char buffer[16384];
  int rc = Z_OK;
  while (rc == Z_OK) {
    z.next_out = reinterpret_cast<Bytef*>(buffer);
    z.avail_out = sizeof(buffer);
    rc = inflate(&z, Z_NO_FLUSH);
    out.append(buffer, sizeof(buffer) - z.avail_out);
  }
  inflateEnd(&z);
  // Only a complete stream counts: truncated or corrupt input ends the loop with another code and
  // yields an empty string, not the part decoded so far.
  return rc == Z_STREAM_END ? out : std::string{};
}

OtlpReceiver::OtlpReceiver(Mode mode) : mode_(mode) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) throw std::runtime_error("socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;  // the kernel picks a free port
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || ::listen(listen_fd_, 16) != 0) {
    ::close(listen_fd_);
    throw std::runtime_error("bind/listen");
  }
  // Port 0 was only a request, so the port actually bound has to be read back, in network byte
  // order.
  socklen_t len = sizeof(addr);
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  // Without an acceptor thread the socket still listens, which is all never_answer needs.
  if (mode_ != Mode::never_answer) acceptor_ = std::thread([this] { accept_loop(); });
}

OtlpReceiver::~OtlpReceiver() {
  stopping_ = true;
  // The order matters. Once the acceptor has ended, no connection can be added, so the lists can
  // be walked below. Shutdown then wakes threads waiting on their sockets, and descriptors are
  // closed only after the joins, so no thread can use a number the system has reassigned.
  if (acceptor_.joinable()) acceptor_.join();
  {
    std::lock_guard lock(mutex_);
    for (int fd : connection_fds_) ::shutdown(fd, SHUT_RDWR);
  }
  for (auto& t : connections_) t.join();
  for (int fd : connection_fds_) ::close(fd);
  ::close(listen_fd_);
}

// Replaces whatever is left of an earlier script rather than adding to it.
void OtlpReceiver::script(std::vector<ScriptedAnswer> answers) {
  std::lock_guard lock(mutex_);
  script_.assign(answers.begin(), answers.end());
}

std::vector<ReceivedRequest> OtlpReceiver::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

// The predicate is tested before waiting, so requests that already arrived count, and the total
// runs from construction. The mutex is released during the wait, which lets serve() add requests.
bool OtlpReceiver::wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return arrived_.wait_for(lock, timeout, [&] { return requests_.size() >= count; });
}

// The script is shared by all connections, so with parallel clients the answers go out in the
// order their threads get here.
ScriptedAnswer OtlpReceiver::next_answer() {
  std::lock_guard lock(mutex_);
  if (script_.empty()) return {};
  ScriptedAnswer answer = script_.front();
  script_.pop_front();
  return answer;
}

void OtlpReceiver::accept_loop() {
  while (!stopping_) {
    pollfd p{listen_fd_, POLLIN, 0};
    // The timeout bounds how long the destructor waits for this loop to see stopping_.
    if (::poll(&p, 1, 20) <= 0) continue;
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard lock(mutex_);
    connection_fds_.push_back(fd);
    connections_.emplace_back([this, fd] { serve(fd); });
  }
}

void OtlpReceiver::serve(int fd) {
  std::string buffer;
  char chunk[65536];
  // Appends the next available bytes to buffer. False means the peer closed, the socket failed or
  // the receiver is stopping, and each caller then ends the connection's thread.
  auto fill = [&]() -> bool {
    while (!stopping_) {
      pollfd p{fd, POLLIN, 0};
      const int ready = ::poll(&p, 1, 20);
      if (ready == 0) continue;
      if (ready < 0) return false;
      const ssize_t n = ::recv(fd, chunk, sizeof(chunk), 0);
      if (n <= 0) return false;
      buffer.append(chunk, static_cast<std::size_t>(n));
      return true;
    }
    return false;
  };
  for (;;) {  // one request per iteration: HTTP/1.1 keep-alive
    std::size_t header_end;
    while ((header_end = buffer.find("\r\n\r\n")) == std::string::npos) {
      if (!fill()) return;
    }
    ReceivedRequest request;
    const std::string head = buffer.substr(0, header_end);
    std::size_t line_end = head.find("\r\n");
    const std::string request_line = head.substr(0, line_end);
    const auto sp1 = request_line.find(' ');
    // For "POST /v1/traces HTTP/1.1" the spaces are at 4 and 15, so the path is the 10 characters
    // from index 5.
    const auto sp2 = request_line.find(' ', sp1 + 1);
    request.method = request_line.substr(0, sp1);
    request.path = request_line.substr(sp1 + 1, sp2 - sp1 - 1);
    std::size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
    while (pos < head.size()) {
      auto next = head.find("\r\n", pos);
      if (next == std::string::npos) next = head.size();
      const std::string line = head.substr(pos, next - pos);
      const auto colon = line.find(':');
      if (colon != std::string::npos) {
        std::string value = line.substr(colon + 1);
        // A value made only of spaces becomes empty, since npos erases everything. A repeated
        // header keeps its last value.
        value.erase(0, value.find_first_not_of(' '));
        request.headers[lower(line.substr(0, colon))] = value;
      }
      pos = next + 2;
    }
    const std::size_t length =
        request.headers.contains("content-length") ? std::stoul(request.headers.at("content-length")) : 0;
    // Bytes past the header belong to the body, or to a following request, so they stay in buffer.
    buffer.erase(0, header_end + 4);
    while (buffer.size() < length) {
      if (!fill()) return;
    }
    request.raw_body = buffer.substr(0, length);
    buffer.erase(0, length);
    const auto encoding = request.headers.find("content-encoding");
    const bool gzipped = encoding != request.headers.end() && encoding->second == "gzip";
    request.body = gzipped ? gunzip(request.raw_body) : request.raw_body;
    // Requests for other paths are still recorded and answered, with decoded left false.
    if (request.path == "/v1/traces") request.decoded = request.traces.ParseFromString(request.body);
    if (request.path == "/v1/metrics") request.decoded = request.metrics.ParseFromString(request.body);
    {
      // Recording comes before answering, so a client that has its response can rely on the
      // request being in requests(). The lock ends with this block because next_answer() takes the
      // same mutex.
      std::lock_guard lock(mutex_);
      requests_.push_back(std::move(request));
    }
    arrived_.notify_all();
    if (mode_ == Mode::hold) {
      // Unanswered: the connection stays open until the client gives up or we stop.
      while (fill()) {
      }
      return;
    }

    const ScriptedAnswer answer = next_answer();
    // Content-Length is sent even for an empty body, so the client knows where the answer ends
    // while the connection stays open.
    std::string response =
        "HTTP/1.1 " + std::to_string(answer.status) + " " + std::string(reason(answer.status)) +
        "\r\nContent-Type: application/x-protobuf\r\nContent-Length: " + std::to_string(answer.body.size()) + "\r\n";
    if (!answer.retry_after.empty()) response += "Retry-After: " + answer.retry_after + "\r\n";
    response += "\r\n" + answer.body;
    send_all(fd, response);
  }
}

}  // namespace platform::telemetry::testing
