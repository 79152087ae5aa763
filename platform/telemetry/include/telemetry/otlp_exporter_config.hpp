#pragma once

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "telemetry/otlp_env.hpp"

namespace platform::telemetry {

enum class OtlpSignal { traces, metrics };

// Back-off between attempts of one export that failed transiently. All attempts stay
// inside the export's own deadline, so the numbers only shape the retries, never the
// longest wait.
struct RetryPolicy {
  int max_attempts = 5;
  std::chrono::milliseconds initial_backoff{1000};
  std::chrono::milliseconds max_backoff{5000};
  double multiplier = 1.5;
};

// Where and how one signal's exporter sends, from the OTEL_EXPORTER_OTLP_* variables.
struct OtlpExporterConfig {
  std::string url;                                           // full URL, path included
  std::vector<std::pair<std::string, std::string>> headers;  // extra request headers
  std::chrono::milliseconds timeout{10000};                  // per export; 0 = no limit
  bool gzip = false;
  std::string ca_file;      // OTEL_EXPORTER_OTLP_[<S>_]CERTIFICATE (https only)
  std::string client_key;   // OTEL_EXPORTER_OTLP_[<S>_]CLIENT_KEY (PEM, mTLS)
  std::string client_cert;  // OTEL_EXPORTER_OTLP_[<S>_]CLIENT_CERTIFICATE (PEM, mTLS)
  RetryPolicy retry;
};

// The exporter settings of `signal` by the OTLP rules:
// - endpoint: OTEL_EXPORTER_OTLP_<S>_ENDPOINT as-is; else OTEL_EXPORTER_OTLP_ENDPOINT
//   with exactly one "/" and then "v1/traces" / "v1/metrics"; else
//   http://localhost:4318/v1/<signal>. Empty values count as unset.
// - headers: OTEL_EXPORTER_OTLP_<S>_HEADERS replaces OTEL_EXPORTER_OTLP_HEADERS when it
//   yields any header (no merging); "k=v,k2=v2", trimmed, values percent-decoded;
//   members without "=", with an empty key/value, or whose value holds CR/LF are skipped;
//   Content-Type / Content-Encoding cannot be overridden.
// - timeout: integer milliseconds, per-signal first; invalid values count as unset.
// - compression: "gzip" or "none" (case-insensitive); anything else counts as unset.
// - protocol: only http/protobuf is spoken; other values are ignored.
// The metrics temporality variable is not read: the export is always cumulative.
// Fails (error text) when the chosen endpoint is not an http:// or https:// URL.
std::expected<OtlpExporterConfig, std::string> otlp_exporter_config(const EnvLookup& env, OtlpSignal signal);

// "k=v,k2=v2" as above (exposed for the header rules' own tests).
std::vector<std::pair<std::string, std::string>> parse_otlp_headers(std::string_view text);

// A non-negative integer of milliseconds (0..2^31-1), or nullopt when it does not parse.
std::optional<std::chrono::milliseconds> parse_milliseconds(std::string_view text);

}  // namespace platform::telemetry
