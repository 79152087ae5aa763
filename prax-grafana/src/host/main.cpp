// The plugin executable. The Grafana host starts it as a child process, reads the
// handshake line from its standard output, and from then on talks to it over gRPC only.

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <expected>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>

#include "prax_grafana/host/connection_cache.hpp"
#include "prax_grafana/host/plugin_service.hpp"
#include "prax_grafana/host/telemetry.hpp"
#include <backend/host_launch.hpp>
#include <backend/memory_release.hpp>
#include <backend/serve.hpp>
#include <runtime/worker_pool.hpp>

namespace asio = boost::asio;

namespace prax::grafana {
namespace {

using PluginMainResult = std::expected<void, std::string>;

// Start-up, serving and the release order after serving. Completes when serving has
// ended: success, or the bind, handshake or serving error. Serving ends when the host
// calls Shutdown, on SIGTERM, or once the host is gone; nothing cancels it.
asio::awaitable<PluginMainResult> plugin_main() {
  auto executor = co_await asio::this_coro::executor;

  // The handshake line comes before anything else; nothing else has been created when
  // binding fails.
  platform::backend::ServeOptions options;
  options.watch_host_exit = true;
  auto listener = platform::backend::bind_and_handshake(executor, options);
  if (!listener) co_return std::unexpected(std::move(listener.error()));

  std::shared_ptr<TelemetryGuard> telemetry_guard;
  if (auto guard = init_telemetry()) telemetry_guard = std::make_shared<TelemetryGuard>(std::move(*guard));

  PluginService service(std::make_shared<ConnectionCache>(), std::move(telemetry_guard));

  PluginMainResult served;
  {
    platform::backend::Services<PraxPluginModel> services{
        std::make_shared<PluginService>(service),
        std::make_shared<PluginService>(service),
        std::make_shared<PluginService>(service),
    };
    // serve() owns the three copies; they are released when it completes.
    served = co_await platform::backend::serve(std::move(*listener), std::move(services));
  }
  // Then this copy: the cache before the guard, so whichever release drops the guard's
  // last reference (shutting telemetry down) comes after every other holder.
  service.connection_cache.reset();
  service.telemetry_guard.reset();
  co_return served;
}

// The error on one line: a line break inside the text would split the host's log entry.
void report_failure(std::string text) {
  for (char& c : text) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  std::fprintf(stderr, "%s\n", text.c_str());
  std::fflush(stderr);
}

}  // namespace
}  // namespace prax::grafana

int main() {
  using prax::grafana::PluginMainResult;

  // Before anything can write: a write to the standard error of a host that has died
  // must fail as an error, not kill the process ahead of its orderly exit.
  platform::backend::ignore_broken_pipes();
  // A Ctrl-C on the host's terminal reaches its plugins too; the host stops them itself.
  platform::backend::ignore_terminal_interrupts();
  // Started by hand, the plugin would serve nobody: say so and bind nothing.
  if (!platform::backend::started_by_host()) {
    const std::string text = platform::backend::not_started_by_host_text("prax-grafana");
    std::fputs(text.c_str(), stderr);
    return 1;
  }

  // Before any thread starts: the allocator's arenas are made as threads first allocate.
  platform::backend::set_up_memory_release();

  std::optional<platform::runtime::WorkerPool> pool;
  try {
    pool.emplace();
  } catch (const std::exception& error) {
    prax::grafana::report_failure(std::string("cannot start the runtime: ") + error.what());
    return 1;
  }

  // Shared with the completion handler, so that the promise outlives its set_value call
  // even when main has already woken up.
  auto finished = std::make_shared<std::promise<PluginMainResult>>();
  auto result = finished->get_future();
  asio::co_spawn(pool->executor(), prax::grafana::plugin_main(),
                 [finished](std::exception_ptr failure, PluginMainResult outcome) {
                   if (failure) {
                     try {
                       std::rethrow_exception(failure);
                     } catch (const std::exception& error) {
                       outcome = std::unexpected(std::string(error.what()));
                     } catch (...) {
                       outcome = std::unexpected(std::string("plugin failed"));
                     }
                   }
                   finished->set_value(std::move(outcome));
                 });
  PluginMainResult outcome = result.get();

  // Coroutines still suspended on the runtime (a store connection's driver and keep-alive,
  // an abandoned operation) are dropped with the process: the runtime's threads stop, and
  // std::_Exit ends the process without running destructors. Their store calls may still
  // be ending on gRPC's own threads, whose reactions post onto the runtime's io_context;
  // destroying that io_context (and, at static destruction, gRPC's and telemetry's
  // globals) while those threads run would race with them.
  pool->stop();
  pool->join();

  int status = 0;
  if (!outcome) {
    prax::grafana::report_failure(std::move(outcome.error()));
    status = 1;
  }
  std::fflush(nullptr);
  std::_Exit(status);
}
