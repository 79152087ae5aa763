#pragma once

#include <simdjson.h>

#include "prax_sorvik/stored_json.hpp"

namespace prax::sorvik::detail {

// Builds StoredJson values: sizes the node run and the text buffer once, then writes the
// value in document order with object members in key order.
class StoredJsonWriter {
 public:
  static StoredJson from_dom(simdjson::dom::element value);
  static StoredJson from_nlohmann(const nlohmann::json& value);
};

}  // namespace prax::sorvik::detail
