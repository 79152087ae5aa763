#pragma once

// A plugin as the host holds it after start-up: the process, started and handshaken, and a
// client connected to it whose health check answered "plugin" SERVING.

#include <chrono>
#include <expected>
#include <memory>
#include <string>

#include "host/host_client.hpp"
#include "host/plugin_process.hpp"

namespace testing::host {

struct PluginSession {
  // Declared first so that it goes last: the client's calls end before the process is killed.
  std::unique_ptr<PluginProcess> process;
  std::unique_ptr<HostClient> client;
};

// Starts the plugin, connects and checks its health service within `health_timeout`.
// Error: why the start, the handshake or the health check failed.
std::expected<PluginSession, std::string> start_plugin_session(
    const PluginProcessOptions& options, std::chrono::milliseconds health_timeout = kDefaultCallTimeout);

}  // namespace testing::host
