#include "testing_store/test_certificates.hpp"

#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <system_error>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

// POSIX leaves this declaration to the program. It is passed on so that openssl inherits the
// environment.
extern char** environ;

namespace testing::store {
namespace {

// An empty file gives an empty string, not an error; only a failed open is reported.
std::expected<std::string, std::string> read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected("cannot read " + path.string());
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Runs `openssl` with `arguments` (no shell, so paths need no quoting); its output goes to
// `log`, which is returned as the error text when the command fails.
std::expected<void, std::string> run_openssl(const std::vector<std::string>& arguments,
                                             const std::filesystem::path& log) {
  std::vector<std::string> words{"openssl"};
  words.insert(words.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (auto& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  pid_t pid = 0;
  const int spawned = posix_spawnp(&pid, "openssl", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0)
    return std::unexpected("cannot run openssl: " + std::error_code(spawned, std::generic_category()).message());

  int wait_status = 0;
  while (waitpid(pid, &wait_status, 0) < 0) {
    if (errno != EINTR) return std::unexpected("waiting for openssl failed");
  }
  if (WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == 0) return {};
  auto output = read_file(log);
  return std::unexpected("openssl " + arguments.front() + " failed: " + output.value_or(""));
}

std::expected<TestCertificates, std::string> generate_into(const std::filesystem::path& folder) {
  const auto file = [&](const char* name) { return (folder / name).string(); };
  const std::filesystem::path log = folder / "openssl.log";

  {
    std::ofstream extensions(file("server.ext"));
    extensions << "subjectAltName = IP:127.0.0.1, DNS:localhost\n"
                  "basicConstraints = critical, CA:FALSE\n"
                  "keyUsage = critical, digitalSignature, keyEncipherment\n"
                  "extendedKeyUsage = serverAuth\n";
    if (!extensions) return std::unexpected("cannot write " + file("server.ext"));
  }

  // EC keys keep generation fast; both certificates live two days, enough for any run.
  const std::vector<std::vector<std::string>> steps{
      {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", file("ca.key"),
       "-out", file("ca.pem"), "-days", "2", "-subj", "/CN=Prax Test Store CA", "-addext",
       "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign"},
      {"req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
       file("server.key"), "-out", file("server.csr"), "-subj", "/CN=localhost"},
      {"x509", "-req", "-in", file("server.csr"), "-CA", file("ca.pem"), "-CAkey", file("ca.key"), "-CAcreateserial",
       "-out", file("server.pem"), "-days", "2", "-extfile", file("server.ext")},
  };
  for (const auto& step : steps) {
    if (auto ran = run_openssl(step, log); !ran) return std::unexpected(ran.error());
  }

  TestCertificates certificates;
  certificates.folder = folder;
  certificates.ca_certificate_file = folder / "ca.pem";
  auto ca = read_file(certificates.ca_certificate_file);
  auto certificate = read_file(folder / "server.pem");
  auto key = read_file(folder / "server.key");
  if (!ca) return std::unexpected(ca.error());
  if (!certificate) return std::unexpected(certificate.error());
  if (!key) return std::unexpected(key.error());
  certificates.ca_certificate_pem = std::move(*ca);
  certificates.server_certificate_pem = std::move(*certificate);
  certificates.server_private_key_pem = std::move(*key);
  return certificates;
}

}  // namespace

std::expected<TestCertificates, std::string> generate_test_certificates() {
  std::error_code error;
  const auto temporary = std::filesystem::temp_directory_path(error);
  if (error) return std::unexpected("no temporary folder: " + error.message());
  std::string pattern = (temporary / "prax-store-tls-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr)
    return std::unexpected("cannot create a temporary folder in " + temporary.string());
  auto generated = generate_into(pattern);
  if (!generated) std::filesystem::remove_all(pattern, error);  // nothing half-made is left behind
  return generated;
}

namespace {

// Owns the process's test CA and removes its folder at exit.
struct ProcessCertificates {
  // Unset means generation has not been tried. A stored error means it was tried and failed.
  std::optional<std::expected<TestCertificates, std::string>> value;
  ~ProcessCertificates() {
    if (value && value->has_value()) {
      std::error_code ignored;
      // The overload with an error code does not throw on a file system error, which would end the
      // process if it left a destructor.
      std::filesystem::remove_all((*value)->folder, ignored);
    }
  }
};

}  // namespace

std::expected<TestCertificates, std::string> process_test_certificates() {
  static ProcessCertificates process;
  static std::mutex mutex;
  // Held during generation, so threads that call at the same time wait and get the same CA instead
  // of making a second one.
  std::lock_guard lock(mutex);
  if (!process.value) {
    auto generated = generate_test_certificates();
    // gRPC reads this variable to find its default root certificates, so clients without explicit
    // roots accept the test CA. The last argument 1 replaces a value that is already set.
    if (generated && setenv("GRPC_DEFAULT_SSL_ROOTS_FILE_PATH", generated->ca_certificate_file.c_str(), 1) != 0) {
      generated = std::unexpected(std::string("cannot set GRPC_DEFAULT_SSL_ROOTS_FILE_PATH"));
    }
    // An error is stored as well, so later calls return the same text without running openssl
    // again.
    process.value = std::move(generated);
  }
  return *process.value;
}

}  // namespace testing::store
