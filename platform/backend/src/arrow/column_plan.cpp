/*
 * Derives a column's plan from its C++ element type and, where nulls or text are possible, one
 * pass over its values. plan_column strips the optional, picks the kind and counts; value_bytes
 * and tstype then answer from the plan alone, so layout and schema need not look at the values
 * again.
 */
#include "arrow/column_plan.hpp"

#include <limits>
#include <type_traits>

#include <fmt/format.h>

namespace platform::backend::detail {
namespace {

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

template <class T>
constexpr ColumnKind kind_of() {
  if constexpr (std::is_same_v<T, TimeNs>) return ColumnKind::time;
  else if constexpr (std::is_same_v<T, double>) return ColumnKind::float64;
  else if constexpr (std::is_same_v<T, std::uint64_t>) return ColumnKind::uint64;
  else if constexpr (std::is_same_v<T, std::int32_t>) return ColumnKind::int32;
  else {
    // An element type without a branch above stops the build here instead of being written as
    // text.
    static_assert(std::is_same_v<T, std::string>);
    return ColumnKind::utf8;
  }
}

}  // namespace

// Nulls count at full width, since length includes them and their slots are written too: ten int32
// rows take 40 bytes however many are null. For text only the bytes of present values count.
std::int64_t ColumnPlan::value_bytes() const noexcept {
  switch (kind) {
    case ColumnKind::time:
    case ColumnKind::float64:
    case ColumnKind::uint64: return length * 8;
    case ColumnKind::int32: return length * 4;
    case ColumnKind::utf8: return data_bytes;
  }
  return 0;
}

std::string_view ColumnPlan::tstype() const noexcept {
  switch (kind) {
    case ColumnKind::time: return "time";
    case ColumnKind::utf8: return "string";
    default: return "number";
  }
}

std::expected<ColumnPlan, std::string> plan_column(const Field& field) {
  return std::visit(
      [&](const auto& column) -> std::expected<ColumnPlan, std::string> {
        using Element = typename std::decay_t<decltype(column)>::value_type;
        ColumnPlan plan;
        plan.length = static_cast<std::int64_t>(column.size());
        if constexpr (is_optional<Element>::value) {
          plan.kind = kind_of<typename Element::value_type>();
          plan.nullable = true;
          for (const auto& value : column) {
            if (!value) {
              // A null adds no data bytes; its two offsets will be equal.
              ++plan.null_count;
            } else if constexpr (std::is_same_v<typename Element::value_type, std::string>) {
              plan.data_bytes += static_cast<std::int64_t>(value->size());
            }
          }
        } else {
          plan.kind = kind_of<Element>();
          if constexpr (std::is_same_v<Element, std::string>) {
            for (const auto& value : column) plan.data_bytes += static_cast<std::int64_t>(value.size());
          }
        }
        // Utf8 offsets are int32: the column's bytes and its row count must fit them.
        constexpr auto kMaxOffset = std::int64_t{std::numeric_limits<std::int32_t>::max()};
        // The row limit is strict because n rows need n + 1 offsets, and that count must fit as
        // well. Exactly kMaxOffset data bytes are still accepted, as the last offset then equals
        // the int32 maximum.
        if (plan.kind == ColumnKind::utf8 && (plan.data_bytes > kMaxOffset || plan.length >= kMaxOffset)) {
          return std::unexpected(
              fmt::format("field \"{}\" holds {} bytes of text, more than an Arrow string column can hold ({})",
                          field.name, plan.data_bytes, kMaxOffset));
        }
        return plan;
      },
      field.values);
}

}  // namespace platform::backend::detail
