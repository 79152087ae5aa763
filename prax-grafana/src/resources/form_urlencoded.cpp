/*
 * Decodes the query part of a URL into a map of names to values. The text is split on its raw
 * separators first, and each name or value is then decoded on its own in two passes: percent
 * escapes become bytes, and the bytes are made valid UTF-8. Malformed input is never an error
 * here, as bad escapes stay literal and bad bytes are replaced.
 */
#include "prax_grafana/resources/form_urlencoded.hpp"

#include <cstddef>
#include <optional>

namespace prax::grafana {
namespace {

std::optional<unsigned> hex_digit(char c) {
  if (c >= '0' && c <= '9') return static_cast<unsigned>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<unsigned>(c - 'a' + 10);
  if (c >= 'A' && c <= 'F') return static_cast<unsigned>(c - 'A' + 10);
  return std::nullopt;
}

std::string percent_decode(std::string_view encoded) {
  std::string bytes;
  bytes.reserve(encoded.size());
  for (std::size_t i = 0; i < encoded.size(); ++i) {
    const char c = encoded[i];
    if (c == '+') {
      bytes.push_back(' ');
      continue;
    }
    // The remaining size counts the '%' itself, so 3 means both digits are present. "%4" at the
    // end or "%zz" falls through and is copied unchanged.
    if (c == '%' && encoded.size() - i >= 3) {
      const auto high = hex_digit(encoded[i + 1]);
      const auto low = hex_digit(encoded[i + 2]);
      if (high && low) {
        // For "%2F", high is 2 and low is 15, giving byte 0x2F, a slash.
        bytes.push_back(static_cast<char>((*high << 4) | *low));
        i += 2;
        continue;
      }
    }
    bytes.push_back(c);
  }
  return bytes;
}

// The UTF-8 sequence at the start of `text` (never empty): its length when well formed
// (overlong forms, surrogates and values above U+10FFFF are not), else the length of the
// maximal prefix that could have begun one, which is replaced as one unit (at least 1).
struct Utf8Scan {
  std::size_t length = 1;
  bool valid = false;
};

Utf8Scan scan_utf8_sequence(std::string_view text) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(0);
  if (lead < 0x80) return {1, true};
  std::size_t length = 0;
  unsigned char second_low = 0x80;
  unsigned char second_high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) second_low = 0xA0;   // no overlong forms
    if (lead == 0xED) second_high = 0x9F;  // no surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) second_low = 0x90;   // no overlong forms
    if (lead == 0xF4) second_high = 0x8F;  // nothing above U+10FFFF
  } else {
    return {1, false};
  }
  for (std::size_t i = 1; i < length; ++i) {
    const unsigned char low = i == 1 ? second_low : 0x80;
    const unsigned char high = i == 1 ? second_high : 0xBF;
    // A truncated or broken sequence reports the bytes accepted so far. For E2 82 41 the third
    // byte fails at i = 2, so two bytes become one replacement and 0x41 is scanned afresh as "A".
    if (i >= text.size() || byte(i) < low || byte(i) > high) return {i, false};
  }
  return {length, true};
}

constexpr std::string_view kReplacementCharacter = "\xEF\xBF\xBD";

std::string valid_utf8(std::string bytes) {
  std::string_view rest(bytes);
  std::size_t valid = 0;
  for (Utf8Scan scan; valid < rest.size(); valid += scan.length) {
    scan = scan_utf8_sequence(rest.substr(valid));
    if (!scan.valid) break;
  }
  if (valid == rest.size()) return bytes;  // the usual case: nothing to replace

  std::string text(rest.substr(0, valid));
  rest.remove_prefix(valid);
  while (!rest.empty()) {
    const Utf8Scan scan = scan_utf8_sequence(rest);
    if (scan.valid) {
      text.append(rest.substr(0, scan.length));
    } else {
      text.append(kReplacementCharacter);
    }
    // The scan length is at least 1 even for a bad lead byte, so this loop always advances.
    rest.remove_prefix(scan.length);
  }
  return text;
}

}  // namespace

std::string decode_form_component(std::string_view encoded) { return valid_utf8(percent_decode(encoded)); }

FormParameters parse_form_urlencoded(std::string_view query) {
  FormParameters parameters;
  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    // Skips the empty pieces that "a=1&&b=2" or a trailing '&' leaves behind.
    if (pair.empty()) continue;
    const std::size_t equals = pair.find('=');
    // Decoding after the split lets "%26" and "%3D" stand for '&' and '=' inside a value. Without
    // '=' the whole pair is the name.
    std::string name = decode_form_component(pair.substr(0, equals));
    std::string value =
        equals == std::string_view::npos ? std::string() : decode_form_component(pair.substr(equals + 1));
    // The last duplicate wins: "a=1&a=2" leaves a as 2.
    parameters.insert_or_assign(std::move(name), std::move(value));
  }
  return parameters;
}

}  // namespace prax::grafana
