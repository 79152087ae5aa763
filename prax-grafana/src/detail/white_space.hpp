#pragma once

#include <string_view>

namespace prax::grafana::detail {

// The text without Unicode White_Space at either end (U+0009..U+000D, space, U+0085,
// U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000), as a search
// text is trimmed before it becomes a full-text match. Bytes that are not well-formed
// UTF-8 count as text and stop the trim.
std::string_view trim_white_space(std::string_view text) noexcept;

}  // namespace prax::grafana::detail
