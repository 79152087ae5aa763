/*
 * Binds a gRPC server, announces its address on standard output and serves until it is told to
 * stop. bind_listener splits and resolves the address and tries the candidates through start_on;
 * bind_and_handshake adds the handshake line; serve_handlers then fills the slot on which the
 * running services wait. Listener and serving coroutine share one ServerState, whose stop latch
 * carries the request to end.
 */
#include "backend/serve.hpp"

#include <optional>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <grpcpp/health_check_service_interface.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server_builder.h>
#include <unistd.h>

#include "backend/handshake.hpp"
#include "serving/server_state.hpp"

namespace platform::backend {

namespace {

// The gRPC address text of an endpoint: "a.b.c.d:port" or "[v6]:port".
std::string grpc_address(const asio::ip::tcp::endpoint& endpoint) {
  const std::string host = endpoint.address().to_string();
  const std::string port = std::to_string(endpoint.port());
  return endpoint.address().is_v6() ? "[" + host + "]:" + port : host + ":" + port;
}

struct HostAndPort {
  std::string host;
  std::string port;
};

// Cuts at the last colon, so "[::1]:5000" gives host "::1" and port "5000". Text without a colon,
// or starting with its only colon, gives nullopt. The port is passed on unchecked.
std::optional<HostAndPort> split_address(std::string_view address) {
  const auto colon = address.rfind(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  std::string_view host = address.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  return HostAndPort{std::string(host), std::string(address.substr(colon + 1))};
}

// Tries to start the server on one endpoint; null when it cannot bind there.
std::shared_ptr<detail::ServerState> start_on(const asio::ip::tcp::endpoint& endpoint, asio::any_io_executor pool,
                                              const ServeOptions& options) {
  auto state = std::make_shared<detail::ServerState>(std::make_shared<detail::HandlerSlot>(), pool);
  // Must precede BuildAndStart: otherwise the server has no health check service and the
  // SetServingStatus call below would go through a null pointer.
  grpc::EnableDefaultHealthCheckService(true);
  grpc::ServerBuilder builder;
  // gRPC writes the port it really bound here during BuildAndStart; it stays 0 when binding
  // failed.
  int selected_port = 0;
  builder.AddListeningPort(grpc_address(endpoint), grpc::InsecureServerCredentials(), &selected_port);
  builder.SetMaxReceiveMessageSize(options.max_receive_message_bytes);
  builder.RegisterService(&state->data);
  builder.RegisterService(&state->diagnostics);
  builder.RegisterService(&state->resource);
  builder.RegisterService(&state->stream);
  builder.RegisterService(&state->controller);
  state->server = builder.BuildAndStart();
  if (!state->server || selected_port == 0) {
    state->server.reset();
    return nullptr;
  }
  state->server->GetHealthCheckService()->SetServingStatus("plugin", true);
  if (options.watch_host_exit) {
    // The callback holds the latch alone. Holding the state, which owns the watch, would make a
    // cycle and keep both alive.
    state->host_exit_watch = std::make_unique<detail::HostExitWatch>(pool, ::getppid(), options.parent_check_interval,
                                                                     [stop = state->stop] { stop->open(); });
  }
  state->port = selected_port;
  state->address =
      grpc_address(asio::ip::tcp::endpoint(endpoint.address(), static_cast<unsigned short>(selected_port)));
  return state;
}

}  // namespace

Listener::Listener(std::shared_ptr<detail::ServerState> state) : state_(std::move(state)) {}
Listener::Listener(Listener&&) noexcept = default;
Listener& Listener::operator=(Listener&&) noexcept = default;
Listener::~Listener() = default;

// Not for a moved-from listener, whose state is null; the same holds for port().
const std::string& Listener::address() const { return state_->address; }
int Listener::port() const { return state_->port; }

std::expected<Listener, std::string> bind_listener(asio::any_io_executor pool, const ServeOptions& options) {
  const auto parts = split_address(options.bind_address);
  if (!parts) return std::unexpected("invalid bind address \"" + options.bind_address + "\"");

  // Needed only to construct the resolver. The resolve call below is synchronous, so this context
  // is never run and the calling thread blocks until the lookup ends.
  asio::io_context resolver_context;
  asio::ip::tcp::resolver resolver(resolver_context);
  boost::system::error_code error;
  const auto candidates = resolver.resolve(parts->host, parts->port, error);
  if (error) return std::unexpected("cannot resolve " + options.bind_address + ": " + error.message());
  if (candidates.empty()) return std::unexpected(options.bind_address + " resolved to no address");

  std::string failures;
  for (const auto& candidate : candidates) {
    if (auto state = start_on(candidate.endpoint(), pool, options)) return Listener(std::move(state));
    if (!failures.empty()) failures += ", ";
    failures += grpc_address(candidate.endpoint());
  }
  return std::unexpected("cannot bind any address of " + options.bind_address + " (tried " + failures + ")");
}

std::expected<Listener, std::string> bind_and_handshake(asio::any_io_executor pool, const ServeOptions& options) {
  auto listener = bind_listener(std::move(pool), options);
  if (!listener) return listener;
  // The server already accepts connections at this point, so the host may connect as soon as it
  // reads the line. If the write fails, the listener goes out of scope and its server stops with
  // it.
  auto written = write_handshake(STDOUT_FILENO, handshake_line(listener->address()));
  if (!written) return std::unexpected("cannot write the handshake line: " + written.error());
  return listener;
}

asio::awaitable<std::expected<void, std::string>> serve_handlers(Listener listener,
                                                                 std::shared_ptr<detail::RawHandlers> handlers) {
  std::shared_ptr<detail::ServerState> state = listener.state_;
  // Calls that arrived since the bind are waiting on the slot and go on from here.
  state->slot->install(std::move(handlers));

  // Until the host asks for the end, or this coroutine is cancelled (the wait then ends with
  // operation_aborted): either way serving ends.
  (void)co_await state->stop->wait();
  // A second cancellation cannot stop a shutdown that has begun.
  co_await asio::this_coro::reset_cancellation_state(
      [](asio::cancellation_type) { return asio::cancellation_type::none; });

  // Has to come before the wait below, which completes only when the thread started here has
  // finished.
  state->begin_shutdown();
  // Shutdown runs off the pool (it waits for the calls in progress, which run here); its end
  // is awaited without blocking a worker, and cannot be cancelled (see above).
  (void)co_await state->wait_shut_down();
  co_return std::expected<void, std::string>{};
}

}  // namespace platform::backend
