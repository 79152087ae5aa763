/*
 * Pins the handshake's exact text, newline included, then sends it through a real pipe, once with
 * both ends open and once with both closed.
 */
#include "backend/handshake.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

namespace platform::backend {
namespace {

TEST(HandshakeLineTest, IsTheHostsFiveFieldLine) {
  EXPECT_EQ(handshake_line("127.0.0.1:40123"), "1|2|tcp|127.0.0.1:40123|grpc\n");
}

TEST(WriteHandshakeTest, WritesEveryByteToTheDescriptor) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const std::string line = handshake_line("127.0.0.1:1");
  ASSERT_TRUE(write_handshake(fds[1], line).has_value());
  ::close(fds[1]);
  std::string read_back(64, '\0');
  const ssize_t got = ::read(fds[0], read_back.data(), read_back.size());
  ::close(fds[0]);
  ASSERT_GT(got, 0);
  read_back.resize(static_cast<std::size_t>(got));
  EXPECT_EQ(read_back, line);
}

TEST(WriteHandshakeTest, ReportsAFailedWrite) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[0]);
  ::close(fds[1]);
  // Both ends are closed, so the write fails with an error code; with only the read end closed, it
  // would raise SIGPIPE, which by default ends the process.
  const auto written = write_handshake(fds[1], "1|2|tcp|127.0.0.1:1|grpc\n");
  ASSERT_FALSE(written.has_value());
  EXPECT_FALSE(written.error().empty());
}

}  // namespace
}  // namespace platform::backend
