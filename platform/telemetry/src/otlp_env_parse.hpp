#pragma once

// Small text rules shared by the OTLP environment readers.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "telemetry/otlp_env.hpp"

namespace platform::telemetry::detail {

// The variable's value when it is present and non-empty (the OTLP rule: empty = unset).
std::optional<std::string> non_empty(const EnvLookup& env, std::string_view name);

std::string_view trim(std::string_view text);
std::string lower(std::string_view text);

// "%XX" sequences decoded; nullopt when a "%" is not followed by two hex digits.
std::optional<std::string> percent_decode(std::string_view text);

// "k=v,k2=v2" split into trimmed members at their first "="; members without "=" are
// skipped. Keys and values are returned raw (not decoded).
std::vector<std::pair<std::string_view, std::string_view>> split_key_values(std::string_view text);

// Writes one warning line about the telemetry set-up to standard error. Never includes
// variable values, which may hold credentials.
void warn(std::string_view message);

}  // namespace platform::telemetry::detail
