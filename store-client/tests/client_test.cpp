// The transport rule for credentials, and connecting a client over plaintext and TLS.

#include "store_client/client.hpp"

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "client_test_support.hpp"
#include "testing_store/test_certificates.hpp"

namespace store_client::test {
namespace {

// One row of the table below: an endpoint and whether the rule lets credentials go to it.
struct RuleCase {
  const char* endpoint;
  bool allowed;
};

class HttpsRuleTest : public ::testing::TestWithParam<RuleCase> {};

// A refused endpoint gives the same kind and message whatever the reason, be it the scheme, the
// host or malformed text. The assertion on the outcome has to stop the test, because error() may
// only be read when there is no value.
TEST_P(HttpsRuleTest, AcceptsHttpsAnywhereAndHttpOnlyToNumericLoopback) {
  const RuleCase& rule_case = GetParam();
  const auto outcome = require_https_for_credentials(rule_case.endpoint);
  if (rule_case.allowed) {
    EXPECT_TRUE(outcome) << rule_case.endpoint;
  } else {
    ASSERT_FALSE(outcome) << rule_case.endpoint;
    EXPECT_EQ(outcome.error().kind, ClientError::Kind::invalid_input);
    EXPECT_EQ(outcome.error().message,
              "Sorvik credentials and bearer tokens require HTTPS; plaintext HTTP is allowed only for a "
              "numeric loopback address");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Endpoints, HttpsRuleTest,
    ::testing::Values(RuleCase{"https://store.example.com", true}, RuleCase{"https://store.example.com:8443", true},
                      RuleCase{"https://10.0.0.5", true}, RuleCase{"HTTPS://10.0.0.5:443/path", true},
                      RuleCase{"http://127.0.0.1", true}, RuleCase{"http://127.0.0.1:50051", true},
                      RuleCase{"http://127.200.3.4:9", true}, RuleCase{"http://[::1]", true},
                      RuleCase{"http://[::1]:50051", true}, RuleCase{"http://user@127.0.0.1:80", true},
                      RuleCase{"http://localhost:50051", false}, RuleCase{"http://localhost", false},
                      RuleCase{"http://10.0.0.5:50051", false}, RuleCase{"http://[::ffff:127.0.0.1]:1", false},
                      RuleCase{"http://[::2]", false}, RuleCase{"http://128.0.0.1", false},
                      RuleCase{"http://127.1", false}, RuleCase{"http://0177.0.0.1", false},
                      RuleCase{"grpc://127.0.0.1:50051", false}, RuleCase{"127.0.0.1:50051", false},
                      RuleCase{"localhost:50051", false}, RuleCase{"http://", false},
                      RuleCase{"http:/127.0.0.1", false}, RuleCase{"", false}));

// ---- connect_client ---------------------------------------------------------------------

class ConnectClientTest : public ::testing::Test {
 protected:
  // The tests keep clients and servers as locals, which are destroyed before this runs, so drain
  // waits only for the work they leave on the pool.
  void TearDown() override { drain(pool_); }
  // Client errors come back in the expected, while a connect that outlasts the default deadline
  // throws from run and fails the test.
  std::expected<SorvikClient, ClientError> connect(std::string endpoint) {
    return run(pool_.executor(), connect_client(std::move(endpoint)));
  }
  platform::runtime::WorkerPool pool_{2};
};

TEST_F(ConnectClientTest, TextThatIsNotAUriFails) {
  // The bracket of the IPv6 host is never closed, so parsing fails and the kind is invalid_uri,
  // not the invalid_input of the HTTPS rule.
  const auto outcome = connect("http://[::1");
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().kind, ClientError::Kind::invalid_uri);
}

TEST_F(ConnectClientTest, HttpsRuleErrorComesBackUnchanged) {
  // Three ways to break the rule: a host name in place of a number, no scheme at all, and a scheme
  // other than http or https. The last two fail even though the address is loopback.
  for (const char* endpoint : {"http://localhost:1", "127.0.0.1:1", "grpc://127.0.0.1:1"}) {
    const auto outcome = connect(endpoint);
    ASSERT_FALSE(outcome) << endpoint;
    EXPECT_EQ(outcome.error().kind, ClientError::Kind::invalid_input) << endpoint;
    EXPECT_EQ(outcome.error().message, kHttpsRequiredText) << endpoint;
  }
}

TEST_F(ConnectClientTest, NothingListeningFailsWithAConnectError) {
  // Port 1 is privileged and unused here: the connection is refused. gRPC reports the
  // failed first attempt only after its own set-up delay (about 5 s on this machine), hence
  // the longer limit.
  const auto outcome = run(pool_.executor(), connect_client("http://127.0.0.1:1"), 30s);
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().kind, ClientError::Kind::connect);
}

TEST_F(ConnectClientTest, PlaintextLoopbackConnectsAtOnce) {
  auto server = ts::StoreServer::start(ts::StoreServerOptions::plaintext());
  ASSERT_TRUE(server) << server.error();
  const auto outcome = connect((*server)->endpoint());
  ASSERT_TRUE(outcome) << outcome.error().message;
  // GetState(false) reads the state without asking the channel to connect, so READY here means
  // connect_client had already waited for the connection.
  EXPECT_EQ(outcome->channel()->GetState(false), GRPC_CHANNEL_READY);
}

TEST_F(ConnectClientTest, TlsConnectsWithTheTrustedCaAndExchangesCredentials) {
  auto options = ts::StoreServerOptions::tls("localhost");
  ASSERT_TRUE(options) << options.error();
  auto server = ts::StoreServer::start(*options);
  ASSERT_TRUE(server) << server.error();
  (*server)->queue_exchange_answer(ts::ExchangeAnswer::token("tls-token", 60));
  // The client checks the certificate against the endpoint's host, so the endpoint has to use the
  // name localhost that the certificate was requested for.
  ASSERT_TRUE((*server)->endpoint().starts_with("https://localhost:"));

  const auto client = connect((*server)->endpoint());
  ASSERT_TRUE(client) << client.error().message;
  EXPECT_EQ(client->channel()->GetState(false), GRPC_CHANNEL_READY);
  // The token queued on the server before connecting must come back here, which shows that a real
  // call works over the TLS channel.
  const auto token = run(pool_.executor(), exchange_client_credentials(*client, "secret"));
  ASSERT_TRUE(token) << token.error().error_message();
  EXPECT_EQ(token->access_token(), "tls-token");
}

TEST_F(ConnectClientTest, TlsRefusesAServerCertificateFromAnUntrustedAuthority) {
  // The trusted test CA must be in place before the first TLS channel of the process.
  ASSERT_TRUE(ts::process_test_certificates());
  // A second set of certificates, separate from the process-wide one the client trusts. The server
  // itself starts normally with it, and only the client's verification fails.
  auto untrusted = ts::generate_test_certificates();
  ASSERT_TRUE(untrusted) << untrusted.error();
  ts::StoreServerOptions options;
  options.transport = ts::StoreServerOptions::Transport::Tls;
  options.certificates = *untrusted;
  auto server = ts::StoreServer::start(options);
  ASSERT_TRUE(server) << server.error();
  const auto outcome = connect((*server)->endpoint());
  // Removed before the assertions, because a failing ASSERT returns from the test at once and
  // would leave the folder behind. The connection attempt is over by then.
  std::filesystem::remove_all(untrusted->folder);
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().kind, ClientError::Kind::connect);
}

TEST_F(ConnectClientTest, HttpsToAPlaintextServerFailsToConnect) {
  // Needed here too, since this may be the first test in the process to open a TLS channel.
  ASSERT_TRUE(ts::process_test_certificates());
  auto server = ts::StoreServer::start(ts::StoreServerOptions::plaintext());
  ASSERT_TRUE(server) << server.error();
  // The URL is built by hand to put https in front of a plaintext server's port. It passes the
  // HTTPS rule, so the failure comes from the TLS handshake and is reported as connect.
  const auto outcome = connect("https://127.0.0.1:" + std::to_string((*server)->port()));
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().kind, ClientError::Kind::connect);
}

}  // namespace
}  // namespace store_client::test
