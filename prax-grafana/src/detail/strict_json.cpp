#include "detail/strict_json.hpp"

namespace prax::grafana::detail {
namespace {

// Records (settings, secrets, query targets) are read on every call and are small, so each
// thread keeps one parser and its buffers are allocated once rather than per document.
// They grow to the largest record seen, at most this many bytes (about 14 bytes of parser
// memory per document byte); a larger document gets a parser of its own, so one oversized
// input does not leave its buffers behind on the thread.
constexpr prax::sorvik::JsonReadLimits kRecordLimits{kMaxRecordLevels, 65'536};

}  // namespace

std::string_view json_kind_name(const JsonElement& element, const JsonDocument& document) noexcept {
  if (const auto text = document.number_text(element)) {
    return text->find_first_of(".eE") == std::string_view::npos ? "an integer" : "a float";
  }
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

std::string invalid_type_text(std::string_view member, const JsonElement& found, const JsonDocument& document,
                              std::string_view expected) {
  if (member.empty()) {
    return fmt::format("invalid type: {}, expected {}", json_kind_name(found, document), expected);
  }
  return fmt::format("invalid type for `{}`: {}, expected {}", member, json_kind_name(found, document), expected);
}

prax::Result<JsonDocument> parse_record_document(std::string_view json) {
  if (json.empty()) json = "{}";
  auto document = JsonDocument::parse(json, kRecordLimits);
  if (!document) {
    return std::unexpected(prax::Error(fmt::format("invalid JSON: {}{}", document.error().message,
                                                   prax::sorvik::json_position_text(json, document.error().offset))));
  }
  return std::move(*document);
}

prax::Result<std::string> read_text(const JsonElement& value, std::string_view member, const ValuePlace& place) {
  std::string_view text;
  if (value.get_string().get(text)) return std::unexpected(place.invalid_type(member, value, "a string"));
  return std::string(text);
}

}  // namespace prax::grafana::detail
