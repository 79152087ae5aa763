/*
 * Strips Unicode white space from both ends of a UTF-8 string and returns a view into the caller's
 * bytes, so the result is valid only as long as they are. At either end it cuts a candidate
 * sequence, decodes it strictly and removes it only if it is white space. Malformed bytes end the
 * trimming on their side and stay in the result.
 */
#include "prax_sorvik/unicode_trim.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>

namespace prax::sorvik {
namespace {

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

bool is_continuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

// The code point encoded exactly by `bytes`, when they are one well-formed UTF-8 sequence.
std::optional<char32_t> decode_one(std::string_view bytes) {
  if (bytes.empty()) return std::nullopt;
  const auto lead = static_cast<unsigned char>(bytes[0]);
  std::size_t length = 0;
  char32_t value = 0;
  if (lead < 0x80) {
    length = 1;
    value = lead;
  } else if ((lead & 0xE0) == 0xC0) {
    length = 2;
    value = lead & 0x1F;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3;
    value = lead & 0x0F;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4;
    value = lead & 0x07;
  } else {
    return std::nullopt;
  }
  // The slice must be exactly one sequence: for 20 80 the backward scan offers both bytes, and the
  // stray 80 keeps the space from being trimmed.
  if (bytes.size() != length) return std::nullopt;
  for (std::size_t i = 1; i < length; ++i) {
    const auto byte = static_cast<unsigned char>(bytes[i]);
    if (!is_continuation(byte)) return std::nullopt;
    value = (value << 6) | (byte & 0x3F);
  }
  // Overlong forms do not count as the character they spell.
  constexpr char32_t kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
  // C0 A0 spells 0x20, which is below 0x80, so it is not taken for a space.
  if (value < kSmallest[length]) return std::nullopt;
  return value;
}

// Length of the sequence that starts with this lead byte (1 for anything malformed).
std::size_t sequence_length(unsigned char lead) {
  if ((lead & 0xE0) == 0xC0) return 2;
  if ((lead & 0xF0) == 0xE0) return 3;
  if ((lead & 0xF8) == 0xF0) return 4;
  return 1;
}

}  // namespace

std::string_view trim_unicode_white_space(std::string_view text) {
  while (!text.empty()) {
    const std::size_t length = std::min(sequence_length(static_cast<unsigned char>(text.front())), text.size());
    const auto c = decode_one(text.substr(0, length));
    if (!c || !is_white_space(*c)) break;
    text.remove_prefix(length);
  }
  while (!text.empty()) {
    // Steps back over at most three continuation bytes: for E3 80 80 (U+3000) start goes from size
    // - 1 to size - 3.
    std::size_t start = text.size() - 1;
    while (start > 0 && text.size() - start < 4 && is_continuation(static_cast<unsigned char>(text[start]))) --start;
    const auto c = decode_one(text.substr(start));
    if (!c || !is_white_space(*c)) break;
    text.remove_suffix(text.size() - start);
  }
  return text;
}

}  // namespace prax::sorvik
