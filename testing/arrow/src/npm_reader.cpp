/*
 * Runs the Node.js reader as a child process on a temporary copy of the file and parses the JSON
 * it prints. The child's standard output comes back through a pipe, while its standard error goes
 * to a second temporary file that is read just when the run fails.
 */
#include "testing/arrow/npm_reader.hpp"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <fmt/format.h>
#include <unistd.h>

#ifndef TESTING_ARROW_READER_DIR
#error "TESTING_ARROW_READER_DIR must name the folder of read_arrow.js"
#endif

namespace testing::arrow {
namespace {

// A temporary file that removes itself.
class TempFile {
 public:
  // mkstemp creates the file and writes the chosen name into `pattern`. The descriptor is closed
  // because others open the file by path; on failure path_ stays empty, which read_with_npm tests.
  TempFile() {
    std::string pattern = (std::filesystem::temp_directory_path() / "prax-arrow-XXXXXX").string();
    const int fd = ::mkstemp(pattern.data());
    if (fd >= 0) {
      ::close(fd);
      path_ = pattern;
    }
  }
  ~TempFile() {
    if (!path_.empty()) std::filesystem::remove(path_);
  }
  // A copy would remove the same file a second time, and too early for the other owner.
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

std::expected<nlohmann::json, std::string> read_with_npm(std::string_view file) {
  const std::filesystem::path dir = TESTING_ARROW_READER_DIR;
  if (std::system("command -v node >/dev/null 2>&1") != 0) {
    return std::unexpected(std::string("node is not installed; run scripts/setup"));
  }
  if (!std::filesystem::exists(dir / "node_modules" / "apache-arrow")) {
    return std::unexpected(fmt::format("npm apache-arrow is not installed in {}; run scripts/setup", dir.string()));
  }
  TempFile input;
  TempFile errors;
  if (input.path().empty() || errors.path().empty())
    return std::unexpected(std::string("cannot create a temporary file"));
  {
    // The inner block closes the stream, and so flushes it, before node opens the file.
    std::ofstream out(input.path(), std::ios::binary);
    out.write(file.data(), static_cast<std::streamsize>(file.size()));
    if (!out) return std::unexpected(std::string("cannot write the temporary Arrow file"));
  }
  // The JS reader can loop on some corrupt files: bound it.
  const std::string command =
      fmt::format("timeout 20 node '{}' '{}' 2>'{}'", (dir / "read_arrow.js").string(), input.path(), errors.path());
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return std::unexpected(std::string("cannot start node"));
  std::string output;
  char chunk[65536];
  // Reads to the end of the output before pclose, so the child can't stall on a full pipe.
  for (std::size_t n; (n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0;) output.append(chunk, n);
  // This is a wait status, not the plain exit code: exit code 1 appears as 256, and the 124 of an
  // expired timeout as 31744.
  const int status = ::pclose(pipe);
  if (status != 0) {
    return std::unexpected(fmt::format("apache-arrow reader failed (status {}): {}", status, slurp(errors.path())));
  }
  // With exceptions turned off, bad JSON yields a discarded value, tested next.
  auto json = nlohmann::json::parse(output, nullptr, false);
  if (json.is_discarded()) return std::unexpected("apache-arrow reader printed no JSON: " + output);
  return json;
}

}  // namespace testing::arrow
