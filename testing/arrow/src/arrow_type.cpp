/*
 * Translates a flatbuffer field's type into an ArrowType, names that type, and tells how many
 * buffers its columns occupy. field_type accepts just the types the rest of the reader can decode,
 * so the size checks and the cell decoding need no error path for others. The names also serve as
 * the type part of the schema comparison in arrow_file.cpp.
 */
#include <fmt/format.h>

#include "arrow_file.hpp"

namespace testing::arrow {

// Two types count as equal in describe when their names are equal, so each property that matters
// must show up here: Int16 against Uint16, or Timestamp<NANOSECOND, UTC> against
// Timestamp<NANOSECOND>.
std::string ArrowType::name() const {
  switch (kind) {
    case Kind::null: return "Null";
    case Kind::integer: return fmt::format("{}{}", is_signed ? "Int" : "Uint", bit_width);
    case Kind::floating_point: return fmt::format("Float{}", bit_width);
    case Kind::binary: return "Binary";
    case Kind::utf8: return "Utf8";
    case Kind::boolean: return "Bool";
    case Kind::timestamp: {
      static constexpr const char* kUnits[] = {"SECOND", "MILLISECOND", "MICROSECOND", "NANOSECOND"};
      // field_type casts the unit from the file without a range test, so the index is checked
      // before it reaches the array.
      const char* unit = time_unit >= 0 && time_unit <= 3 ? kUnits[time_unit] : "?";
      return timezone ? fmt::format("Timestamp<{}, {}>", unit, *timezone) : fmt::format("Timestamp<{}>", unit);
    }
  }
  return "?";
}

namespace detail {

std::expected<ArrowType, std::string> field_type(const fb::Field& field) {
  ArrowType type;
  using Kind = ArrowType::Kind;
  const auto missing = [&] { return std::unexpected(fmt::format("field has no type table")); };
  switch (field.type_type()) {
    case fb::Type::Null:
      type.kind = Kind::null;
      if (!field.type_as_Null()) return missing();
      break;
    case fb::Type::Int: {
      const auto* table = field.type_as_Int();
      if (!table) return missing();
      type.kind = Kind::integer;
      type.bit_width = table->bitWidth();
      type.is_signed = table->is_signed();
      // value_width_bytes divides this width by 8, and cell treats whatever is not 8, 16 or 32 as
      // 64, so no other width may pass.
      if (type.bit_width != 8 && type.bit_width != 16 && type.bit_width != 32 && type.bit_width != 64) {
        return std::unexpected(fmt::format("integer bit width {}", type.bit_width));
      }
      break;
    }
    case fb::Type::FloatingPoint: {
      const auto* table = field.type_as_FloatingPoint();
      if (!table) return missing();
      type.kind = Kind::floating_point;
      if (table->precision() == fb::Precision::SINGLE) type.bit_width = 32;
      else if (table->precision() == fb::Precision::DOUBLE) type.bit_width = 64;
      else return std::unexpected(std::string("half-precision floats are not readable by the host"));
      break;
    }
    case fb::Type::Binary:
      type.kind = Kind::binary;
      if (!field.type_as_Binary()) return missing();
      break;
    case fb::Type::Utf8:
      type.kind = Kind::utf8;
      if (!field.type_as_Utf8()) return missing();
      break;
    case fb::Type::Bool:
      type.kind = Kind::boolean;
      if (!field.type_as_Bool()) return missing();
      break;
    case fb::Type::Timestamp: {
      const auto* table = field.type_as_Timestamp();
      if (!table) return missing();
      type.kind = Kind::timestamp;
      type.time_unit = static_cast<int>(table->unit());
      // Without a timezone the member stays unset, which name() shows by leaving it out.
      if (table->timezone()) type.timezone = table->timezone()->str();
      break;
    }
    default: return std::unexpected(fmt::format("unsupported Arrow type id {}", static_cast<int>(field.type_type())));
  }
  return type;
}

// Binary and Utf8 have validity, offsets and data; the other kinds have validity and values, and
// Null has nothing. check_batch and read_frame both step through the flat buffer list by this
// count, so a wrong number would shift the buffers of all later fields.
int buffer_count(const ArrowType& type) {
  switch (type.kind) {
    case ArrowType::Kind::null: return 0;
    case ArrowType::Kind::binary:
    case ArrowType::Kind::utf8: return 3;
    default: return 2;
  }
}

}  // namespace detail
}  // namespace testing::arrow
