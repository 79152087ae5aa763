#include "detail/strict_json.hpp"

namespace prax::grafana::detail {

std::string_view json_kind_name(const JsonElement& element) noexcept {
  switch (element.type()) {
    case simdjson::dom::element_type::ARRAY: return "an array";
    case simdjson::dom::element_type::OBJECT: return "an object";
    case simdjson::dom::element_type::INT64:
    case simdjson::dom::element_type::UINT64: return "an integer";
    case simdjson::dom::element_type::DOUBLE: return "a float";
    case simdjson::dom::element_type::STRING: return "a string";
    case simdjson::dom::element_type::BOOL: return "a boolean";
    case simdjson::dom::element_type::NULL_VALUE: return "null";
  }
  return "an unknown value";
}

prax::Error invalid_type(std::string_view member, const JsonElement& found, std::string_view expected) {
  if (member.empty()) {
    return prax::Error(fmt::format("invalid type: {}, expected {}", json_kind_name(found), expected));
  }
  return prax::Error(
      fmt::format("invalid type for `{}`: {}, expected {}", member, json_kind_name(found), expected));
}

prax::Result<JsonElement> parse_record_document(simdjson::dom::parser& parser, std::string_view json) {
  if (json.empty()) json = "{}";
  JsonElement document;
  // The parser copies the text into its own padded buffer, so any view will do.
  if (auto error = parser.parse(json.data(), json.size(), true).get(document)) {
    return std::unexpected(prax::Error(fmt::format("invalid JSON: {}", simdjson::error_message(error))));
  }
  return document;
}

prax::Result<std::string> read_text(const JsonElement& value, std::string_view member) {
  std::string_view text;
  if (value.get_string().get(text)) return std::unexpected(invalid_type(member, value, "a string"));
  return std::string(text);
}

}  // namespace prax::grafana::detail
