#pragma once

// Strict reading of small JSON records (query targets, data-source settings).
//
// simdjson's DOM keeps every member of an object in document order, so a key that occurs
// twice is seen twice and can be refused; nlohmann's parser would silently keep one.
// Error texts name the record member that was being read, never the value found, so a
// refused secret never reaches an error message; every refusal ends with its position in
// the document (" at line L column C").

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <simdjson.h>

#include <prax_sorvik/error.hpp>
#include <prax_sorvik/json_document.hpp>

namespace prax::grafana::detail {

using JsonElement = simdjson::dom::element;

// The object or array an element holds (empty when it holds another kind). Bound to a
// named value so that range-for never iterates a member of a destroyed temporary.
inline simdjson::dom::object object_of(const JsonElement& element) {
  simdjson::dom::object object;
  if (element.get_object().get(object)) return {};
  return object;
}
inline simdjson::dom::array array_of(const JsonElement& element) {
  simdjson::dom::array array;
  if (element.get_array().get(array)) return {};
  return array;
}

using prax::sorvik::JsonDocument;
using prax::sorvik::JsonStep;

// "a string", "an object", ... for error texts. A number beyond what the DOM holds is
// named by its form: "an integer" when whole, "a float" otherwise.
std::string_view json_kind_name(const JsonElement& element, const JsonDocument& document) noexcept;

// "invalid type[ for `member`]: <kind found>, expected <expected>", without a position.
std::string invalid_type_text(std::string_view member, const JsonElement& found, const JsonDocument& document,
                              std::string_view expected);

// Where one member's value lies, for placing its refusals.
class ValuePlace {
 public:
  ValuePlace(const JsonDocument& document, JsonStep step) : document_(&document), step_(step) {}

  const JsonDocument& document() const noexcept { return *document_; }
  // A refusal placed at the value, or at a part of it.
  prax::Error refuse(std::string_view message) const { return prax::Error(document_->positioned(message, {step_})); }
  prax::Error refuse(std::string_view message, JsonStep inner) const {
    return prax::Error(document_->positioned(message, {step_, inner}));
  }
  prax::Error invalid_type(std::string_view member, const JsonElement& found, std::string_view expected) const {
    return refuse(invalid_type_text(member, found, *document_, expected));
  }
  prax::Error invalid_type(std::string_view member, const JsonElement& found, std::string_view expected,
                           JsonStep inner) const {
    return refuse(invalid_type_text(member, found, *document_, expected), inner);
  }

 private:
  const JsonDocument* document_;
  JsonStep step_;
};

// Parses the whole document. An empty document is read as "{}"; only JSON whitespace may
// surround the value; nesting deeper than kMaxRecordLevels (the document itself the first
// level) is refused. Refusals read "invalid JSON: <reader's text> at line L column C".
inline constexpr std::size_t kMaxRecordLevels = 1024;
prax::Result<JsonDocument> parse_record_document(std::string_view json);

prax::Result<std::string> read_text(const JsonElement& value, std::string_view member, const ValuePlace& place);

// Walks a record written either as an object (members matched by exact name; unknown
// members skipped with their values; a known member given twice refused) or as an array
// (values taken positionally; more than N refused). `read_member(index, value)` reads one
// member, placing its refusals with the ValuePlace, and returns prax::Result<void>. Any
// other top-level kind is refused.
template <std::size_t N, typename ReadMember>
prax::Result<void> read_record(const JsonDocument& document, std::string_view record_name,
                               const std::array<std::string_view, N>& member_names, ReadMember&& read_member) {
  const JsonElement root = document.root();
  if (root.is_object()) {
    std::array<bool, N> seen{};
    std::size_t ordinal = 0;
    for (auto member : object_of(root)) {
      const std::size_t at = ordinal++;
      std::size_t index = 0;
      while (index < N && member_names[index] != member.key) ++index;
      if (index == N) continue;
      if (seen[index]) {
        return std::unexpected(prax::Error(
            document.positioned(fmt::format("duplicate field `{}`", member_names[index]), {JsonStep::key(at)})));
      }
      seen[index] = true;
      prax::Result<void> read = read_member(index, member.value, ValuePlace(document, JsonStep::value(at)));
      if (!read) return read;
    }
    return {};
  }
  if (root.is_array()) {
    auto elements = array_of(root);
    if (elements.size() > N) {
      return std::unexpected(prax::Error(document.positioned(
          fmt::format("invalid length {}, expected {} with at most {} elements", elements.size(), record_name, N),
          {JsonStep::element(N)})));
    }
    std::size_t index = 0;
    for (auto element : elements) {
      prax::Result<void> read = read_member(index, element, ValuePlace(document, JsonStep::element(index)));
      if (!read) return read;
      ++index;
    }
    return {};
  }
  return std::unexpected(prax::Error(
      document.positioned(invalid_type_text("", root, document, fmt::format("struct {}", record_name)), {})));
}

}  // namespace prax::grafana::detail
