/*
 * Reads short JSON texts into JSON values, unsigned integers, doubles or label texts. Each public
 * reader first tries a direct path for plain numbers or strings and falls back to parse_json,
 * which itself hands whatever it cannot settle to the simdjson reader. The direct paths must give
 * the same outcome as the slow one, since callers cannot tell which was taken. Results own their
 * data, so the input text need only live during the call.
 */
#include "detail/json_value.hpp"

#include <charconv>
#include <cmath>
#include <limits>

#include <fmt/format.h>
#include <simdjson.h>

#include <prax_sorvik/json_text.hpp>

namespace prax::grafana::detail {
namespace {

// Also bounds the recursion of from_element, which goes one call deeper for each nested array or
// object.
constexpr std::size_t kMaxJsonDepth = 128;

// JSON allows just these four characters as whitespace; isspace would also accept a form feed or
// vertical tab.
bool is_json_whitespace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::string_view trim_json_whitespace(std::string_view text) {
  while (!text.empty() && is_json_whitespace(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_json_whitespace(text.back())) text.remove_suffix(1);
  return text;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The JSON number grammar: -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
struct NumberShape {
  // The other two flags are set while scanning and may be true for a text that turns out
  // malformed, so test this one first: "12x" leaves integer true and valid false.
  bool valid = false;
  bool integer = false;
  bool negative = false;
};

// Walks the grammar once without computing a value. For "-1.5e3" it sets negative, clears integer
// at the point and ends at index 6, the text's length, so the shape is valid. "1." stops at the
// missing digit and stays invalid.
NumberShape number_shape(std::string_view text) {
  NumberShape shape;
  std::size_t i = 0;
  const std::size_t n = text.size();
  if (i < n && text[i] == '-') {
    shape.negative = true;
    ++i;
  }
  if (i == n || !is_digit(text[i])) return shape;
  // A leading zero must stand alone: for "01" the scan stops at index 1 of 2, and the final length
  // test refuses it.
  if (text[i] == '0') {
    ++i;
  } else {
    while (i < n && is_digit(text[i])) ++i;
  }
  shape.integer = true;
  if (i < n && text[i] == '.') {
    shape.integer = false;
    ++i;
    if (i == n || !is_digit(text[i])) return shape;
    while (i < n && is_digit(text[i])) ++i;
  }
  if (i < n && (text[i] == 'e' || text[i] == 'E')) {
    shape.integer = false;
    ++i;
    if (i < n && (text[i] == '+' || text[i] == '-')) ++i;
    if (i == n || !is_digit(text[i])) return shape;
    while (i < n && is_digit(text[i])) ++i;
  }
  shape.valid = i == n;
  return shape;
}

// A number in JSON grammar, or nothing when the full reader must decide (a float that
// does not fit a double).
std::optional<nlohmann::json> read_number(std::string_view text, const NumberShape& shape) {
  const char* first = text.data();
  const char* last = text.data() + text.size();
  // Non-negative integers are stored unsigned, which is the kind parse_json_u64 looks for and
  // which reaches 18446744073709551615. One more than that overflows here and is read as a double
  // below.
  if (shape.integer && !shape.negative) {
    std::uint64_t value = 0;
    if (auto [end, ec] = std::from_chars(first, last, value); ec == std::errc() && end == last) {
      return nlohmann::json(value);
    }
  } else if (shape.integer) {
    std::int64_t value = 0;
    if (auto [end, ec] = std::from_chars(first, last, value); ec == std::errc() && end == last) {
      return nlohmann::json(value);
    }
  }
  // A fraction, an exponent, or an integer beyond 64 bits: the nearest double.
  double value = 0;
  if (auto [end, ec] = std::from_chars(first, last, value); ec == std::errc() && end == last) {
    return nlohmann::json(value);
  }
  return std::nullopt;
}

// A string literal without escapes: its content is the text between the quotes.
std::optional<std::string_view> plain_string(std::string_view text) {
  // The length test comes first because a lone quote is both the front and the back of its text.
  if (text.size() < 2 || text.front() != '"' || text.back() != '"') return std::nullopt;
  std::string_view content = text.substr(1, text.size() - 2);
  for (char c : content) {
    // An inner quote means that this is not one literal, as in "a" "b", and a backslash needs
    // decoding. Raw control characters are not allowed in JSON strings, so the full reader gets to
    // refuse them. The cast matters where char is signed: UTF-8 bytes from 0x80 up would otherwise
    // count as below 0x20.
    if (c == '"' || c == '\\' || static_cast<unsigned char>(c) < 0x20) return std::nullopt;
  }
  if (!simdjson::validate_utf8(content.data(), content.size())) return std::nullopt;
  return content;
}

// Copies the parsed tree into a JSON value that no longer depends on the parser. The value_unsafe
// calls rely on the switch having matched the element's type first.
nlohmann::json from_element(const simdjson::dom::element& element) {
  switch (element.type()) {
    case simdjson::dom::element_type::ARRAY: {
      nlohmann::json array = nlohmann::json::array();
      simdjson::dom::array elements;
      if (!element.get_array().get(elements)) {
        for (auto item : elements) array.push_back(from_element(item));
      }
      return array;
    }
    case simdjson::dom::element_type::OBJECT: {
      nlohmann::json object = nlohmann::json::object();
      simdjson::dom::object members;
      if (!element.get_object().get(members)) {
        // A repeated key keeps its last value, as a map-building reader does.
        for (auto member : members) object[std::string(member.key)] = from_element(member.value);
      }
      return object;
    }
    case simdjson::dom::element_type::INT64: {
      std::int64_t value = element.get_int64().value_unsafe();
      // simdjson reports 5 as INT64. Storing it unsigned gives the same kind of number as
      // read_number does for a bare 5.
      if (value >= 0) return nlohmann::json(static_cast<std::uint64_t>(value));
      return nlohmann::json(value);
    }
    case simdjson::dom::element_type::UINT64: return nlohmann::json(element.get_uint64().value_unsafe());
    case simdjson::dom::element_type::DOUBLE: return nlohmann::json(element.get_double().value_unsafe());
    case simdjson::dom::element_type::STRING: return nlohmann::json(std::string(element.get_string().value_unsafe()));
    case simdjson::dom::element_type::BOOL: return nlohmann::json(element.get_bool().value_unsafe());
    case simdjson::dom::element_type::NULL_VALUE: return nlohmann::json(nullptr);
  }
  return nlohmann::json(nullptr);
}

prax::Result<nlohmann::json> parse_with_full_reader(std::string_view text) {
  simdjson::dom::parser parser(text.size() + simdjson::SIMDJSON_PADDING);
  if (parser.allocate(text.size(), kMaxJsonDepth)) {
    return std::unexpected(prax::Error("invalid JSON: cannot allocate the reader"));
  }
  simdjson::dom::element element;
  // The last argument lets simdjson copy the text into a padded buffer: it reads past the end of
  // its input, and a string_view promises no room there.
  if (auto error = parser.parse(text.data(), text.size(), true).get(element)) {
    return std::unexpected(prax::Error(fmt::format("invalid JSON: {}", simdjson::error_message(error))));
  }
  // The element points into the local parser, so it must be converted before this function
  // returns.
  return from_element(element);
}

}  // namespace

// Chooses the path by the first character. An empty text, a string with escapes, an array, an
// object or an unknown word ends up at the full reader, which supplies the value or the error.
prax::Result<nlohmann::json> parse_json(std::string_view text) {
  std::string_view trimmed = trim_json_whitespace(text);
  if (!trimmed.empty()) {
    char first = trimmed.front();
    if (first == '-' || is_digit(first)) {
      NumberShape shape = number_shape(trimmed);
      // Refused at once, since no other JSON value starts with a minus sign or a digit.
      if (!shape.valid) return std::unexpected(prax::Error("invalid JSON: malformed number"));
      if (auto number = read_number(trimmed, shape)) return std::move(*number);
    } else if (first == '"') {
      if (auto content = plain_string(trimmed)) return nlohmann::json(std::string(*content));
    } else if (trimmed == "null") {
      return nlohmann::json(nullptr);
    } else if (trimmed == "true") {
      return nlohmann::json(true);
    } else if (trimmed == "false") {
      return nlohmann::json(false);
    }
  }
  return parse_with_full_reader(text);
}

namespace {

// Up to 19 digits without a leading zero always fit 64 bits: the form of nearly every
// time key, read in one pass.
std::optional<std::uint64_t> plain_digits(std::string_view text) {
  // The largest 19-digit number, 9999999999999999999, is below the unsigned 64-bit maximum of
  // 18446744073709551615, so the loop needs no overflow test. "0" itself is accepted.
  if (text.empty() || text.size() > 19 || (text[0] == '0' && text.size() > 1)) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (!is_digit(c)) return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return value;
}

}  // namespace

prax::Result<std::uint64_t> parse_json_u64(std::string_view text) {
  // Surrounding whitespace or a twentieth digit makes this give up, and the general path below
  // takes over.
  if (auto value = plain_digits(text)) return *value;
  std::string_view trimmed = trim_json_whitespace(text);
  NumberShape shape = number_shape(trimmed);
  if (shape.valid && shape.integer && !shape.negative) {
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(trimmed.data(), trimmed.data() + trimmed.size(), value);
    if (ec == std::errc() && end == trimmed.data() + trimmed.size()) return value;
    // Fails here instead of falling through, because parse_json would turn 18446744073709551616
    // into a double and the error would no longer speak of range.
    return std::unexpected(prax::Error("invalid value: integer out of range, expected u64"));
  }
  auto value = parse_json(text);
  if (!value) return std::unexpected(std::move(value.error()));
  if (value->is_number_unsigned()) return value->get<std::uint64_t>();
  if (value->is_number_integer()) return std::unexpected(prax::Error("invalid value: negative integer, expected u64"));
  // Reached by valid JSON of another kind, for instance 1.5, which is refused even though it is a
  // number.
  return std::unexpected(prax::Error(fmt::format("invalid type: {}, expected u64", value->type_name())));
}

prax::Result<std::optional<double>> parse_json_number(std::string_view text) {
  std::string_view trimmed = trim_json_whitespace(text);
  NumberShape shape = number_shape(trimmed);
  // Reads integers straight into a double as well, so large ones are rounded. A number that does
  // not fit a double leaves this block and gets its outcome from parse_json.
  if (shape.valid) {
    double value = 0;
    auto [end, ec] = std::from_chars(trimmed.data(), trimmed.data() + trimmed.size(), value);
    if (ec == std::errc() && end == trimmed.data() + trimmed.size()) {
      // "-0" is the integer zero, not the float minus zero.
      if (shape.integer && value == 0) value = 0;
      return std::optional<double>(value);
    }
  }
  auto value = parse_json(text);
  if (!value) return std::unexpected(std::move(value.error()));
  // An empty optional means valid JSON that is not a number, such as null or a quoted "7"; callers
  // must keep it apart from an error.
  if (!value->is_number()) return std::optional<double>();
  return std::optional<double>(value->get<double>());
}

std::string json_label_text(const nlohmann::json& value) {
  // Strings lose their quotes, so the string "true" and the boolean true give the same label.
  if (value.is_string()) return value.get<std::string>();
  return prax::sorvik::compact_json_text(value);
}

}  // namespace prax::grafana::detail

namespace prax::grafana::detail {

// Tries the string form first, then the integer form. Escaped strings, fractions, words and nested
// values are parsed and printed again, so 2.50 becomes 2.5.
prax::Result<std::string> parse_json_label(std::string_view text) {
  std::string_view trimmed = trim_json_whitespace(text);
  if (auto content = plain_string(trimmed)) return std::string(*content);
  NumberShape shape = number_shape(trimmed);
  // A 64-bit integer prints as its own digits; "-0" is the integer zero.
  if (shape.valid && shape.integer && trimmed != "-0" && trimmed.size() <= 19) return std::string(trimmed);
  auto value = parse_json(text);
  if (!value) return std::unexpected(std::move(value.error()));
  return json_label_text(*value);
}

}  // namespace prax::grafana::detail
