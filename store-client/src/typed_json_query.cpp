/*
 * Builds size-limited filter expressions whose compared values are held as JSON text. A leaf comes
 * from field_predicate, which checks the field name and then encodes the scalar;
 * full_text_predicate puts a blank-text check in front of it, and combine_predicates joins
 * finished predicates under one conjunction or disjunction. Predicates built here carry their
 * depth and node count, so a parent's limits are checked from its children's totals without
 * walking their trees. Failures are returned as a PredicateError, whose texts come from one table.
 */
#include "store_client/typed_json_query.hpp"

#include <array>
#include <cmath>
#include <cstddef>
#include <limits>
#include <optional>

#include <nlohmann/json.hpp>

#include "store_client/outward_text.hpp"

namespace store_client {
namespace {

// Rows of the table below are found by the enumerator's numeric value, so their order must follow
// PredicateError, and a new enumerator needs its row at the same index.
struct ErrorTexts {
  std::string_view display;
  std::string_view debug;
};

// Outward text: keep byte for byte (each display text).
constexpr std::array<ErrorTexts, 9> kErrorTexts{{
    {"predicate field must be non-empty and contain no NUL", "InvalidField"},
    {"IN requires at least one value", "EmptyMembership"},
    {"full-text and phrase predicates require non-empty text", "EmptyText"},
    {"a predicate conjunction requires at least one child", "EmptyConjunction"},
    {"a predicate disjunction requires at least one child", "EmptyDisjunction"},
    {"predicate float must be finite", "NonFiniteFloat"},
    {"predicate scalar could not be encoded as canonical JSON", "ScalarEncoding"},
    {"predicate expression exceeds the maximum depth of 32", "ExpressionTooDeep"},
    {"predicate expression exceeds the maximum node count of 256", "TooManyExpressionNodes"},
}};

constexpr std::string_view display_of(PredicateError error) {
  return kErrorTexts[static_cast<std::size_t>(error)].display;
}
// The texts spell the limits out as digits; these checks tie them to the constants
// combine_predicates enforces, so that one is not changed without the other.
static_assert(states_number(display_of(PredicateError::ExpressionTooDeep), kMaxPredicateDepth));
static_assert(states_number(display_of(PredicateError::TooManyExpressionNodes), kMaxPredicateNodes));

// The run-time lookup, with a bounds check: a value cast from outside the enum, such as 9, gets
// kUnknown. Both possible results have static storage, so views into them stay valid.
const ErrorTexts& texts_of(PredicateError error) {
  static constexpr ErrorTexts kUnknown{"unknown predicate error", "Unknown"};
  const auto index = static_cast<std::size_t>(error);
  return index < kErrorTexts.size() ? kErrorTexts[index] : kUnknown;
}

// The ranges are exact: U+200A is white space, while the zero width space U+200B just after it
// counts as content.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// The next code point of UTF-8 `text` at `position`, or nothing when the bytes there are
// not a well-formed sequence.
std::optional<char32_t> next_code_point(std::string_view text, std::size_t& position) {
  // Needs position < text.size(). On failure position stays where it was.
  const auto lead = static_cast<unsigned char>(text[position]);
  std::size_t length = 0;
  char32_t value = 0;
  // The least value that needs this many bytes; anything below it is an overlong encoding. E2 80
  // 83 goes 0x2, 0x80, 0x2003, which is at least 0x800 and so accepted, while C0 80 gives 0 and is
  // refused.
  char32_t smallest = 0;
  if (lead < 0x80) {
    ++position;
    return lead;
  } else if ((lead & 0xE0) == 0xC0) {
    length = 2, value = lead & 0x1F, smallest = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3, value = lead & 0x0F, smallest = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4, value = lead & 0x07, smallest = 0x10000;
  } else {
    return std::nullopt;
  }
  if (text.size() - position < length) return std::nullopt;
  for (std::size_t i = 1; i < length; ++i) {
    const auto next = static_cast<unsigned char>(text[position + i]);
    if ((next & 0xC0) != 0x80) return std::nullopt;
    value = (value << 6) | (next & 0x3F);
  }
  if (value < smallest || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return std::nullopt;
  position += length;
  return value;
}

// True when the text is empty or every character is Unicode White_Space. Bytes that are not
// UTF-8 count as content; the JSON writer refuses them later.
bool is_blank(std::string_view text) {
  std::size_t position = 0;
  while (position < text.size()) {
    const std::optional<char32_t> c = next_code_point(text, position);
    if (!c || !is_white_space(*c)) return false;
  }
  return true;
}

// Throws on invalid UTF-8; canonical_json_scalar turns that into ScalarEncoding, so call it only
// from under that try.
std::string json_text(const nlohmann::json& value) {
  // Compact, UTF-8 kept as it is (no \u escapes above 0x1F), strict on invalid UTF-8.
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
}

struct ScalarWriter {
  std::expected<std::string, PredicateError> operator()(const JsonScalar::Null&) const { return "null"; }
  std::expected<std::string, PredicateError> operator()(const JsonScalar::Bool& v) const {
    return v.value ? "true" : "false";
  }
  // An integer's JSON text is its plain decimal digits, which the standard library writes
  // without building a JSON value first.
  std::expected<std::string, PredicateError> operator()(const JsonScalar::I64& v) const {
    return std::to_string(v.value);
  }
  std::expected<std::string, PredicateError> operator()(const JsonScalar::U64& v) const {
    return std::to_string(v.value);
  }
  std::expected<std::string, PredicateError> operator()(const JsonScalar::F64& v) const {
    // The JSON library writes NaN and infinities as null, which would turn the comparison into one
    // with a different value.
    if (!std::isfinite(v.value)) return std::unexpected(PredicateError::NonFiniteFloat);
    // A whole-valued float keeps its fraction: 1.0 becomes 1.0, where the integer 1 becomes 1.
    return json_text(nlohmann::json(v.value));
  }
  std::expected<std::string, PredicateError> operator()(const JsonScalar::String& v) const {
    return json_text(nlohmann::json(v.value));
  }
};

}  // namespace

std::string_view display_text(PredicateError error) { return texts_of(error).display; }

std::string_view debug_text(PredicateError error) { return texts_of(error).debug; }

std::ostream& operator<<(std::ostream& out, PredicateError error) { return out << display_text(error); }

std::expected<std::string, PredicateError> canonical_json_scalar(JsonScalar value) {
  try {
    return std::visit(ScalarWriter{}, value.value);
  } catch (const std::exception&) {
    // The writer's own reason is of no use to callers; the error says what failed.
    return std::unexpected(PredicateError::ScalarEncoding);
  }
}

std::expected<Predicate, PredicateError> field_predicate(std::string field, PredicateOperator op, JsonScalar value) {
  if (field.empty() || field.find('\0') != std::string::npos) {
    return std::unexpected(PredicateError::InvalidField);
  }
  // The name is checked first, so a bad field is reported even when the value could not be encoded
  // either.
  std::expected<std::string, PredicateError> text = canonical_json_scalar(std::move(value));
  if (!text) return std::unexpected(text.error());

  Predicate predicate;
  sorvik::v1::FieldPredicate* comparison = predicate.expression.mutable_field_predicate();
  comparison->set_field(std::move(field));
  // The operator is sent as its enumerator's number, so renumbering PredicateOperator changes what
  // the store receives.
  comparison->set_operator_(static_cast<std::int32_t>(op));
  comparison->add_values(std::move(*text));
  // A leaf is one level and one node; combine_predicates adds its own on top of these.
  predicate.depth = 1;
  predicate.node_count = 1;
  return predicate;
}

std::expected<Predicate, PredicateError> full_text_predicate(std::string field, std::string text) {
  // Blank text is reported ahead of a bad field name. Text with invalid UTF-8 passes here and
  // fails in field_predicate as ScalarEncoding.
  if (is_blank(text)) return std::unexpected(PredicateError::EmptyText);
  return field_predicate(std::move(field), PredicateOperator::FullTextMatch, JsonScalar(std::move(text)));
}

std::expected<Predicate, PredicateError> combine_predicates(std::vector<Predicate> children, bool conjunction) {
  if (children.empty()) {
    return std::unexpected(conjunction ? PredicateError::EmptyConjunction : PredicateError::EmptyDisjunction);
  }
  std::uint32_t deepest = 0;
  for (const Predicate& child : children) deepest = std::max(deepest, child.depth);
  // Without this, adding one would wrap to 0 and slip under the depth limit.
  if (deepest == std::numeric_limits<std::uint32_t>::max()) return std::unexpected(PredicateError::ExpressionTooDeep);
  const std::uint32_t depth = deepest + 1;

  // Starts at one for the combining node itself: three leaves give 4 nodes at depth 2, and a
  // single child is still wrapped.
  std::uint32_t node_count = 1;
  for (const Predicate& child : children) {
    // Compares against the room left, because the sum itself could wrap to a small number.
    if (child.node_count > std::numeric_limits<std::uint32_t>::max() - node_count) {
      return std::unexpected(PredicateError::TooManyExpressionNodes);
    }
    node_count += child.node_count;
  }
  // A child of depth 31 still fits, one of depth 32 does not. Likewise 255 leaves make exactly 256
  // nodes, and one more is refused.
  if (depth > kMaxPredicateDepth) return std::unexpected(PredicateError::ExpressionTooDeep);
  if (node_count > kMaxPredicateNodes) return std::unexpected(PredicateError::TooManyExpressionNodes);

  Predicate combined;
  auto* list = conjunction ? combined.expression.mutable_conjunction()->mutable_children()
                           : combined.expression.mutable_disjunction()->mutable_children();
  list->Reserve(static_cast<int>(children.size()));
  // Only expressions are moved, in the order given; the children's counts are already summed up
  // above.
  for (Predicate& child : children) *list->Add() = std::move(child.expression);
  combined.depth = depth;
  combined.node_count = node_count;
  return combined;
}

}  // namespace store_client
