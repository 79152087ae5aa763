/*
 * Answers size questions about frames whose columns are variants of typed vectors.
 */
#include "backend/frame.hpp"

#include <fmt/format.h>

namespace platform::backend {

std::size_t Field::size() const noexcept {
  return std::visit([](const auto& column) { return column.size(); }, values);
}

// Takes the first field's length for the whole frame, which holds only if check_field_lengths
// succeeds.
std::size_t Frame::row_count() const noexcept { return fields.empty() ? 0 : fields.front().size(); }

// Stops at the first field that differs from field 0; frames with no fields or one pass.
std::expected<void, std::string> check_field_lengths(const Frame& frame) {
  if (frame.fields.empty()) return {};
  const std::size_t expected = frame.fields.front().size();
  for (std::size_t i = 1; i < frame.fields.size(); ++i) {
    const Field& field = frame.fields[i];
    if (field.size() != expected) {
      return std::unexpected(fmt::format(
          "frame \"{}\" has fields of different lengths: field {} \"{}\" has {} values, field 0 \"{}\" has {}",
          frame.name, i, field.name, field.size(), frame.fields.front().name, expected));
    }
  }
  return {};
}

}  // namespace platform::backend
