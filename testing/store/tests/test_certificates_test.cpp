/*
 * Checks the generated test certificates, first as plain X.509 data and then in real TLS
 * connections to the store server. The direct checks parse the PEM text with OpenSSL and look at
 * signature, CA flag and names. The connection tests depend on process-wide state: the process CA
 * is published through an environment variable that gRPC reads for its default roots, so it must
 * be in place before the first TLS channel. The rejection tests then break one condition at a
 * time, either the issuer or the host name.
 */
#include "testing_store/test_certificates.hpp"

#include <cstdlib>
#include <memory>

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "plain_store_client.hpp"
#include "testing_store/store_server.hpp"

namespace testing::store {
namespace {

using namespace std::chrono_literals;

// Lets unique_ptr release certificates through OpenSSL, which owns their allocation; plain delete
// would be wrong for them.
struct X509Deleter {
  void operator()(X509* certificate) const { X509_free(certificate); }
};
using Certificate = std::unique_ptr<X509, X509Deleter>;

// Returns the first certificate in the text, owned by the caller, or null if none can be parsed.
Certificate parse_pem(const std::string& pem) {
  // The memory BIO reads straight from the string without copying it, so the text must stay alive
  // until parsing is done.
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  return Certificate(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
}

TEST(TestCertificatesTest, ServerCertificateIsSignedByTheCaAndNamesLoopback) {
  auto generated = generate_test_certificates();
  ASSERT_TRUE(generated.has_value()) << generated.error();
  auto ca = parse_pem(generated->ca_certificate_pem);
  auto server = parse_pem(generated->server_certificate_pem);
  ASSERT_TRUE(ca && server);

  // X509_get_pubkey hands out a reference that the caller must free, hence the owning pointer.
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> ca_key(X509_get_pubkey(ca.get()), EVP_PKEY_free);
  // X509_verify compares the signature with the key and nothing else, so the CA flag and the names
  // need the separate checks that follow.
  EXPECT_EQ(X509_verify(server.get(), ca_key.get()), 1);
  EXPECT_EQ(X509_check_ca(ca.get()), 1);
  EXPECT_EQ(X509_check_ca(server.get()), 0);
  EXPECT_EQ(X509_check_ip_asc(server.get(), "127.0.0.1", 0), 1);
  EXPECT_EQ(X509_check_host(server.get(), "localhost", 0, 0, nullptr), 1);
  // A name outside the certificate must not match; this guards against a certificate that would
  // fit every host.
  EXPECT_NE(X509_check_host(server.get(), "example.com", 0, 0, nullptr), 1);
  EXPECT_TRUE(std::filesystem::exists(generated->ca_certificate_file));
  // These certificates belong to this test alone, so their folder is removed here, after the check
  // that the file exists.
  std::filesystem::remove_all(generated->folder);
}

TEST(TestCertificatesTest, ProcessCertificatesAreMadeOnceAndTrustedThroughTheEnvironment) {
  auto first = process_test_certificates();
  ASSERT_TRUE(first.has_value()) << first.error();
  auto second = process_test_certificates();
  ASSERT_TRUE(second.has_value());
  // Equal PEM text shows that the second call reused the first result, since a new generation
  // would bring a new key.
  EXPECT_EQ(first->ca_certificate_pem, second->ca_certificate_pem);
  const char* roots = std::getenv("GRPC_DEFAULT_SSL_ROOTS_FILE_PATH");
  ASSERT_NE(roots, nullptr);
  EXPECT_EQ(std::filesystem::path(roots), first->ca_certificate_file);
}

// The client verifies the server against its default roots, which the test CA now is.
class TlsStoreTest : public ::testing::TestWithParam<std::string> {};

TEST_P(TlsStoreTest, ExchangeAndStreamOverVerifiedTls) {
  // Making the options sets up the process certificates. gRPC loads its default roots once per
  // process, so a TLS channel created earlier would leave the test CA unknown for good.
  auto options = StoreServerOptions::tls(GetParam());  // before any TLS channel exists
  ASSERT_TRUE(options.has_value()) << options.error();
  auto server = StoreServer::start(*options);
  ASSERT_TRUE(server.has_value()) << server.error();
  EXPECT_EQ((*server)->endpoint(), "https://" + GetParam() + ":" + std::to_string((*server)->port()));
  (*server)->queue_exchange_answer(ExchangeAnswer::token("tls-token", 60));
  (*server)->on_operation([](ConnectionStream, const sorvik::v1::OperationRequest& request) {
    return EventScript().finished(request.operation_id());
  });

  auto channel = test::channel_to((*server)->endpoint());
  auto outcome = test::exchange_secret(channel, "secret");
  ASSERT_TRUE(outcome.status.ok()) << outcome.status.error_message();
  EXPECT_EQ(outcome.token.access_token(), "tls-token");

  test::PlainConnection connection(channel, "Bearer tls-token");
  ASSERT_TRUE(connection.write_operation(1, sorvik::v1::BatchGetRequest{}));
  sorvik::v1::ServerConnectionEvent event;
  ASSERT_TRUE(connection.read(event));
  EXPECT_EQ(event.operation_finished().operation_id(), 1u);
  auto stream = (*server)->wait_for_stream(0, 5s);
  ASSERT_TRUE(stream.has_value());
  EXPECT_EQ(stream->authorization(), "Bearer tls-token");
}

TEST_P(TlsStoreTest, PlaintextClientCannotTalkToTheTlsServer) {
  auto options = StoreServerOptions::tls(GetParam());
  ASSERT_TRUE(options.has_value()) << options.error();
  auto server = StoreServer::start(*options);
  ASSERT_TRUE(server.has_value());
  // The http scheme makes channel_to choose insecure credentials, while the port belongs to the
  // TLS server.
  auto channel = test::channel_to("http://127.0.0.1:" + std::to_string((*server)->port()));
  EXPECT_FALSE(test::exchange_secret(channel, "secret", 1s).status.ok());
  // The connection fails before a request gets through, so the service must not have recorded an
  // exchange.
  EXPECT_EQ((*server)->exchange_count(), 0u);
}

// Runs both parameterized tests once per host, covering a certificate match by IP address and one
// by name.
INSTANTIATE_TEST_SUITE_P(Hosts, TlsStoreTest, ::testing::Values("127.0.0.1", "localhost"));

TEST(TlsStoreTrustTest, ServerCertificateFromAnotherCaIsRejected) {
  // Sets up the process CA as the client's default root first, so the foreign certificate fails
  // for its issuer and not for want of any roots.
  ASSERT_TRUE(process_test_certificates().has_value());
  auto foreign = generate_test_certificates();
  ASSERT_TRUE(foreign.has_value()) << foreign.error();
  StoreServerOptions options;
  options.transport = StoreServerOptions::Transport::Tls;
  // Copies the certificates, so the folder path in foreign is still there for the cleanup at the
  // end.
  options.certificates = *foreign;
  auto server = StoreServer::start(options);
  ASSERT_TRUE(server.has_value()) << server.error();
  auto outcome = test::exchange_secret(test::channel_to((*server)->endpoint()), "secret", 2s);
  // A failed handshake reaches the caller as UNAVAILABLE, because the channel never gets a usable
  // connection.
  EXPECT_EQ(outcome.status.error_code(), grpc::StatusCode::UNAVAILABLE);
  EXPECT_EQ((*server)->exchange_count(), 0u);
  std::filesystem::remove_all(foreign->folder);
}

TEST(TlsStoreTrustTest, CertificateNotNamingTheExpectedHostIsRejected) {
  auto options = StoreServerOptions::tls();
  ASSERT_TRUE(options.has_value()) << options.error();
  auto server = StoreServer::start(*options);
  ASSERT_TRUE(server.has_value());
  grpc::ChannelArguments arguments;
  // The CA is trusted here and only the expected name is wrong, so the rejection can come from the
  // host name check alone.
  arguments.SetSslTargetNameOverride("not-in-the-certificate.test");
  auto channel = grpc::CreateCustomChannel("127.0.0.1:" + std::to_string((*server)->port()),
                                           grpc::SslCredentials(grpc::SslCredentialsOptions{}), arguments);
  EXPECT_EQ(test::exchange_secret(channel, "secret", 2s).status.error_code(), grpc::StatusCode::UNAVAILABLE);
  EXPECT_EQ((*server)->exchange_count(), 0u);
}

}  // namespace
}  // namespace testing::store
