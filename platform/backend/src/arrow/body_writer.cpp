/*
 * Assigns each column its place in the record batch body, then fills the body from the frame's
 * values. lay_out_body and write_body share no cursor, only an order: both go through the columns
 * in sequence and take validity, then offsets for strings, then values. A change to that order in
 * one of them has to be made in the other. All sizes come from the plans, so the frame must stay
 * unchanged between planning and writing.
 */
#include "arrow/body_writer.hpp"

#include <cstring>
#include <type_traits>

namespace platform::backend::detail {
namespace {

namespace fb = arrow::fb;

static_assert(sizeof(TimeNs) == sizeof(std::int64_t) && std::is_trivially_copyable_v<TimeNs>,
              "a TimeNs column is copied as its int64 nanoseconds");

// Only a time value needs unwrapping, to its int64 nanosecond count; the overload below passes
// other types through. The return type thereby gives write_values the stored width.
template <class T>
std::int64_t raw_value(const T& value) requires std::is_same_v<T, TimeNs> {
  return value.time_since_epoch().count();
}
template <class T>
T raw_value(const T& value) requires(!std::is_same_v<T, TimeNs>) {
  return value;
}

// Writes the validity bitmap: bit i (LSB first) set when value i is present.
template <class Column>
void write_validity(char* out, const Column& column) {
  // Whole groups of eight go first, one output byte each. The values present, null, present give
  // bits 0 and 2, a byte of 5.
  const std::size_t n = column.size();
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    unsigned byte = 0;
    for (unsigned bit = 0; bit < 8; ++bit) byte |= column[i + bit].has_value() ? (1u << bit) : 0u;
    *out++ = static_cast<char>(byte);
  }
  // The remaining one to seven values share a last byte whose unused high bits stay 0. Ten values
  // thus fill two bytes, the number validity_bytes() reserved.
  if (i < n) {
    unsigned byte = 0;
    for (unsigned bit = 0; i + bit < n; ++bit) byte |= column[i + bit].has_value() ? (1u << bit) : 0u;
    *out = static_cast<char>(byte);
  }
}

// Fixed-width values; a null's slot is written as 0.
template <class T>
void write_values(char* out, const std::vector<T>& column) {
  // An empty vector's data() may be null, which memcpy must not be given even for zero bytes.
  if (!column.empty()) std::memcpy(out, column.data(), column.size() * sizeof(T));
}
template <class T>
void write_values(char* out, const std::vector<std::optional<T>>& column) {
  using Raw = decltype(raw_value(std::declval<T>()));
  // An optional carries its flag beside the value, so the elements are not contiguous raw values
  // and are copied one by one.
  for (const auto& value : column) {
    const Raw raw = value ? raw_value(*value) : Raw{};
    std::memcpy(out, &raw, sizeof raw);
    out += sizeof raw;
  }
}

const std::string* string_of(const std::string& value) { return &value; }
const std::string* string_of(const std::optional<std::string>& value) { return value ? &*value : nullptr; }

// Utf8: int32 offsets (n + 1 of them, from 0) and the concatenated bytes.
template <class Column>
void write_strings(char* offsets_out, char* data_out, const Column& column) {
  // The running offset is written after each row, also when the row adds no bytes: "ab", null, "c"
  // give 0, 2, 2, 3. A null and an empty string look alike here; only the validity bitmap tells
  // them apart. The int32 sum cannot overflow, because plan_column refuses larger columns.
  std::int32_t offset = 0;
  std::memcpy(offsets_out, &offset, sizeof offset);
  offsets_out += sizeof offset;
  for (const auto& value : column) {
    if (const std::string* text = string_of(value); text != nullptr && !text->empty()) {
      std::memcpy(data_out + offset, text->data(), text->size());
      offset += static_cast<std::int32_t>(text->size());
    }
    std::memcpy(offsets_out, &offset, sizeof offset);
    offsets_out += sizeof offset;
  }
}

// Only the pointer's type matters, its value is never read. Both overloads match a vector of
// optionals, and the more specialised one wins.
template <class T>
constexpr bool is_nullable(const std::vector<std::optional<T>>*) {
  return true;
}
template <class T>
constexpr bool is_nullable(const std::vector<T>*) {
  return false;
}

}  // namespace

BodyLayout lay_out_body(const std::vector<ColumnPlan>& plans) {
  BodyLayout layout;
  layout.nodes.reserve(plans.size());
  layout.buffers.reserve(plans.size() * 3);
  std::int64_t position = 0;
  // Records the plain length but advances by the padded one. Three int32 values without nulls give
  // validity at 0 with length 0 and values at 0 with length 12; the next buffer starts at 16.
  const auto add_buffer = [&](std::int64_t length) {
    layout.buffers.emplace_back(position, length);
    position += pad8(length);
  };
  for (const ColumnPlan& plan : plans) {
    layout.nodes.emplace_back(plan.length, plan.null_count);
    add_buffer(plan.validity_bytes());
    if (plan.kind == ColumnKind::utf8) add_buffer(plan.offsets_bytes());
    add_buffer(plan.value_bytes());
  }
  layout.body_length = position;
  return layout;
}

void write_body(char* out, const Frame& frame, const std::vector<ColumnPlan>& plans, const BodyLayout& layout) {
  std::size_t next_buffer = 0;
  // Each buffer's padding is zeroed here, so the body holds no uninitialised byte.
  const auto take_buffer = [&]() -> char* {
    const fb::Buffer& buffer = layout.buffers[next_buffer++];
    char* start = out + buffer.offset();
    const std::int64_t end = buffer.offset() + buffer.length();
    std::memset(out + end, 0, static_cast<std::size_t>(pad8(end) - end));
    return start;
  };
  for (std::size_t i = 0; i < frame.fields.size(); ++i) {
    const ColumnPlan& plan = plans[i];
    std::visit(
        [&](const auto& column) {
          char* validity = take_buffer();
          if constexpr (is_nullable(static_cast<std::decay_t<decltype(column)>*>(nullptr))) {
            // Without nulls the validity buffer has length 0 and shares its start with the next
            // buffer, so no bitmap may be written there.
            if (plan.null_count > 0) write_validity(validity, column);
          }
          using Element = typename std::decay_t<decltype(column)>::value_type;
          if constexpr (std::is_same_v<Element, std::string> || std::is_same_v<Element, std::optional<std::string>>) {
            // Two separate statements fix the order in which the buffers are taken; as arguments
            // of one call their evaluation order would be unspecified.
            char* offsets = take_buffer();
            char* data = take_buffer();
            write_strings(offsets, data, column);
          } else {
            write_values(take_buffer(), column);
          }
        },
        frame.fields[i].values);
  }
}

}  // namespace platform::backend::detail
