/*
 * Turns decimal text into an unsigned 64-bit number in two passes: a scan that admits digits
 * alone, then the conversion, which is left with overflow as its practical failure.
 */
#include "detail/unsigned_decimal.hpp"

#include <charconv>

namespace prax::grafana::detail {

prax::Result<std::uint64_t> parse_unsigned_decimal(std::string_view text) {
  if (text.empty()) return std::unexpected(prax::Error("cannot parse integer from empty string"));
  // A single plus is dropped: "++5" leaves "+5", which the digit scan refuses.
  if (text.front() == '+') text.remove_prefix(1);
  // from_chars alone would accept a prefix of the text and never sees a bare "+".
  if (text.empty()) return std::unexpected(prax::Error("invalid digit found in string"));
  for (char c : text) {
    if (c < '0' || c > '9') return std::unexpected(prax::Error("invalid digit found in string"));
  }
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // 18446744073709551615 still fits; 18446744073709551616 passes the digit scan and ends here.
  if (ec == std::errc::result_out_of_range) {
    return std::unexpected(prax::Error("number too large to fit in target type"));
  }
  if (ec != std::errc() || end != text.data() + text.size()) {
    return std::unexpected(prax::Error("invalid digit found in string"));
  }
  return value;
}

}  // namespace prax::grafana::detail
