#include "prax_grafana/resources/attribute_values.hpp"

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

namespace prax::grafana {
namespace {

using Json = nlohmann::json;

// 2^53: from here on a double cannot hold every integer, so the front end would show a
// neighbouring number instead.
constexpr std::uint64_t kExactDoubleLimit = std::uint64_t{1} << 53;

using prax::sorvik::JsonKind;
using prax::sorvik::JsonView;

Json integer_value(JsonView value) {
  const auto limit = static_cast<std::int64_t>(kExactDoubleLimit);
  switch (value.kind()) {
    case JsonKind::unsigned_integer: {
      const std::uint64_t number = value.unsigned_integer();
      // Above the signed range the value is left as it is (the store never writes one).
      if (number >= kExactDoubleLimit &&
          number <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return Json(std::to_string(number));
      }
      return Json(number);
    }
    case JsonKind::negative_integer: {
      const std::int64_t number = value.negative_integer();
      if (number <= -limit) return Json(std::to_string(number));
      return Json(number);
    }
    default: return value.to_json();
  }
}

}  // namespace

Json attribute_value_json(JsonView typed_value) {
  // A missing "value" reads as null, as does a typed value that is not an object.
  const JsonView value = typed_value.member("value");
  const JsonView type = typed_value.member("type");
  const bool has_kind = type.is_string();
  const std::string_view kind = type.text();

  if (has_kind && kind == "map") {
    Json result = Json::object();
    auto& members = result.get_ref<Json::object_t&>();
    value.for_each_member([&](std::string_view key, JsonView nested) {
      members.emplace_hint(members.end(), std::string(key), attribute_value_json(nested));
    });
    return result;
  }
  if (has_kind && kind == "array") {
    Json result = Json::array();
    auto& items = result.get_ref<Json::array_t&>();
    items.reserve(value.size());
    value.for_each_element([&](JsonView nested) { items.push_back(attribute_value_json(nested)); });
    return result;
  }
  if (has_kind && kind == "integer") return integer_value(value);
  return value.to_json();
}

Json::array_t attribute_tags(JsonView collection) {
  Json::array_t tags;
  if (!collection.is_object()) return tags;
  tags.reserve(collection.size());
  // The collection holds its members in ascending byte order of key.
  collection.for_each_member([&](std::string_view key, JsonView typed_value) {
    Json tag = Json::object();
    tag["key"] = key;
    tag["type"] = typed_value.member("type").to_json();
    tag["value"] = attribute_value_json(typed_value);
    tags.push_back(std::move(tag));
  });
  return tags;
}

}  // namespace prax::grafana
