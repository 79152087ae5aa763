#pragma once

#include <string_view>

namespace prax::sorvik {

// The text without Unicode White_Space at either end (tab to carriage return, space,
// U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000).
// Bytes that are not valid UTF-8 count as text and stop the trim.
std::string_view trim_unicode_white_space(std::string_view text);

}  // namespace prax::sorvik
