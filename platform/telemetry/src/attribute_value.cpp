/*
 * Keeps one entry per key in an attribute list and turns a key and value into an OTLP protobuf
 * KeyValue.
 */
#include "telemetry/attribute_value.hpp"

#include <algorithm>

namespace platform::telemetry {

void set_attribute(Attributes& attributes, std::string_view key, AttributeValue value) {
  // A known key keeps its position and takes the new value: a=1, b=2, then a=3 leaves a=3, b=2.
  auto it = std::find_if(attributes.begin(), attributes.end(), [&](const auto& kv) { return kv.first == key; });
  if (it != attributes.end()) {
    it->second = std::move(value);
  } else {
    attributes.emplace_back(std::string(key), std::move(value));
  }
}

opentelemetry::proto::common::v1::KeyValue to_key_value(std::string_view key, const AttributeValue& value) {
  opentelemetry::proto::common::v1::KeyValue kv;
  kv.set_key(std::string(key));
  auto* any = kv.mutable_value();
  std::visit(
      [any](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::string>) {
          any->set_string_value(v);
        } else if constexpr (std::is_same_v<T, bool>) {
          any->set_bool_value(v);
        } else if constexpr (std::is_same_v<T, std::int64_t>) {
          any->set_int_value(v);
        } else {
          // Takes whatever the branches above did not, so a new alternative in the variant would
          // land here as a double.
          any->set_double_value(v);
        }
      },
      value);
  return kv;
}

}  // namespace platform::telemetry
