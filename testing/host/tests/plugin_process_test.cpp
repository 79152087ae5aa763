/*
 * Checks the handshake parser on literal lines, then the process handling against small shell
 * scripts that play the plugin. Each script is written to a temporary file, started through
 * PluginProcess::start and judged by its handshake, its captured output or the error text.
 */
#include "host/plugin_process.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

namespace testing::host {
namespace {

TEST(ParseHandshakeTest, AcceptsWhatTheHostAccepts) {
  // A plain line, one with an empty sixth part, and one with spaces around it. The kept line must
  // equal the input, untrimmed.
  for (const char* line :
       {"1|2|tcp|127.0.0.1:4000|grpc\n", "1|2|tcp|127.0.0.1:4000|grpc|\n", "  1|2|unix|/tmp/plugin1|grpc  \n"}) {
    auto parsed = parse_handshake(line);
    ASSERT_TRUE(parsed.has_value()) << line << ": " << parsed.error();
    EXPECT_EQ(parsed->line, line);
  }
  auto parsed = parse_handshake("1|2|tcp|127.0.0.1:4000|grpc\n");
  EXPECT_EQ(parsed->network, "tcp");
  EXPECT_EQ(parsed->address, "127.0.0.1:4000");
}

TEST(ParseHandshakeTest, RefusesWhatTheHostRefuses) {
  // Each case fails at a different point of the checks: "Serving plugin" is one part and "1|2|tcp"
  // is three, both short of four, while the last two lack "grpc" as the fifth part.
  const std::pair<const char*, const char*> cases[] = {
      {"Serving plugin\n", "Unrecognized remote plugin message"},
      {"1|2|tcp\n", "Unrecognized remote plugin message"},
      {"2|2|tcp|127.0.0.1:1|grpc\n", "incompatible core API version"},
      {"1|1|tcp|127.0.0.1:1|grpc\n", "incompatible plugin protocol version"},
      {"1|2|udp|127.0.0.1:1|grpc\n", "unknown address type"},
      {"1|2|tcp|127.0.0.1:1\n", "protocol is not grpc"},
      {"1|2|tcp|127.0.0.1:1|netrpc\n", "protocol is not grpc"},
  };
  for (const auto& [line, expected] : cases) {
    auto parsed = parse_handshake(line);
    ASSERT_FALSE(parsed.has_value()) << line;
    EXPECT_NE(parsed.error().find(expected), std::string::npos) << parsed.error();
  }
}

class ScriptedPluginTest : public ::testing::Test {
 protected:
  // An executable script standing in for a plugin binary.
  std::string script(const std::string& body) {
    // The process id and the counter keep the names apart between parallel test runs and between
    // scripts of one fixture.
    path_ = std::filesystem::temp_directory_path() /
            ("host-test-plugin-" + std::to_string(::getpid()) + "-" + std::to_string(counter_++));
    // The temporary stream closes the file at the end of this statement. That must happen before
    // the start, as a file still open for writing may be refused for execution.
    std::ofstream(path_) << "#!/bin/sh\n" << body << "\n";
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all);
    return path_.string();
  }
  ~ScriptedPluginTest() override {
    // With an error code, remove reports failure without throwing, which a destructor must not do.
    std::error_code ignored;
    std::filesystem::remove(path_, ignored);
  }

  std::filesystem::path path_;
  int counter_ = 0;
};

TEST_F(ScriptedPluginTest, StartsWithTheHostsEnvironmentAndCapturesBothStreams) {
  PluginProcessOptions options;
  // With exec, sleep takes over the shell's process. As a child of the shell it would survive the
  // kill and hold the pipes open, and the reader threads would wait for it. The same holds for the
  // other sleeping scripts.
  options.binary = script(
      "echo '1|2|tcp|127.0.0.1:1234|grpc|'\n"
      "echo \"type=$grafana_plugin_type versions=$PLUGIN_PROTOCOL_VERSIONS min=$PLUGIN_MIN_PORT "
      "max=$PLUGIN_MAX_PORT extra=$TEST_EXTRA args=$#\" >&2\n"
      "echo later\n"
      "exec sleep 30");
  options.extra_environment = {{"TEST_EXTRA", "yes"}};
  auto process = PluginProcess::start(options);
  ASSERT_TRUE(process.has_value()) << process.error();
  EXPECT_EQ((*process)->handshake().address, "127.0.0.1:1234");
  // Output arrives through the reader threads, so the test waits for it instead of looking once.
  EXPECT_TRUE(
      (*process)->wait_for_stderr("type=datasource versions=2 min=0 max=0 extra=yes args=0", std::chrono::seconds(5)))
      << (*process)->captured_stderr();
  EXPECT_TRUE((*process)->wait_for_stdout("later\n", std::chrono::seconds(5)));
  EXPECT_EQ((*process)->stdout_after_handshake(), "later\n");
  const int status = (*process)->kill();
  EXPECT_TRUE(WIFSIGNALED(status));
}

TEST_F(ScriptedPluginTest, OtherFirstOutputFailsClearly) {
  PluginProcessOptions options;
  // The valid second line does not help: the first line alone decides.
  options.binary = script("echo 'starting up'\necho '1|2|tcp|127.0.0.1:1|grpc'\nexec sleep 30");
  auto process = PluginProcess::start(options);
  ASSERT_FALSE(process.has_value());
  EXPECT_NE(process.error().find("bad first output"), std::string::npos) << process.error();
  EXPECT_NE(process.error().find("starting up"), std::string::npos) << process.error();
}

TEST_F(ScriptedPluginTest, AnEarlyExitIsReportedWithItsStatusAndStderr) {
  PluginProcessOptions options;
  // Nothing is written to stdout, so the reader meets end of file with an empty line.
  options.binary = script("echo 'cannot bind' >&2\nexit 1");
  auto process = PluginProcess::start(options);
  ASSERT_FALSE(process.has_value());
  EXPECT_NE(process.error().find("plugin exited before we could connect (exit status 1)"), std::string::npos)
      << process.error();
  EXPECT_NE(process.error().find("cannot bind"), std::string::npos) << process.error();
}

TEST_F(ScriptedPluginTest, SilenceTimesOut) {
  PluginProcessOptions options;
  options.binary = script("exec sleep 30");
  // Far below the script's 30 seconds, so the timeout is what ends the wait.
  options.handshake_timeout = std::chrono::milliseconds(100);
  auto process = PluginProcess::start(options);
  ASSERT_FALSE(process.has_value());
  EXPECT_NE(process.error().find("timed out"), std::string::npos) << process.error();
}

TEST(PluginProcessTest, AMissingBinaryIsAnError) {
  PluginProcessOptions options;
  // No such file exists, so there is no program to run and no handshake can follow.
  options.binary = "/nonexistent/plugin";
  auto process = PluginProcess::start(options);
  ASSERT_FALSE(process.has_value());
}

}  // namespace
}  // namespace testing::host
