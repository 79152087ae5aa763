/*
 * Starts the process, connects a client to the handshake's address and accepts the plugin once its
 * health status is SERVING. On each error the local client and process are destroyed, which kills
 * the plugin.
 */
#include "host/plugin_session.hpp"

namespace testing::host {

namespace {
constexpr int kServing = 1;  // grpc.health.v1 ServingStatus SERVING
}

std::expected<PluginSession, std::string> start_plugin_session(const PluginProcessOptions& options,
                                                               std::chrono::milliseconds health_timeout) {
  auto process = PluginProcess::start(options);
  if (!process) return std::unexpected(std::move(process.error()));
  // parse_handshake accepts "unix" too, so the network is checked before the address is used.
  if ((*process)->handshake().network != "tcp") {
    return std::unexpected("the host client speaks tcp only, the plugin offered " + (*process)->handshake().network);
  }
  auto client = std::make_unique<HostClient>((*process)->handshake().address);
  auto health = client->check_plugin_health(health_timeout);
  if (!health) {
    return std::unexpected("the plugin's health service failed: " + health.error().message +
                           "; stderr: " + (*process)->captured_stderr());
  }
  // The call succeeded here, but with a status other than SERVING.
  if (*health != kServing) {
    return std::unexpected("the plugin's health service answered status " + std::to_string(*health));
  }
  return PluginSession{std::move(*process), std::move(client)};
}

}  // namespace testing::host
