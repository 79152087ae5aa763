#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <grpcpp/server.h>

#include "runtime/latch.hpp"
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
  // Completes once the shutdown that begin_shutdown() started has finished, or with
  // operation_aborted when the waiting coroutine is cancelled.
  asio::awaitable<boost::system::error_code> wait_shut_down() { return shut_down_.wait(); }

  std::shared_ptr<HandlerSlot> slot;
  // Opened by the host's Shutdown call, or by the host exit watch (on its strand: a SIGTERM
  // reaches it as an ordinary completion, never inside the signal handler); serving ends on
  // it. Opening it from any thread, any number of times, never waits. Shared: the watch's
  // last callback may still run while this state goes away.
  std::shared_ptr<runtime::Latch> stop;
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
  // Opened by the shutdown thread once gRPC's Shutdown and Wait have returned.
  runtime::Latch shut_down_;
};

}  // namespace platform::backend::detail
