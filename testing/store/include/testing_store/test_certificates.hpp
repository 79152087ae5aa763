#pragma once

// A throw-away certificate authority and a server certificate for TLS tests, made with the
// `openssl` command line into a fresh temporary folder.
//
// How the client comes to trust the CA: gRPC's default trust roots are read from the file
// named by GRPC_DEFAULT_SSL_ROOTS_FILE_PATH, once per process, when the first TLS channel
// (or TLS credentials object) is created; later changes of the variable are ignored. So a
// test process has exactly one test CA, and it must be in place before anything creates a
// TLS channel. process_test_certificates() does both on its first call: call it (directly
// or through StoreServerOptions::tls()) before the first https connect of the process, and
// before starting other threads that may read the environment (setenv is not thread-safe).
// The client keeps its certificate verification on; it trusts the CA like any system root.

#include <expected>
#include <filesystem>
#include <string>

namespace testing::store {

struct TestCertificates {
  std::filesystem::path folder;  // holds the files below
  std::filesystem::path ca_certificate_file;
  std::string ca_certificate_pem;
  // Server certificate signed by the CA, with subjectAltName IP:127.0.0.1 and DNS:localhost.
  std::string server_certificate_pem;
  std::string server_private_key_pem;
};

// Makes a new CA and server certificate in a new temporary folder (removed by the caller
// with std::filesystem::remove_all when wanted). Fails with the openssl command's text.
std::expected<TestCertificates, std::string> generate_test_certificates();

// The process's one test CA: generated on the first call, which also sets
// GRPC_DEFAULT_SSL_ROOTS_FILE_PATH to its CA file (overwriting any earlier value). Later
// calls return the same certificates. The folder is removed when the process exits.
// Thread-safe; see the note at the top for the order constraint.
std::expected<TestCertificates, std::string> process_test_certificates();

}  // namespace testing::store
