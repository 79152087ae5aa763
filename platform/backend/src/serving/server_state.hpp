#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <grpcpp/server.h>

#include "runtime/detail/latch.hpp"
#include "serving/handler_slot.hpp"
#include "serving/host_exit_watch.hpp"
#include "serving/host_services.hpp"

namespace platform::backend::detail {

// One bound gRPC server and the services registered on it (which must outlive it).
class ServerState {
 public:
  ServerState(std::shared_ptr<HandlerSlot> slot, asio::any_io_executor pool);
  ~ServerState();

  ServerState(const ServerState&) = delete;
  ServerState& operator=(const ServerState&) = delete;

  // Starts the shutdown on a thread of its own, once: gRPC's Shutdown waits for the calls in
  // progress, whose coroutines need the worker pool, so it must never run there.
  void begin_shutdown();
  // Whether the shutdown that begin_shutdown() started has finished.
  bool shut_down() const noexcept { return shut_down_.load(std::memory_order_acquire); }

  std::shared_ptr<HandlerSlot> slot;
  // Opened by the host's Shutdown call, or by the host exit watch (on its strand: a SIGTERM
  // reaches it as an ordinary completion, never inside the signal handler); serving ends on
  // it. Opening it from any thread, any number of times, never waits. Shared: the watch's
  // last callback may still run while this state goes away.
  std::shared_ptr<runtime::detail::Latch> stop;
  ControllerGrpcService controller;
  DataGrpcService data;
  DiagnosticsGrpcService diagnostics;
  ResourceGrpcService resource;
  StreamGrpcService stream;
  std::unique_ptr<grpc::Server> server;
  // Present when the server was bound with `watch_host_exit`.
  std::unique_ptr<HostExitWatch> host_exit_watch;
  std::string address;
  int port = 0;

 private:
  void shutdown_now();

  std::once_flag shutdown_once_;
  std::thread shutdown_thread_;
  std::atomic<bool> shut_down_{false};
};

}  // namespace platform::backend::detail
