#pragma once

#include <nlohmann/json.hpp>

#include "prax_sorvik/stored_json.hpp"

namespace prax::grafana {

// The plain JSON value users see for one typed attribute value ({"type": kind, "value":
// v}) as the store keeps it. "map" and "array" values are converted member by member and
// element by element (so nested entries must be typed values too; anything else becomes
// null), and always give an object or an array. An "integer" whose magnitude is 2^53 or
// more (within the signed 64-bit range) becomes a string of its digits, because the front
// end's numbers would round it. Any other kind passes its value through; an input that is
// not an object, or has no "value", gives null.
nlohmann::json attribute_value_json(prax::sorvik::JsonView typed_value);

// An attribute collection (attribute key to typed value) as tag objects
// {"key", "type", "value"}, in ascending byte order of key: "value" is
// attribute_value_json of the typed value, "type" its "type" member as stored (null when
// missing). An absent collection (no value) or one that is not an object gives no tags.
nlohmann::json::array_t attribute_tags(prax::sorvik::JsonView collection);

}  // namespace prax::grafana
