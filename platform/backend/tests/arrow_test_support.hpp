#pragma once

// Helpers shared by the Arrow tests: what our reader and the npm reader should report
// for a frame we encoded.

#include <bit>
#include <cmath>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "backend/frame.hpp"
#include <testing/arrow/decoded_frame.hpp>

namespace platform::backend::test {

namespace ta = ::testing::arrow;

template <class T>
ta::Value to_value(const T& value) {
  if constexpr (std::is_same_v<T, TimeNs>) return std::int64_t{value.time_since_epoch().count()};
  else if constexpr (std::is_same_v<T, std::int32_t>) return std::int64_t{value};
  else return value;
}
template <class T>
ta::Value to_value(const std::optional<T>& value) {
  return value ? to_value(*value) : ta::Value{};
}

inline std::vector<ta::Value> expected_values(const Field& field) {
  return std::visit(
      [](const auto& column) {
        std::vector<ta::Value> out;
        for (const auto& value : column) out.push_back(to_value(value));
        return out;
      },
      field.values);
}

// The Arrow type name our writer must declare for a column, as apache-arrow prints it.
inline std::string expected_type_name(const Field& field) {
  static constexpr const char* kNames[] = {
      "Timestamp<NANOSECOND>", "Timestamp<NANOSECOND>", "Float64", "Float64", "Uint64", "Int32", "Utf8", "Utf8"};
  return kNames[field.values.index()];
}

inline bool expected_nullable(const Field& field) {
  return std::holds_alternative<NullableTimeColumn>(field.values) ||
         std::holds_alternative<NullableFloat64Column>(field.values) ||
         std::holds_alternative<NullableStringColumn>(field.values);
}

inline std::string expected_tstype(const Field& field) {
  switch (field.values.index()) {
    case 0:
    case 1: return "time";
    case 6:
    case 7: return "string";
    default: return "number";
  }
}

// Equal values, with NaN equal to NaN and -0.0 distinct from 0.0 (bit patterns).
inline bool same_value(const ta::Value& a, const ta::Value& b) {
  if (std::holds_alternative<double>(a) && std::holds_alternative<double>(b)) {
    return std::bit_cast<std::uint64_t>(std::get<double>(a)) == std::bit_cast<std::uint64_t>(std::get<double>(b));
  }
  return a == b;
}

// A value in the form the npm reader script prints it (see npm_reader.hpp).
inline nlohmann::json npm_form(const ta::Value& value, const ta::ArrowType& type) {
  using Kind = ta::ArrowType::Kind;
  return std::visit(
      [&](const auto& v) -> nlohmann::json {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, std::monostate>) return nullptr;
        else if constexpr (std::is_same_v<V, double>) {
          if (std::isnan(v)) return "NaN";
          if (std::isinf(v)) return v > 0 ? "Infinity" : "-Infinity";
          return v;
        } else if constexpr (std::is_same_v<V, std::int64_t> || std::is_same_v<V, std::uint64_t>) {
          if (type.kind == Kind::timestamp || type.bit_width == 64) return std::to_string(v);
          return v;
        } else if constexpr (std::is_same_v<V, std::string>) {
          if (type.kind == Kind::binary) {
            nlohmann::json bytes = nlohmann::json::array();
            for (unsigned char c : v) bytes.push_back(c);
            return bytes;
          }
          return v;
        } else {
          return v;
        }
      },
      value);
}

}  // namespace platform::backend::test
