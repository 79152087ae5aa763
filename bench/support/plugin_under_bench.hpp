#pragma once

// The plugin process a benchmark drives and the host's channel to it. The binary is this
// build's (PRAX_GRAFANA_BINARY) unless `binary_variable` names another build's, so that two
// builds can be compared under the same benchmark.

#include <climits>
#include <cstdlib>
#include <memory>
#include <string>

#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/support/channel_arguments.h>

#include "plugin_environment.hpp"
#include <host/plugin_process.hpp>

namespace bench_support {

// The options that start the plugin: its binary, the extra environment read from
// `environment_variable` (see plugin_environment) and `roots` as its trusted roots.
inline testing::host::PluginProcessOptions plugin_under_bench(const char* binary_variable,
                                                              const char* environment_variable,
                                                              const std::string& roots) {
  testing::host::PluginProcessOptions process;
  const char* other_binary = std::getenv(binary_variable);
  process.binary = other_binary != nullptr && *other_binary != '\0' ? other_binary : PRAX_GRAFANA_BINARY;
  process.extra_environment = plugin_environment(environment_variable);
  process.extra_environment["GRPC_DEFAULT_SSL_ROOTS_FILE_PATH"] = roots;
  return process;
}

// The host's channel to the plugin at `address`, taking answers of any size.
inline std::shared_ptr<grpc::Channel> host_channel(const std::string& address) {
  grpc::ChannelArguments arguments;
  arguments.SetMaxReceiveMessageSize(INT_MAX);
  return grpc::CreateCustomChannel(address, grpc::InsecureChannelCredentials(), arguments);
}

}  // namespace bench_support
