// The Arrow writer's round trip: a frame built from the input (columns of every type, with
// and without nulls, labels, notices), encoded, then read back by the strict reader of the
// tests. Whatever the writer accepts, the reader must accept, with the same values.

#include <bit>
#include <cmath>
#include <variant>

#include "fuzz_input.hpp"
#include <backend/arrow_ipc.hpp>
#include <backend/frame.hpp>
#include <testing/arrow/read_frame.hpp>

namespace {

namespace backend = platform::backend;
namespace ta = testing::arrow;

// Declared without a general definition, so a column type with no specialisation below breaks the
// build instead of being filled in some default way.
template <typename T>
T value_of(fuzz::ByteReader& input);

template <>
backend::TimeNs value_of<backend::TimeNs>(fuzz::ByteReader& input) {
  // Any signed 64-bit count is taken as a time, so moments before the epoch and at both ends of
  // the range occur.
  return backend::TimeNs(std::chrono::nanoseconds(input.take<std::int64_t>()));
}
template <>
double value_of<double>(fuzz::ByteReader& input) {
  return input.take<double>();
}
template <>
std::uint64_t value_of<std::uint64_t>(fuzz::ByteReader& input) {
  return input.take<std::uint64_t>();
}
template <>
std::int32_t value_of<std::int32_t>(fuzz::ByteReader& input) {
  return input.take<std::int32_t>();
}
template <>
std::string value_of<std::string>(fuzz::ByteReader& input) {
  return input.text(24);
}

// The loop runs exactly rows times, which keeps the columns of a frame equally long.
template <typename T>
std::vector<T> column_of(fuzz::ByteReader& input, std::size_t rows) {
  std::vector<T> column;
  for (std::size_t i = 0; i < rows; ++i) column.push_back(value_of<T>(input));
  return column;
}

template <typename T>
std::vector<std::optional<T>> nullable_column_of(fuzz::ByteReader& input, std::size_t rows) {
  std::vector<std::optional<T>> column;
  for (std::size_t i = 0; i < rows; ++i) {
    // One byte decides each cell: a multiple of 3 (0, 3 up to 255, so 86 of the 256 values) gives
    // a null and no value is read; any other byte is followed by the value itself.
    if (input.take<std::uint8_t>() % 3 == 0) {
      column.push_back(std::nullopt);
    } else {
      column.push_back(value_of<T>(input));
    }
  }
  return column;
}

// Each branch returns a different vector type, which becomes the matching alternative of
// FieldValues. Reordering the cases changes which frame a saved input builds.
backend::FieldValues values_of(fuzz::ByteReader& input, std::size_t rows) {
  switch (input.below(8)) {
    case 0: return column_of<backend::TimeNs>(input, rows);
    case 1: return nullable_column_of<backend::TimeNs>(input, rows);
    case 2: return column_of<double>(input, rows);
    case 3: return nullable_column_of<double>(input, rows);
    case 4: return column_of<std::uint64_t>(input, rows);
    case 5: return column_of<std::int32_t>(input, rows);
    case 6: return column_of<std::string>(input, rows);
    default: return nullable_column_of<std::string>(input, rows);
  }
}

backend::Frame frame_of(fuzz::ByteReader& input) {
  backend::Frame frame;
  frame.name = input.text(16);
  // Drawn once, before the fields, so that all columns share it. Both counts can be zero, which
  // gives frames without rows, without fields or without either.
  const std::size_t rows = input.below(20);
  const std::size_t fields = input.below(5);
  for (std::size_t i = 0; i < fields; ++i) {
    backend::Field field;
    field.name = input.text(12);
    field.values = values_of(input, rows);
    // Up to two labels. A key drawn twice keeps the later value. In an assignment the right side
    // is evaluated first, so the label's value is taken from the input before its key.
    for (std::size_t labels = input.below(3); labels > 0; --labels) field.labels[input.text(8)] = input.text(8);
    frame.fields.push_back(std::move(field));
  }
  if (input.take<std::uint8_t>() % 2 == 1) {
    backend::FrameMeta meta;
    meta.type = input.text(12);
    meta.notices.push_back({backend::NoticeSeverity::warning, input.text(16)});
    frame.meta = std::move(meta);
  }
  return frame;
}

// The decoded cell that a written value must give back.
ta::Value expected_cell(const backend::TimeNs& time) { return time.time_since_epoch().count(); }
ta::Value expected_cell(double value) { return value; }
ta::Value expected_cell(std::uint64_t value) { return value; }
// Widened because cells are compared as variants, where the alternative must match as well as the
// number: an Int32 of -5 is expected back as a 64-bit -5.
ta::Value expected_cell(std::int32_t value) { return static_cast<std::int64_t>(value); }
ta::Value expected_cell(const std::string& value) { return value; }
// A null becomes the empty alternative; a present value goes through the overload for its own
// type, so a nullable column and a plain one expect the same cell for the same value.
template <typename T>
ta::Value expected_cell(const std::optional<T>& value) {
  return value ? expected_cell(*value) : ta::Value(std::monostate{});
}

bool same_cell(const ta::Value& written, const ta::Value& read) {
  // A float comes back bit for bit, NaN payloads included.
  if (std::holds_alternative<double>(written) && std::holds_alternative<double>(read)) {
    // Ordinary equality would call a NaN different from itself and would let -0.0 come back as
    // 0.0; comparing the bits settles both.
    return std::bit_cast<std::uint64_t>(std::get<double>(written)) ==
           std::bit_cast<std::uint64_t>(std::get<double>(read));
  }
  // Two cells holding different alternatives end here as well and are unequal, whatever their
  // numbers.
  return written == read;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::ByteReader input(fuzz::bytes_of(data, size));
  const std::string ref_id = input.text(8);
  const backend::Frame frame = frame_of(input);
  auto file = backend::encode_arrow_ipc(frame, ref_id);
  // A refusal by the writer ends the run without a failure; only frames it accepts are held to the
  // round trip.
  if (!file) return 0;  // metadata that is not UTF-8
  auto checked = ta::check_file_structure(*file);
  if (!checked) ::fuzz::invariant_failed(checked.error().c_str());
  auto read = ta::read_frame(*file);
  if (!read) ::fuzz::invariant_failed(read.error().c_str());
  FUZZ_CHECK(read->name == frame.name);
  FUZZ_CHECK(read->ref_id == ref_id);
  FUZZ_CHECK(read->row_count == frame.row_count());
  // Must come before the loop, which indexes the decoded fields by the position in the written
  // frame. The size check inside the visit does the same for the rows.
  FUZZ_CHECK(read->fields.size() == frame.fields.size());
  for (std::size_t i = 0; i < frame.fields.size(); ++i) {
    const ta::DecodedField& decoded = read->fields[i];
    FUZZ_CHECK(decoded.name == frame.fields[i].name);
    // The visitor is compiled once for each column type, and that type picks the expected_cell
    // overload.
    std::visit(
        [&](const auto& column) {
          FUZZ_CHECK(decoded.values.size() == column.size());
          for (std::size_t row = 0; row < column.size(); ++row) {
            FUZZ_CHECK(same_cell(expected_cell(column[row]), decoded.values[row]));
          }
        },
        frame.fields[i].values);
  }
  return 0;
}
