#pragma once

// An injectable environment for the OTLP tests: a fixed map instead of the process's.

#include <map>
#include <optional>
#include <string>

#include "telemetry/otlp_env.hpp"

namespace platform::telemetry::testing {

inline EnvLookup env_of(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(std::string(name));
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

}  // namespace platform::telemetry::testing
