#pragma once

// The handshake line the host reads first from the plugin's standard output: core protocol
// 1, plugin protocol 2, a TCP address and the gRPC protocol.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace platform::backend {

// "1|2|tcp|" + address + "|grpc" + "\n", for example "1|2|tcp|127.0.0.1:40123|grpc\n".
std::string handshake_line(std::string_view address);

// Writes `line` to the file descriptor `fd` in full (retrying short writes and EINTR) and
// returns once the bytes are in the kernel; nothing is buffered. Error: the write's failure.
std::expected<void, std::string> write_handshake(int fd, std::string_view line);

}  // namespace platform::backend
