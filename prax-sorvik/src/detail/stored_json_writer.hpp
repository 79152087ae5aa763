#pragma once

#include <simdjson.h>

#include "prax_sorvik/json_document.hpp"
#include "prax_sorvik/stored_json.hpp"

namespace prax::sorvik::detail {

// Builds StoredJson values: sizes the node run and the text buffer once, then writes the
// value in document order with object members in key order.
class StoredJsonWriter {
 public:
  // A value of `document`'s DOM, with the numbers the DOM holds only as stand-ins.
  static StoredJson from_dom(simdjson::dom::element value, const JsonDocument& document);
  static StoredJson from_nlohmann(const nlohmann::json& value);
};

}  // namespace prax::sorvik::detail
