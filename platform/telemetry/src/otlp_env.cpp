/*
 * Reads environment variables through a replaceable lookup and supplies the small text helpers
 * that the configuration readers build on. The string views that trim() and split_key_values()
 * return point into the caller's text, so that text has to outlive them. Malformed text gives
 * nullopt or a skipped member, and reporting it is left to callers through warn().
 */
#include "telemetry/otlp_env.hpp"

#include <cstdio>
#include <cstdlib>

#include "otlp_env_parse.hpp"

namespace platform::telemetry {

EnvLookup process_environment() {
  return [](std::string_view name) -> std::optional<std::string> {
    // getenv needs a terminated string, which a string_view does not promise; the result is copied
    // because a later change to the environment may overwrite it.
    const char* value = std::getenv(std::string(name).c_str());
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  };
}

namespace detail {

std::optional<std::string> non_empty(const EnvLookup& env, std::string_view name) {
  auto value = env(name);
  if (!value || value->empty()) return std::nullopt;
  return value;
}

std::string_view trim(std::string_view text) {
  const auto first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t");
  return text.substr(first, last - first + 1);
}

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    // Plain ASCII mapping, so the result does not change with the process locale.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

namespace {
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

std::optional<std::string> percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out.push_back(text[i]);
      continue;
    }
    // Both digits must exist: "a%4" fails here, while "%41" gives 4 * 16 + 1 = 65, the letter A.
    if (i + 2 >= text.size()) return std::nullopt;
    const int high = hex_digit(text[i + 1]);
    const int low = hex_digit(text[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    out.push_back(static_cast<char>(high * 16 + low));
    i += 2;
  }
  return out;
}

std::vector<std::pair<std::string_view, std::string_view>> split_key_values(std::string_view text) {
  std::vector<std::pair<std::string_view, std::string_view>> members;
  while (!text.empty()) {
    // Splits before any decoding, so a comma inside a value has to be written as %2C. "a=1,
    // b=x=y,c" gives (a, 1) and (b, x=y).
    const auto comma = text.find(',');
    const std::string_view member = trim(text.substr(0, comma));
    text = comma == std::string_view::npos ? std::string_view{} : text.substr(comma + 1);
    const auto eq = member.find('=');
    if (eq == std::string_view::npos) continue;
    members.emplace_back(trim(member.substr(0, eq)), trim(member.substr(eq + 1)));
  }
  return members;
}

void warn(std::string_view message) {
  std::fprintf(stderr, "prax-telemetry: %.*s\n", static_cast<int>(message.size()), message.data());
}

}  // namespace detail
}  // namespace platform::telemetry
