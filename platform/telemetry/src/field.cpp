/*
 * Gives levels their lowercase names and treats a field list as a small map, searched linearly by
 * name.
 */
#include "telemetry/field.hpp"

#include <algorithm>

namespace platform::telemetry {

std::string_view level_name(Level level) noexcept {
  switch (level) {
    case Level::trace: return "trace";
    case Level::debug: return "debug";
    case Level::info: return "info";
    case Level::warn: return "warn";
    case Level::error: return "error";
  }
  return "info";
}

// Replacing in place keeps the order: setting a to 3 in a=1, b=2 gives a=3, b=2.
void set_field(FieldList& fields, std::string_view name, FieldValue value) {
  auto it = std::find_if(fields.begin(), fields.end(), [&](const Field& field) { return field.name == name; });
  if (it != fields.end()) {
    it->value = std::move(value);
  } else {
    fields.push_back(Field{std::string(name), std::move(value)});
  }
}

// The result points into the list, so don't keep it across changes.
const Field* find_field(const FieldList& fields, std::string_view name) noexcept {
  for (const Field& field : fields) {
    if (field.name == name) return &field;
  }
  return nullptr;
}

}  // namespace platform::telemetry
