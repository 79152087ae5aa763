#pragma once

#include <string>
#include <utility>
#include <vector>

#include "telemetry/otlp_env.hpp"

namespace platform::telemetry {

// The name and version this hand-written OTLP layer reports as telemetry.sdk.*; the name
// "opentelemetry" is reserved for the official SDKs, so we use our own.
inline constexpr const char* kSdkName = "prax-telemetry";
inline constexpr const char* kSdkVersion = "0.1.0";

// The entity that produces the telemetry: string attributes with unique keys, kept in
// insertion order. Travels as Resource.attributes in every export.
class Resource {
 public:
  Resource() = default;

  // Sets a key, replacing an existing value of the same key (the updating side wins,
  // even with an empty value).
  void set(std::string key, std::string value);
  // Applies every attribute of `update` on top of this one.
  void merge(const Resource& update);

  // The value of `key`, or nullptr.
  const std::string* find(const std::string& key) const;
  const std::vector<std::pair<std::string, std::string>>& attributes() const { return attributes_; }

 private:
  std::vector<std::pair<std::string, std::string>> attributes_;
};

// The default resource of the standard detectors: telemetry.sdk.{name,language,version},
// the service.name fallback ("unknown_service:<executable>"), then OTEL_RESOURCE_ATTRIBUTES
// (percent-decoded; discarded whole when it does not decode), then OTEL_SERVICE_NAME.
Resource default_resource(const EnvLookup& env);

}  // namespace platform::telemetry
