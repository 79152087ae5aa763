#include "detail/strict_json.hpp"

namespace prax::grafana::detail {
namespace {

// Records (settings, secrets, query targets) are read on every call and are small, so each
// thread keeps one parser and its buffers are allocated once rather than per document.
// They grow to the largest record seen, at most this many bytes (about 14 bytes of parser
// memory per document byte); a larger document gets a parser of its own, so one oversized
// input does not leave its buffers behind on the thread.
constexpr std::size_t kReusedParserCapacity = 65'536;

}  // namespace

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

prax::Result<RecordDocument> parse_record_document(std::string_view json) {
  if (json.empty()) json = "{}";
  RecordDocument document;
  simdjson::dom::parser* parser = nullptr;
  if (json.size() <= kReusedParserCapacity) {
    thread_local simdjson::dom::parser reused;
    parser = &reused;
  } else {
    document.own_parser = std::make_unique<simdjson::dom::parser>();
    parser = document.own_parser.get();
  }
  // The parser copies the text into its own padded buffer, so any view will do.
  if (auto error = parser->parse(json.data(), json.size(), true).get(document.root)) {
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
