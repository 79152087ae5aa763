#include "detail/json_record_reader.hpp"

#include <limits>
#include <memory>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "detail/stored_json_writer.hpp"

namespace prax::sorvik::detail {
namespace {

// The thread's parser is reused across payloads so that its buffers are allocated once;
// they grow to the largest document seen, at most the largest record the store may hold
// (about 14 bytes of parser memory per document byte). Larger documents get a parser of
// their own, so that one oversized input does not leave its buffers behind on the thread.
constexpr JsonReadLimits kRecordLimits{kMaxNestingLevels, 262'144};

// How the reader names an unexpected value in its messages.
std::string describe(simdjson::dom::element value, const JsonDocument& document) {
  if (const auto text = document.number_text(value)) {
    const bool whole = text->find_first_of(".eE") == std::string_view::npos;
    return fmt::format("{} `{}`", whole ? "integer" : "floating point", *text);
  }
  switch (value.type()) {
    case simdjson::dom::element_type::ARRAY: return "sequence";
    case simdjson::dom::element_type::OBJECT: return "map";
    case simdjson::dom::element_type::INT64: return fmt::format("integer `{}`", value.get_int64().value_unsafe());
    case simdjson::dom::element_type::UINT64: return fmt::format("integer `{}`", value.get_uint64().value_unsafe());
    case simdjson::dom::element_type::DOUBLE: {
      std::string number = fmt::format("{}", value.get_double().value_unsafe());
      if (number.find_first_of(".eEni") == std::string::npos) number += ".0";
      return fmt::format("floating point `{}`", number);
    }
    case simdjson::dom::element_type::STRING:
      return "string " + nlohmann::json(std::string(value.get_string().value_unsafe())).dump();
    case simdjson::dom::element_type::BOOL: return fmt::format("boolean `{}`", value.get_bool().value_unsafe());
    case simdjson::dom::element_type::NULL_VALUE: return "null";
  }
  return "value";
}

Error invalid_value(simdjson::dom::element value, const JsonDocument& document, std::string_view expected) {
  return Error(fmt::format("invalid value: {}, expected {}", describe(value, document), expected));
}

// Reads a whole JSON number into the signed or unsigned 64-bit range of T and checks T's
// own range; fractions and exponents are refused, as are values out of range.
template <typename T>
Result<T> read_integer(simdjson::dom::element value, const JsonDocument& document, std::string_view expected) {
  if (const auto text = document.number_text(value)) {
    // Beyond 64 bits: out of every integer field's range; beyond the doubles: not whole.
    if (text->find_first_of(".eE") == std::string_view::npos) {
      return std::unexpected(invalid_value(value, document, expected));
    }
    return std::unexpected(invalid_type(value, document, expected));
  }
  switch (value.type()) {
    case simdjson::dom::element_type::INT64: {
      const std::int64_t number = value.get_int64().value_unsafe();
      if constexpr (std::is_signed_v<T>) {
        if (number < std::numeric_limits<T>::min() || number > std::numeric_limits<T>::max()) break;
      } else {
        if (number < 0 || static_cast<std::uint64_t>(number) > std::numeric_limits<T>::max()) break;
      }
      return static_cast<T>(number);
    }
    case simdjson::dom::element_type::UINT64: {
      // Only numbers above the signed 64-bit range arrive here.
      const std::uint64_t number = value.get_uint64().value_unsafe();
      if (number > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) break;
      return static_cast<T>(number);
    }
    default: return std::unexpected(invalid_type(value, document, expected));
  }
  return std::unexpected(invalid_value(value, document, expected));
}

}  // namespace

std::expected<JsonDocument, JsonFault> parse_document(std::string_view payload) {
  return JsonDocument::parse(payload, kRecordLimits);
}

Result<std::uint32_t> read_u32(simdjson::dom::element value, const JsonDocument& document) {
  return read_integer<std::uint32_t>(value, document, "u32");
}
Result<std::int32_t> read_i32(simdjson::dom::element value, const JsonDocument& document) {
  return read_integer<std::int32_t>(value, document, "i32");
}
Result<std::int64_t> read_i64(simdjson::dom::element value, const JsonDocument& document) {
  return read_integer<std::int64_t>(value, document, "i64");
}
Result<std::uint64_t> read_u64(simdjson::dom::element value, const JsonDocument& document) {
  return read_integer<std::uint64_t>(value, document, "u64");
}

Result<std::string> read_text(simdjson::dom::element value, const JsonDocument& document) {
  std::string_view text;
  if (value.get_string().get(text) != simdjson::SUCCESS) {
    return std::unexpected(invalid_type(value, document, "a string"));
  }
  return std::string(text);
}

StoredJson read_json(simdjson::dom::element value, const JsonDocument& document) {
  return StoredJsonWriter::from_dom(value, document);
}

Result<std::vector<StoredJson>> read_json_list(simdjson::dom::element value, const JsonDocument& document) {
  simdjson::dom::array elements;
  if (value.get_array().get(elements) != simdjson::SUCCESS) {
    return std::unexpected(invalid_type(value, document, "a sequence"));
  }
  std::vector<StoredJson> list;
  list.reserve(elements.size());
  for (const simdjson::dom::element element : elements) list.push_back(read_json(element, document));
  return list;
}

Error invalid_type(simdjson::dom::element value, const JsonDocument& document, std::string_view expected) {
  return Error(fmt::format("invalid type: {}, expected {}", describe(value, document), expected));
}

Error duplicate_field(std::string_view key) { return Error(fmt::format("duplicate field `{}`", key)); }

Error missing_field(std::string_view key) { return Error(fmt::format("missing field `{}`", key)); }

Error invalid_length(std::size_t length, std::string_view expected) {
  return Error(fmt::format("invalid length {}, expected {}", length, expected));
}

Error trailing_elements() { return Error("trailing characters"); }

}  // namespace prax::sorvik::detail
