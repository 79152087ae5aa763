#include "prax_sorvik/json_text.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string_view>
#include <system_error>
#include <utility>

#include "detail/json_tokens.hpp"
#include "prax_sorvik/json_number_text.hpp"

namespace prax::sorvik {
namespace {

// dump() writes fixed notation while the decimal point falls within these places.
constexpr int kLowestFixedPoint = -3;   // 0.000ddd, magnitudes from 1e-4
constexpr int kHighestFixedPoint = 15;  // up to 15 digits before the point

constexpr std::size_t kLongestFloat = 32;  // "-d.dddddddddddddddde-308" and the like fit

// Writes the finite `value` as dump() lays a float out, with std::to_chars' shortest
// digits that read back as `value`; returns the end.
char* write_shortest_float(char* out, double value) {
  if (std::signbit(value)) {
    *out++ = '-';
    value = -value;
  }
  if (value == 0) {
    *out++ = '0';
    *out++ = '.';
    *out++ = '0';
    return out;
  }
  // The shortest digits in scientific form, "d.ddde+XX"; then value = 0.ddd x 10^point.
  char scientific[kLongestFloat];
  const auto written = std::to_chars(scientific, scientific + sizeof scientific, value, std::chars_format::scientific);
  char digits[kLongestFloat];
  int count = 0;
  const char* at = scientific;
  for (; *at != 'e'; ++at) {
    if (*at != '.') digits[count++] = *at;
  }
  const char* exponent_digits = at + (at[1] == '-' || at[1] == '+' ? 2 : 1);
  int exponent = 0;
  std::from_chars(exponent_digits, written.ptr, exponent);
  if (at[1] == '-') exponent = -exponent;
  const int point = exponent + 1;

  const auto copy = [&out](const char* from, int size) {
    for (int i = 0; i < size; ++i) *out++ = from[i];
  };
  if (count <= point && point <= kHighestFixedPoint) {  // ddd000.0
    copy(digits, count);
    for (int i = count; i < point; ++i) *out++ = '0';
    *out++ = '.';
    *out++ = '0';
    return out;
  }
  if (0 < point && point <= kHighestFixedPoint) {  // dd.dd
    copy(digits, point);
    *out++ = '.';
    copy(digits + point, count - point);
    return out;
  }
  if (kLowestFixedPoint <= point && point <= 0) {  // 0.00ddd
    *out++ = '0';
    *out++ = '.';
    for (int i = point; i < 0; ++i) *out++ = '0';
    copy(digits, count);
    return out;
  }
  *out++ = digits[0];  // d.ddde+XX
  if (count > 1) {
    *out++ = '.';
    copy(digits + 1, count - 1);
  }
  *out++ = 'e';
  *out++ = exponent < 0 ? '-' : '+';
  const int magnitude = std::abs(exponent);
  if (magnitude < 10) *out++ = '0';
  return std::to_chars(out, out + 4, magnitude).ptr;
}

// What kinds of number a value holds, found in one walk that stops once it has seen both.
// Most values hold neither, and looking through the value is cheaper than through its
// text. The depth is bounded by the readers that built the value.
struct HeldNumbers {
  bool floats = false;
  bool texts = false;  // numbers carried as their own text (json_number_text.hpp)
};

template <typename Json>
void find_held_numbers(const Json& value, HeldNumbers& held) {
  if (held.floats && held.texts) return;
  switch (value.type()) {
    case Json::value_t::number_float: held.floats = true; return;
    case Json::value_t::binary: held.texts = held.texts || json_number_text_of(value).has_value(); return;
    case Json::value_t::object:
    case Json::value_t::array:
      for (const Json& element : value) find_held_numbers(element, held);
      return;
    default: return;
  }
}

template <typename Json>
std::string dump_with_shortest_floats(const Json& value) {
  HeldNumbers held;
  find_held_numbers(value, held);
  std::string text;
  if (held.texts) {
    detail::append_compact(text, value);
  } else {
    text = value.dump(-1, ' ', false, Json::error_handler_t::replace);
  }
  if (!held.floats) return text;
  return with_shortest_floats(std::move(text));
}

}  // namespace

std::string with_shortest_floats(std::string text) {
  std::string rewritten;
  std::size_t copied = 0;  // text before this is in `rewritten` already
  for (std::size_t at = detail::next_number_token(text, 0); at < text.size();
       at = detail::next_number_token(text, at)) {
    const std::size_t start = at;
    at = detail::number_token_end(text, at);
    const std::string_view token(text.data() + start, at - start);
    if (token.find_first_of(".eE") == std::string_view::npos) continue;
    double number = 0;
    const auto read = std::from_chars(token.data(), token.data() + token.size(), number);
    if (read.ec != std::errc() || read.ptr != token.data() + token.size() || !std::isfinite(number)) continue;
    char shortest[kLongestFloat];
    const std::string_view form(shortest, static_cast<std::size_t>(write_shortest_float(shortest, number) - shortest));
    if (form == token) continue;
    if (rewritten.empty()) rewritten.reserve(text.size());
    rewritten.append(text, copied, start - copied);
    rewritten.append(form);
    copied = at;
  }
  if (rewritten.empty()) return text;
  rewritten.append(text, copied);
  return rewritten;
}

std::string compact_json_text(const nlohmann::json& value) { return dump_with_shortest_floats(value); }
std::string compact_json_text(const nlohmann::ordered_json& value) { return dump_with_shortest_floats(value); }

}  // namespace prax::sorvik
