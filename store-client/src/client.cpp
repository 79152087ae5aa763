#include "store_client/client.hpp"

#include <algorithm>
#include <chrono>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <fmt/format.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/support/channel_arguments.h>

#include "runtime/unary_call.hpp"
#include "store_client/raw_bytes.hpp"
#include "store_client/wire_decode.hpp"

namespace store_client {
namespace {

namespace urls = boost::urls;

ClientError https_required() { return ClientError{ClientError::Kind::invalid_input, std::string(kHttpsRequiredText)}; }

// The host of an endpoint read as a numeric address after stripping every leading "[" and
// trailing "]": loopback when IPv4 127.x.y.z or IPv6 exactly ::1 (so ::ffff:127.0.0.1 is not).
bool is_numeric_loopback(std::string_view host) {
  while (host.starts_with('[')) host.remove_prefix(1);
  while (host.ends_with(']')) host.remove_suffix(1);
  boost::system::error_code ec;
  const auto address = boost::asio::ip::make_address(std::string(host), ec);
  if (ec) return false;
  if (address.is_v4()) return (address.to_v4().to_uint() >> 24) == 127;
  const auto v6 = address.to_v6();
  return v6.scope_id() == 0 && v6 == boost::asio::ip::address_v6::loopback();
}

// The gRPC target "host:port" of an endpoint; the port defaults to the scheme's own.
std::string grpc_target(const urls::url_view& uri, bool tls) {
  const std::string host(uri.encoded_host());
  const std::string port = uri.has_port() ? std::string(uri.port()) : std::string(tls ? "443" : "80");
  return host + ":" + port;
}

// Polls the channel's state, starting its connection at once, until it is READY (success)
// or its first attempt has failed (TRANSIENT_FAILURE) or it was shut down. gRPC offers the
// state-change wait only on a polled completion queue; a short poll keeps the Asio side free
// of blocking calls.
asio::awaitable<std::expected<void, std::string>> wait_until_connected(grpc::Channel& channel) {
  using namespace std::chrono_literals;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  auto interval = 1ms;
  for (auto state = channel.GetState(true);; state = channel.GetState(true)) {
    switch (state) {
      case GRPC_CHANNEL_READY: co_return std::expected<void, std::string>{};
      case GRPC_CHANNEL_TRANSIENT_FAILURE: co_return std::unexpected(std::string("the connection attempt failed"));
      case GRPC_CHANNEL_SHUTDOWN: co_return std::unexpected(std::string("the channel was shut down"));
      default: break;
    }
    timer.expires_after(interval);
    co_await timer.async_wait(asio::use_awaitable);  // cancellation ends the wait here
    interval = std::min<std::chrono::milliseconds>(interval * 2, 20ms);
  }
}

}  // namespace

std::expected<void, ClientError> require_https_for_credentials(std::string_view endpoint) {
  const auto uri = urls::parse_uri(endpoint);
  if (!uri || !uri->has_scheme()) return std::unexpected(https_required());
  if (uri->scheme_id() == urls::scheme::https) return {};
  if (uri->scheme_id() != urls::scheme::http || !uri->has_authority()) {
    return std::unexpected(https_required());
  }
  const std::string_view host = uri->encoded_host();
  if (host.empty() || !is_numeric_loopback(host)) return std::unexpected(https_required());
  return {};
}

asio::awaitable<std::expected<SorvikClient, ClientError>> connect_client(std::string endpoint) {
  using Result = std::expected<SorvikClient, ClientError>;
  const auto uri = urls::parse_uri(endpoint);
  // Text of only host and port is a URI without scheme: left for the HTTPS rule to refuse.
  if (!uri && (endpoint.empty() || !urls::parse_authority(endpoint))) {
    co_return Result(std::unexpect, ClientError{ClientError::Kind::invalid_uri,
                                                fmt::format("invalid endpoint URI: {}", uri.error().message())});
  }
  if (auto allowed = require_https_for_credentials(endpoint); !allowed) {
    co_return Result(std::unexpect, std::move(allowed.error()));
  }
  // The rule passed, so the text is a URI with an http(s) scheme and a host.
  const bool tls = uri->scheme_id() == urls::scheme::https;

  std::shared_ptr<grpc::ChannelCredentials> credentials;
  if (tls) {
    // Default options: the system's trust roots, no client certificate; the server name
    // checked is the target's host.
    credentials = grpc::SslCredentials(grpc::SslCredentialsOptions{});
    if (!credentials) {
      co_return Result(std::unexpect, ClientError{ClientError::Kind::tls_setup, "cannot set up TLS credentials"});
    }
  } else {
    credentials = grpc::InsecureChannelCredentials();
  }

  grpc::ChannelArguments arguments;
  arguments.SetMaxReceiveMessageSize(kMaxMessageBytes);
  arguments.SetMaxSendMessageSize(kMaxMessageBytes);
  arguments.SetCompressionAlgorithm(GRPC_COMPRESS_NONE);
  const std::string target = grpc_target(*uri, tls);
  auto channel = grpc::CreateCustomChannel(target, credentials, arguments);
  if (!channel) {
    co_return Result(std::unexpect,
                     ClientError{ClientError::Kind::connect, fmt::format("cannot create a channel to {}", target)});
  }
  if (auto connected = co_await wait_until_connected(*channel); !connected) {
    co_return Result(std::unexpect, ClientError{ClientError::Kind::connect,
                                                fmt::format("cannot connect to {}: {}", target, connected.error())});
  }
  co_return SorvikClient(std::move(channel));
}

asio::awaitable<std::expected<sorvik::v1::AccessToken, grpc::Status>> exchange_client_credentials(
    SorvikClient client, std::string client_secret) {
  CredentialServiceStub stub(client.channel());
  sorvik::v1::ExchangeClientCredentialsRequest request;
  request.set_client_secret(std::move(client_secret));
  auto answer = co_await platform::runtime::async_generic_unary_call(
      stub, std::string(kExchangeClientCredentialsMethod), grpc::StubOptions{}, nullptr, std::move(request),
      asio::use_awaitable);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  if (!answer->received) {
    // gRPC's callback API lets an OK answer without a message through; its blocking API
    // refuses it with this status, and so do we.
    co_return std::unexpected(grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "No message returned for unary request"));
  }
  co_return decode_access_token(answer->bytes);
}

}  // namespace store_client
