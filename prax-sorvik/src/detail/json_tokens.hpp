#pragma once

// Walking the tokens of a JSON text by its bytes alone, without parsing it: the rewrites of
// number texts (wide exponents before a read, shortest floats after a write) and the
// placing of a part of a document walk the text with these. Strings are skipped whole,
// escapes included, so no digit or bracket inside one is taken for a token. A malformed text
// is walked just as far; its faults are for the parser to place.

#include <cstddef>
#include <string_view>

namespace prax::sorvik::detail {

// Where the string whose opening quote is at `at` ends: just past its closing quote, or
// text.size() when it has none.
constexpr std::size_t skip_json_string(std::string_view text, std::size_t at) {
  ++at;  // the opening quote
  while (at < text.size()) {
    if (text[at] == '\\') {
      at += 2;
    } else if (text[at] == '"') {
      return at + 1;
    } else {
      ++at;
    }
  }
  return text.size();
}

// Whether `c` may stand in a number token.
constexpr bool in_number_token(char c) {
  return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E';
}

// Where the next number token at or after `at` begins, outside strings; text.size() when
// there is none.
constexpr std::size_t next_number_token(std::string_view text, std::size_t at) {
  while (at < text.size()) {
    const char c = text[at];
    if (c == '"') {
      at = skip_json_string(text, at);
      continue;
    }
    if (c == '-' || (c >= '0' && c <= '9')) return at;
    ++at;
  }
  return text.size();
}

// Where the number token that begins at `at` ends.
constexpr std::size_t number_token_end(std::string_view text, std::size_t at) {
  while (at < text.size() && in_number_token(text[at])) ++at;
  return at;
}

}  // namespace prax::sorvik::detail
