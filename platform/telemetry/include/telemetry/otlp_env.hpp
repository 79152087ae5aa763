#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace platform::telemetry {

// Reads one environment variable. An absent variable is std::nullopt; a variable that is
// present with an empty value is an empty string. Export is switched on by presence alone,
// while the OTLP rules treat an empty value as unset, so the two must stay distinguishable.
// Injectable so tests never touch the process environment.
using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;

// The lookup over the real process environment (getenv).
EnvLookup process_environment();

}  // namespace platform::telemetry
