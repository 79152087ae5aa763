#pragma once

#include <span>
#include <string_view>

#include <simdjson.h>

#include "prax_sorvik/json_document.hpp"
#include "prax_sorvik/stored_json.hpp"

namespace prax::sorvik::detail {

// Builds StoredJson values: writes the value in document order with object members in key
// order, then keeps it in one block of exactly its size.
class StoredJsonWriter {
 public:
  // A value of these nodes and the texts they point into, copied.
  static StoredJson from_parts(std::span<const StoredJson::Node> nodes, std::string_view text);
  // A value of `document`'s DOM, with the numbers the DOM holds only as stand-ins.
  static StoredJson from_dom(simdjson::dom::element value, const JsonDocument& document);
  static StoredJson from_nlohmann(const nlohmann::json& value);
};

}  // namespace prax::sorvik::detail
