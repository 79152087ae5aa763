/*
 * Builds the one-line handshake that carries the server's address and writes it in full to a file
 * descriptor.
 */
#include "backend/handshake.hpp"

#include <cerrno>
#include <cstring>

#include <unistd.h>

namespace platform::backend {

std::string handshake_line(std::string_view address) {
  std::string line = "1|2|tcp|";
  line += address;
  line += "|grpc\n";
  return line;
}

std::expected<void, std::string> write_handshake(int fd, std::string_view line) {
  while (!line.empty()) {
    const ssize_t written = ::write(fd, line.data(), line.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(std::string(std::strerror(errno)));
    }
    // write may take only part of the line: with 10 of 25 bytes accepted, the next round sends the
    // other 15.
    line.remove_prefix(static_cast<std::size_t>(written));
  }
  return {};
}

}  // namespace platform::backend
