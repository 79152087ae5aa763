#pragma once

// The store client's handle on one store endpoint: a connected gRPC channel, the transport
// rule that keeps credentials off plaintext links, and the credential exchange.

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <grpcpp/channel.h>
#include <grpcpp/support/status.h>

#include "sorvik/v1/sorvik.pb.h"

namespace store_client {

namespace asio = boost::asio;

// The largest message accepted on the store's channel, each way: 110 MiB.
inline constexpr int kMaxMessageBytes = 115'343'360;

// Outward text: keep byte for byte.
inline constexpr std::string_view kHttpsRequiredText =
    "Sorvik credentials and bearer tokens require HTTPS; plaintext HTTP is allowed only for a "
    "numeric loopback address";

// Why an endpoint could not become a SorvikClient.
struct ClientError {
  enum class Kind {
    invalid_uri,    // the endpoint text is not a URI
    invalid_input,  // the HTTPS rule refused the endpoint
    tls_setup,      // the TLS credentials could not be built
    connect,        // the channel could not connect
  };
  Kind kind;
  std::string message;
};

// Accepts an https endpoint whatever its host, and an http endpoint whose host is a numeric
// loopback address (IPv4 127.x.y.z, or IPv6 exactly ::1). Everything else (no scheme,
// another scheme, no host, a host name such as "localhost", a non-loopback address, an
// IPv4-mapped IPv6 form) fails with Kind::invalid_input and kHttpsRequiredText, so a
// client secret or bearer token never travels unencrypted off the machine.
std::expected<void, ClientError> require_https_for_credentials(std::string_view endpoint);

// A connected gRPC channel to one store endpoint (HTTP/2; TLS for https). Cheap to copy;
// copies share the one channel.
class SorvikClient {
 public:
  explicit SorvikClient(std::shared_ptr<grpc::Channel> channel) : channel_(std::move(channel)) {}

  const std::shared_ptr<grpc::Channel>& channel() const noexcept { return channel_; }

 private:
  std::shared_ptr<grpc::Channel> channel_;
};

// Parses `endpoint`, applies require_https_for_credentials, builds the channel (TLS against
// the system's trust roots with the endpoint's host as server name and no client
// certificate for https; plaintext HTTP/2 for loopback http) with the 110 MiB limits and no
// compression, and connects it at once.
// Completes with the client once the channel is READY, or with the first error: invalid
// URI, the HTTPS rule's error unchanged, a TLS set-up error, or a connect error (the
// channel's first connection attempt failed). No time limit of its own applies.
// Cancelling it stops the wait for the connection; the half-built channel is dropped.
asio::awaitable<std::expected<SorvikClient, ClientError>> connect_client(std::string endpoint);

// One ExchangeClientCredentials call carrying `client_secret`, without metadata or
// deadline of its own.
// Completes with the AccessToken as decoded by our strict decoder (token_type is not looked
// at), or with the call's status unchanged (status 13 when the answer does not decode).
// Cancelling it cancels the call.
asio::awaitable<std::expected<sorvik::v1::AccessToken, grpc::Status>> exchange_client_credentials(
    SorvikClient client, std::string client_secret);

}  // namespace store_client
