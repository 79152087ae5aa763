#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "backend/frame_meta.hpp"

namespace platform::backend {

// A UTC instant with nanosecond precision, as the host's frames carry time (signed 64-bit
// nanoseconds since the Unix epoch). An instant that does not fit belongs in a nullable
// time column as a null.
using TimeNs = std::chrono::sys_time<std::chrono::nanoseconds>;

// Label name to label value, ordered by name.
using Labels = std::map<std::string, std::string>;

// The column types a field can hold. A std::optional element type makes the column
// nullable (the host reads nulls only from columns marked nullable); every other column
// is written as non-nullable.
//
//   time             Arrow Timestamp(ns), tstype "time"
//   float64          Arrow Float64,       tstype "number"
//   uint64 / int32   Arrow Int,           tstype "number"
//   string           Arrow Utf8,          tstype "string" (JSON text travels as a string)
using TimeColumn = std::vector<TimeNs>;
using NullableTimeColumn = std::vector<std::optional<TimeNs>>;
using Float64Column = std::vector<double>;
using NullableFloat64Column = std::vector<std::optional<double>>;
using UInt64Column = std::vector<std::uint64_t>;
using Int32Column = std::vector<std::int32_t>;
using StringColumn = std::vector<std::string>;
using NullableStringColumn = std::vector<std::optional<std::string>>;

using FieldValues = std::variant<TimeColumn, NullableTimeColumn, Float64Column, NullableFloat64Column, UInt64Column,
                                 Int32Column, StringColumn, NullableStringColumn>;

// One column of a frame. Labels are written only when there is at least one.
struct Field {
  std::string name{};
  FieldValues values{};
  Labels labels{};

  // The number of values (rows) in the column.
  std::size_t size() const noexcept;

  friend bool operator==(const Field&, const Field&) = default;
};

// A data frame as the host receives it: a name, columns of equal length, and optional
// metadata.
struct Frame {
  std::string name{};
  std::vector<Field> fields{};
  std::optional<FrameMeta> meta{};

  // The number of rows: the length of the first field, 0 without fields.
  std::size_t row_count() const noexcept;

  friend bool operator==(const Frame&, const Frame&) = default;
};

// The framework's frame check: every field of the frame holds the same number of rows.
// The error names the frame and the first field whose length differs from the first
// field's.
std::expected<void, std::string> check_field_lengths(const Frame& frame);

}  // namespace platform::backend
