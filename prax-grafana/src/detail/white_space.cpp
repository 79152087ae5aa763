/*
 * Narrows a view from both ends by whole characters, using one forward-reading matcher for both;
 * nothing is copied, so the result points into the caller's text.
 */
#include "detail/white_space.hpp"

#include <cstddef>

namespace prax::grafana::detail {
namespace {

bool is_white_space(char32_t c) noexcept {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// Every White_Space character is one to three UTF-8 bytes. The length of the
// White_Space character that `text` starts with, or 0.
std::size_t leading_white_space(std::string_view text) noexcept {
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  if (text.empty()) return 0;
  if (byte(0) < 0x80) return is_white_space(byte(0)) ? 1 : 0;
  if (byte(0) == 0xC2 && text.size() >= 2) return (byte(1) == 0x85 || byte(1) == 0xA0) ? 2 : 0;
  if ((byte(0) == 0xE1 || byte(0) == 0xE2 || byte(0) == 0xE3) && text.size() >= 3 && (byte(1) & 0xC0) == 0x80 &&
      (byte(2) & 0xC0) == 0x80) {
    // Joins 4, 6 and 6 payload bits: E2 80 89 gives 0x2009, which is white space, so the answer is
    // 3.
    const char32_t c = (char32_t{byte(0)} & 0x0F) << 12 | (char32_t{byte(1)} & 0x3F) << 6 | (char32_t{byte(2)} & 0x3F);
    return is_white_space(c) ? 3 : 0;
  }
  return 0;
}

}  // namespace

std::string_view trim_white_space(std::string_view text) noexcept {
  while (std::size_t n = leading_white_space(text)) text.remove_prefix(n);
  for (;;) {
    std::size_t trailing = 0;
    for (std::size_t n = 1; n <= 3 && n <= text.size(); ++n) {
      // The matcher reads forwards, so suffixes of one to three bytes are tried, and a match must
      // fill the suffix. For C2 A0 the lone A0 gives 0, then both bytes give 2. For " a" the
      // two-byte suffix gives 1, so the letter stays.
      if (leading_white_space(text.substr(text.size() - n)) == n) {
        trailing = n;
        break;
      }
    }
    if (trailing == 0) break;
    text.remove_suffix(trailing);
  }
  return text;
}

}  // namespace prax::grafana::detail
