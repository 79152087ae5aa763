#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "backend/frame.hpp"

namespace platform::backend::detail {

// The Arrow shape of one column, taken from its C++ type.
enum class ColumnKind { time, float64, uint64, int32, utf8 };

// What the writer needs to know about a column before it writes a byte of it: its type,
// whether it is nullable, how many nulls it holds and, for strings, how many data bytes.
struct ColumnPlan {
  ColumnKind kind = ColumnKind::float64;
  bool nullable = false;
  std::int64_t length = 0;
  std::int64_t null_count = 0;
  std::int64_t data_bytes = 0;  // utf8 only: the concatenated bytes of all values

  // The byte lengths (unpadded) of the column's buffers in the record batch body.
  std::int64_t validity_bytes() const noexcept { return null_count == 0 ? 0 : (length + 7) / 8; }
  std::int64_t offsets_bytes() const noexcept { return (length + 1) * 4; }
  std::int64_t value_bytes() const noexcept;
  // The number of buffers of the column: validity, [offsets,] values.
  int buffer_count() const noexcept { return kind == ColumnKind::utf8 ? 3 : 2; }
  // The value of the field metadata key "tstype".
  std::string_view tstype() const noexcept;
};

// Plans one column. Fails when a string column's bytes do not fit 32-bit offsets.
std::expected<ColumnPlan, std::string> plan_column(const Field& field);

// Rounds up to the 8-byte alignment that every buffer and message of the file keeps.
constexpr std::int64_t pad8(std::int64_t n) noexcept { return (n + 7) & ~std::int64_t{7}; }

}  // namespace platform::backend::detail
