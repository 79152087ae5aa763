#pragma once

// Outward texts (what a user, a dashboard or the host sees) are kept byte for byte: people
// and scripts match on them. Each one is marked where it is defined with the line
//   // Outward text: keep byte for byte.
// and a text that states one of the code's limits is checked against that limit, so a
// changed limit cannot leave a stale text behind:
//   static_assert(store_client::states_number(kTooManyTargetsText, kMaxQueryTargets));
// This sits in the lowest layer that has such texts; every layer above already uses it.

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace store_client {

// True when `number`, in decimal, stands in `text` as a whole number: no digit touches it
// on either side.
constexpr bool states_number(std::string_view text, std::uint64_t number) {
  char reversed[20]{};
  std::size_t length = 0;
  do {
    reversed[length++] = static_cast<char>('0' + number % 10);
    number /= 10;
  } while (number != 0);
  char digits[20]{};
  for (std::size_t i = 0; i < length; ++i) digits[i] = reversed[length - 1 - i];
  const std::string_view wanted(digits, length);
  const auto is_digit = [](char c) { return c >= '0' && c <= '9'; };
  for (std::size_t at = text.find(wanted); at != std::string_view::npos; at = text.find(wanted, at + 1)) {
    const bool starts_alone = at == 0 || !is_digit(text[at - 1]);
    const bool ends_alone = at + length == text.size() || !is_digit(text[at + length]);
    if (starts_alone && ends_alone) return true;
  }
  return false;
}

}  // namespace store_client
