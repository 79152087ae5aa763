/*
 * Turns OTLP environment variables into the settings for one signal's HTTP exporter.
 * otlp_exporter_config() asks for the signal's own variable first and falls back to the general
 * one, option by option; a timeout or compression that neither supplies keeps its default. Only an
 * unusable endpoint is an error: a bad timeout, compression or protocol gives a warning, and a bad
 * header is skipped. Empty variables count as unset throughout.
 */
#include "telemetry/otlp_exporter_config.hpp"

#include <charconv>
#include <cstdint>

#include "otlp_env_parse.hpp"

namespace platform::telemetry {

namespace {

constexpr std::string_view kDefaultBase = "http://localhost:4318/";

std::string_view signal_name(OtlpSignal signal) { return signal == OtlpSignal::traces ? "TRACES" : "METRICS"; }
std::string_view signal_path(OtlpSignal signal) { return signal == OtlpSignal::traces ? "v1/traces" : "v1/metrics"; }

std::string per_signal(OtlpSignal signal, std::string_view option) {
  return "OTEL_EXPORTER_OTLP_" + std::string(signal_name(signal)) + "_" + std::string(option);
}
std::string general(std::string_view option) { return "OTEL_EXPORTER_OTLP_" + std::string(option); }

// A per-signal endpoint is used exactly as given, while the general one is a base to which the
// signal's path is added. Trailing slashes are cut first, so a base ending in "/otlp//" yields
// "/otlp/v1/traces" for traces.
std::string endpoint_url(const EnvLookup& env, OtlpSignal signal) {
  if (auto url = detail::non_empty(env, per_signal(signal, "ENDPOINT"))) return *url;
  std::string base = detail::non_empty(env, general("ENDPOINT")).value_or(std::string(kDefaultBase));
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base + "/" + std::string(signal_path(signal));
}

bool is_http_url(std::string_view url) {
  // Eight characters are enough for the longer prefix, and substr copes with shorter input.
  const std::string low = detail::lower(url.substr(0, 8));
  const auto host_start = low.starts_with("http://") ? 7 : low.starts_with("https://") ? 8 : 0;
  // Needs at least one host character after the prefix; the size test has to come before the
  // index.
  return host_start != 0 && url.size() > static_cast<std::size_t>(host_start) && url[host_start] != '/';
}

// The HTTP exporter sets these two itself to match the body it sends, so a configured copy could
// contradict it.
bool is_reserved_header(std::string_view key) {
  const std::string low = detail::lower(key);
  return low == "content-type" || low == "content-encoding";
}

// nullopt covers both unset and malformed, which is why a bad per-signal value falls through to
// the general variable. A valid 0 is a value and stops the fallback.
std::optional<std::chrono::milliseconds> timeout_from(const EnvLookup& env, const std::string& name) {
  auto text = detail::non_empty(env, name);
  if (!text) return std::nullopt;
  auto value = parse_milliseconds(*text);
  if (!value) detail::warn(name + " is not a whole number of milliseconds; ignored");
  return value;
}

std::optional<bool> gzip_from(const EnvLookup& env, const std::string& name) {
  auto text = detail::non_empty(env, name);
  if (!text) return std::nullopt;
  const std::string value = detail::lower(detail::trim(*text));
  if (value == "gzip") return true;
  // Distinct from nullopt: a per-signal "none" switches compression off even if the general
  // variable says gzip.
  if (value == "none") return false;
  detail::warn(name + " names an unsupported compression; ignored");
  return std::nullopt;
}

}  // namespace

std::optional<std::chrono::milliseconds> parse_milliseconds(std::string_view text) {
  text = detail::trim(text);
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole trimmed text must be consumed, so "250" and " 250 " pass but "5s" and "2.5" do not.
  if (ec != std::errc{} || end != text.data() + text.size() || text.empty()) return std::nullopt;
  if (value < 0 || value > INT32_MAX) return std::nullopt;
  return std::chrono::milliseconds(value);
}

std::vector<std::pair<std::string, std::string>> parse_otlp_headers(std::string_view text) {
  std::vector<std::pair<std::string, std::string>> headers;
  for (const auto& [key, raw_value] : detail::split_key_values(text)) {
    if (key.empty() || raw_value.empty()) continue;
    // Like the Baggage format: a value that does not decode is kept as written.
    std::string value = detail::percent_decode(raw_value).value_or(std::string(raw_value));
    // CR/LF would let a value inject further headers (libcurl sends it raw); a key must
    // not carry ":" or white space for the same reason.
    if (value.find_first_of("\r\n") != std::string::npos || value.empty()) continue;
    if (key.find_first_of(":\r\n \t") != std::string_view::npos) continue;
    if (is_reserved_header(key)) continue;
    bool replaced = false;
    // Header names ignore case, so a repeat overwrites the value in place and keeps the first
    // spelling: "Key=1,key=2" gives one header, Key: 2.
    for (auto& existing : headers) {
      if (detail::lower(existing.first) == detail::lower(key)) {
        existing.second = value;
        replaced = true;
      }
    }
    if (!replaced) headers.emplace_back(std::string(key), std::move(value));
  }
  return headers;
}

std::expected<OtlpExporterConfig, std::string> otlp_exporter_config(const EnvLookup& env, OtlpSignal signal) {
  OtlpExporterConfig config;
  config.url = endpoint_url(env, signal);
  if (!is_http_url(config.url)) return std::unexpected("OTLP endpoint is not an http:// or https:// URL");

  // The per-signal list replaces the general one (no merging): what a signal sends is
  // then always exactly one variable's content.
  auto headers = parse_otlp_headers(detail::non_empty(env, per_signal(signal, "HEADERS")).value_or(""));
  // Also taken when the per-signal list was set but every entry in it was dropped.
  if (headers.empty()) headers = parse_otlp_headers(detail::non_empty(env, general("HEADERS")).value_or(""));
  config.headers = std::move(headers);

  if (auto timeout = timeout_from(env, per_signal(signal, "TIMEOUT"))) {
    config.timeout = *timeout;
  } else if (auto general_timeout = timeout_from(env, general("TIMEOUT"))) {
    config.timeout = *general_timeout;
  }

  if (auto gzip = gzip_from(env, per_signal(signal, "COMPRESSION"))) {
    config.gzip = *gzip;
  } else if (auto general_gzip = gzip_from(env, general("COMPRESSION"))) {
    config.gzip = *general_gzip;
  }

  auto file_option = [&](std::string_view option) {
    return detail::non_empty(env, per_signal(signal, option))
        .or_else([&] { return detail::non_empty(env, general(option)); })
        .value_or("");
  };
  config.ca_file = file_option("CERTIFICATE");
  config.client_key = file_option("CLIENT_KEY");
  config.client_cert = file_option("CLIENT_CERTIFICATE");

  for (const std::string& name : {per_signal(signal, "PROTOCOL"), general("PROTOCOL")}) {
    auto protocol = detail::non_empty(env, name);
    if (protocol && detail::lower(detail::trim(*protocol)) != "http/protobuf") {
      // Export goes on regardless; the break limits this to one warning per call.
      detail::warn(name + " asks for a protocol this exporter does not speak; using http/protobuf");
      break;
    }
  }
  return config;
}

}  // namespace platform::telemetry
