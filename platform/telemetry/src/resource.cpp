/*
 * Builds the list of key/value attributes that describes this process to a telemetry backend.
 * default_resource() layers its sources from weakest to strongest: built-in defaults, then
 * OTEL_RESOURCE_ATTRIBUTES, then OTEL_SERVICE_NAME. Each step goes through set(), which replaces
 * an existing key, so the order of the calls is what decides precedence.
 */
#include "telemetry/resource.hpp"

#include <algorithm>
#include <fstream>

#include "otlp_env_parse.hpp"

namespace platform::telemetry {

void Resource::set(std::string key, std::string value) {
  // A linear search keeps keys unique and in first-insertion order; a replaced value stays at its
  // key's old position.
  auto it = std::find_if(attributes_.begin(), attributes_.end(), [&](const auto& kv) { return kv.first == key; });
  if (it != attributes_.end()) {
    it->second = std::move(value);
  } else {
    attributes_.emplace_back(std::move(key), std::move(value));
  }
}

void Resource::merge(const Resource& update) {
  for (const auto& [key, value] : update.attributes_) set(key, value);
}

// The pointer refers into attributes_, so copy the string if the resource may change while it is
// in use. Null means the key is absent.
const std::string* Resource::find(const std::string& key) const {
  auto it = std::find_if(attributes_.begin(), attributes_.end(), [&](const auto& kv) { return kv.first == key; });
  return it == attributes_.end() ? nullptr : &it->second;
}

namespace {

// The executable's base name, for the "unknown_service:<name>" fallback.
std::string executable_name() {
  // Linux cuts comm to 15 characters: "my_long_service_name" gives
  // "unknown_service:my_long_service". If the file can't be read, name stays empty and the caller
  // falls back to plain "unknown_service".
  std::ifstream comm("/proc/self/comm");
  std::string name;
  std::getline(comm, name);
  return name;
}

// OTEL_RESOURCE_ATTRIBUTES, all or nothing: one member that does not decode discards the
// whole variable, so a half-read value never mislabels the telemetry.
std::optional<Resource> resource_attributes_from_env(const EnvLookup& env) {
  auto text = detail::non_empty(env, "OTEL_RESOURCE_ATTRIBUTES");
  // Unset yields an empty Resource, which merges as a no-op; nullopt is kept for undecodable text,
  // so that only the latter triggers the caller's warning.
  if (!text) return Resource{};
  Resource out;
  for (const auto& [raw_key, raw_value] : detail::split_key_values(*text)) {
    auto key = detail::percent_decode(raw_key);
    auto value = detail::percent_decode(raw_value);
    if (!key || !value) return std::nullopt;
    if (key->empty() || value->empty()) continue;  // skipped like an empty header member
    out.set(std::move(*key), std::move(*value));
  }
  return out;
}

}  // namespace

Resource default_resource(const EnvLookup& env) {
  Resource resource;
  const std::string exe = executable_name();
  resource.set("service.name", exe.empty() ? "unknown_service" : "unknown_service:" + exe);
  resource.set("telemetry.sdk.language", "cpp");
  resource.set("telemetry.sdk.name", kSdkName);
  resource.set("telemetry.sdk.version", kSdkVersion);
  if (auto from_env = resource_attributes_from_env(env)) {
    resource.merge(*from_env);
  } else {
    detail::warn("OTEL_RESOURCE_ATTRIBUTES is not valid percent-encoded text; ignored");
  }
  // Must come after the merge, so that this variable beats a service.name given in
  // OTEL_RESOURCE_ATTRIBUTES.
  if (auto service = detail::non_empty(env, "OTEL_SERVICE_NAME")) resource.set("service.name", *service);
  return resource;
}

}  // namespace platform::telemetry
