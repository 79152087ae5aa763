#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace platform::telemetry {

// Severity of a span or event. The names are the ones the host reads in "@level".
enum class Level : std::uint8_t { trace, debug, info, warn, error };

// "trace", "debug", "info", "warn" or "error".
std::string_view level_name(Level level) noexcept;

// The typed value of one field. Strings are owned so that a field list can outlive the
// call that built it (the span registry keeps the fields of open spans).
using FieldValue = std::variant<std::int64_t, std::uint64_t, double, bool, std::string>;

// One named field of a span or an event.
struct Field {
  std::string name;
  FieldValue value;

  friend bool operator==(const Field&, const Field&) = default;
};

// Fields in the order the emitter gave them; layers keep that order when they write.
// A span field that is declared but not yet known (an outcome recorded when the span
// ends) is simply absent until it is recorded.
using FieldList = std::vector<Field>;

// Inserts or replaces: a field already present keeps its place and takes the new value,
// a new one is appended.
void set_field(FieldList& fields, std::string_view name, FieldValue value);

// The field of that name, or nullptr.
const Field* find_field(const FieldList& fields, std::string_view name) noexcept;

}  // namespace platform::telemetry
