#pragma once

#include <optional>
#include <string_view>

#include "telemetry/field.hpp"
#include "telemetry/span.hpp"

namespace platform::telemetry {

// Emits one event, time-stamped now (wall clock), inside `parent` (its subscriber) or,
// without a parent, to current_subscriber() with no parent span. Without a subscriber
// nothing happens.
void emit_event(Level level, std::string_view target, std::optional<std::string_view> message, FieldList fields,
                const Span* parent = nullptr);

}  // namespace platform::telemetry
