#pragma once

// Serving the host: bind the loopback listener, announce it with the handshake line, then
// answer the host's gRPC calls with the plugin's services until the server ends.
//
//   auto listener = bind_and_handshake(pool.executor());   // before anything else
//   ...build the plugin's services...
//   auto served = co_await serve(std::move(*listener), services);
//
// The server carries the Data, Diagnostics and Resource services, the Stream service
// without handlers (every method answers UNIMPLEMENTED), the standard health service
// with "plugin" SERVING and the plugin client library's controller, whose Shutdown call
// ends serving. Each call runs as its own coroutine on the worker pool; calls that
// arrive between the handshake and serve() wait for serve(). The framework writes nothing
// but the handshake line to standard output and sets up no logging.

#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "backend/detail/raw_handlers.hpp"
#include "backend/detail/typed_handlers.hpp"
#include "backend/plugin_service.hpp"

namespace platform::backend {

namespace detail {
class ServerState;
}

struct ServeOptions {
  // The address text to bind; each address it resolves to is tried in turn.
  std::string bind_address = "127.0.0.1:0";
  // The largest request the server accepts. The host sends up to 2 GiB; gRPC's own default
  // of 4 MiB is too small for large dashboards.
  int max_receive_message_bytes = 16 * 1024 * 1024;
  // When set, serving also ends (as after the host's Shutdown call) on SIGTERM, and once the
  // parent process seen at bind time is gone: the host died and nobody would ever stop this
  // process. The parent is looked at once every `parent_check_interval`. SIGTERM then stays
  // caught for the rest of the process: one that comes after the stop has begun, even after
  // serving has ended, is dropped, so the process finishes its exit as it began it.
  bool watch_host_exit = false;
  std::chrono::milliseconds parent_check_interval{1000};
};

// A started gRPC server on the bound address, waiting for its services (serve()).
class Listener {
 public:
  Listener(Listener&&) noexcept;
  Listener& operator=(Listener&&) noexcept;
  ~Listener();

  // The bound address as dotted IPv4 address, colon, port: "127.0.0.1:40123".
  const std::string& address() const;
  int port() const;

 private:
  friend std::expected<Listener, std::string> bind_listener(asio::any_io_executor, const ServeOptions&);
  friend asio::awaitable<std::expected<void, std::string>> serve_handlers(Listener,
                                                                          std::shared_ptr<detail::RawHandlers>);
  explicit Listener(std::shared_ptr<detail::ServerState> state);

  std::shared_ptr<detail::ServerState> state_;
};

// Binds the server: every address `options.bind_address` resolves to is tried in turn and
// the first that binds is kept. Calls run on `pool`. Error: why no address could be bound.
std::expected<Listener, std::string> bind_listener(asio::any_io_executor pool, const ServeOptions& options = {});

// bind_listener(), then the handshake line on standard output. Nothing reaches standard
// output when binding fails. Error: the bind or write failure.
std::expected<Listener, std::string> bind_and_handshake(asio::any_io_executor pool, const ServeOptions& options = {});

// Serves the host with `handlers` on the listener until the host's Shutdown call (or, with
// `watch_host_exit`, SIGTERM or the host's exit), which may also have come before. Then the
// server shuts down: calls in progress are cancelled as a host cancellation would cancel
// them. Completes once the server has ended: success, or the serving error. Cancelling it
// shuts the server down the same way and then completes with success.
asio::awaitable<std::expected<void, std::string>> serve_handlers(Listener listener,
                                                                 std::shared_ptr<detail::RawHandlers> handlers);

// serve_handlers() for a plugin's typed services and readers.
template <PluginModel M>
asio::awaitable<std::expected<void, std::string>> serve(Listener listener, Services<M> services) {
  co_return co_await serve_handlers(std::move(listener),
                                    std::make_shared<detail::TypedHandlers<M>>(std::move(services)));
}

}  // namespace platform::backend
