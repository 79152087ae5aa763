#include "serving/server_state.hpp"

#include <chrono>

namespace platform::backend::detail {

ServerState::ServerState(std::shared_ptr<HandlerSlot> handler_slot, asio::any_io_executor pool)
    : slot(std::move(handler_slot)),
      stop(std::make_shared<runtime::Latch>(pool)),
      controller([stop = stop] { stop->open(); }),
      data(slot, pool),
      diagnostics(slot, pool),
      resource(slot, pool),
      shut_down_(pool) {}

ServerState::~ServerState() {
  host_exit_watch.reset();
  // Calls still waiting for handlers end with UNAVAILABLE; then the server stops at once.
  slot->close();
  std::call_once(shutdown_once_, [] {});
  if (shutdown_thread_.joinable()) shutdown_thread_.join();
  if (server && !shut_down_.is_open()) shutdown_now();
}

void ServerState::begin_shutdown() {
  std::call_once(shutdown_once_, [this] {
    slot->close();
    shutdown_thread_ = std::thread([this] { shutdown_now(); });
  });
}

void ServerState::shutdown_now() {
  if (server) {
    // A deadline of now cancels every call in progress instead of waiting for it.
    server->Shutdown(std::chrono::system_clock::now());
    server->Wait();
  }
  shut_down_.open();
}

}  // namespace platform::backend::detail
