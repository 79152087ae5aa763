#pragma once

// Strict reading of small JSON records (query targets, data-source settings).
//
// simdjson's DOM keeps every member of an object in document order, so a key that occurs
// twice is seen twice and can be refused; nlohmann's parser would silently keep one.
// Error texts name the record member that was being read, never the value found, so a
// refused secret never reaches an error message.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <simdjson.h>

#include <prax_sorvik/error.hpp>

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

// "a string", "an object", ... for error texts.
std::string_view json_kind_name(const JsonElement& element) noexcept;

prax::Error invalid_type(std::string_view member, const JsonElement& found, std::string_view expected);

// A parsed record. A small document lives in the thread's reused parser and stays valid
// until the next record is parsed on this thread, so it is read before anything else is
// parsed (and never held across a suspension); a large one owns its parser.
struct RecordDocument {
  std::unique_ptr<simdjson::dom::parser> own_parser;
  JsonElement root;
};

// Parses the whole document. An empty document is read as "{}"; only JSON whitespace may
// surround the value. Nesting is limited to simdjson's default depth.
prax::Result<RecordDocument> parse_record_document(std::string_view json);

prax::Result<std::string> read_text(const JsonElement& value, std::string_view member);

// Walks a record written either as an object (members matched by exact name; unknown
// members skipped with their values; a known member given twice refused) or as an array
// (values taken positionally; more than N refused). `read_member(index, value)` reads one
// member and returns prax::Result<void>. Any other top-level kind is refused.
template <std::size_t N, typename ReadMember>
prax::Result<void> read_record(const JsonElement& document, std::string_view record_name,
                               const std::array<std::string_view, N>& member_names,
                               ReadMember&& read_member) {
  if (document.is_object()) {
    std::array<bool, N> seen{};
    for (auto member : object_of(document)) {
      std::size_t index = 0;
      while (index < N && member_names[index] != member.key) ++index;
      if (index == N) continue;
      if (seen[index]) {
        return std::unexpected(prax::Error(fmt::format("duplicate field `{}`", member_names[index])));
      }
      seen[index] = true;
      prax::Result<void> read = read_member(index, member.value);
      if (!read) return read;
    }
    return {};
  }
  if (document.is_array()) {
    auto elements = array_of(document);
    if (elements.size() > N) {
      return std::unexpected(prax::Error(fmt::format(
          "invalid length {}, expected {} with at most {} elements", elements.size(), record_name, N)));
    }
    std::size_t index = 0;
    for (auto element : elements) {
      prax::Result<void> read = read_member(index, element);
      if (!read) return read;
      ++index;
    }
    return {};
  }
  return std::unexpected(invalid_type("", document, fmt::format("struct {}", record_name)));
}

}  // namespace prax::grafana::detail
