#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "opentelemetry/proto/common/v1/common.pb.h"

namespace platform::telemetry {

// One attribute value as OTLP carries it (AnyValue's scalar kinds).
using AttributeValue = std::variant<std::string, bool, std::int64_t, double>;
// An attribute list in the order the fields were recorded; keys are unique.
using Attributes = std::vector<std::pair<std::string, AttributeValue>>;

// Sets `key` in `attributes`, replacing an earlier value of the same key so that the
// list stays a valid OTLP attribute list.
void set_attribute(Attributes& attributes, std::string_view key, AttributeValue value);

// The OTLP encoding of one attribute.
opentelemetry::proto::common::v1::KeyValue to_key_value(std::string_view key, const AttributeValue& value);

}  // namespace platform::telemetry
