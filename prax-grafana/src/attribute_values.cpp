#include "prax_grafana/attribute_values.hpp"

#include <cstdint>
#include <limits>
#include <string>

namespace prax::grafana {
namespace {

using Json = nlohmann::json;

// 2^53: from here on a double cannot hold every integer, so the front end would show a
// neighbouring number instead.
constexpr std::uint64_t kExactDoubleLimit = std::uint64_t{1} << 53;

const Json* member(const Json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto found = object.find(key);
  return found == object.end() ? nullptr : &*found;
}

Json integer_value(const Json& value) {
  if (value.is_number_unsigned()) {
    const auto number = value.get<std::uint64_t>();
    // Above the signed range the value is left as it is (the store never writes one).
    if (number >= kExactDoubleLimit && number <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return Json(std::to_string(number));
    }
    return value;
  }
  if (value.is_number_integer()) {
    const auto number = value.get<std::int64_t>();
    const auto limit = static_cast<std::int64_t>(kExactDoubleLimit);
    if (number >= limit || number <= -limit) return Json(std::to_string(number));
  }
  return value;
}

}  // namespace

Json attribute_value_json(const Json& typed_value) {
  static const Json kNull = nullptr;
  const Json* value = member(typed_value, "value");
  const Json* type = member(typed_value, "type");
  if (value == nullptr) value = &kNull;
  const std::string* kind = type != nullptr ? type->get_ptr<const std::string*>() : nullptr;

  if (kind != nullptr && *kind == "map") {
    Json result = Json::object();
    if (value->is_object()) {
      for (const auto& [key, nested] : value->items()) result[key] = attribute_value_json(nested);
    }
    return result;
  }
  if (kind != nullptr && *kind == "array") {
    Json result = Json::array();
    if (value->is_array()) {
      for (const Json& nested : *value) result.push_back(attribute_value_json(nested));
    }
    return result;
  }
  if (kind != nullptr && *kind == "integer") return integer_value(*value);
  return *value;
}

Json::array_t attribute_tags(const Json* collection) {
  Json::array_t tags;
  if (collection == nullptr || !collection->is_object()) return tags;
  tags.reserve(collection->size());
  // The object's map already holds its members in ascending byte order of key.
  for (const auto& [key, typed_value] : collection->items()) {
    const Json* type = member(typed_value, "type");
    Json tag = Json::object();
    tag["key"] = key;
    tag["type"] = type != nullptr ? *type : Json(nullptr);
    tag["value"] = attribute_value_json(typed_value);
    tags.push_back(std::move(tag));
  }
  return tags;
}

}  // namespace prax::grafana
