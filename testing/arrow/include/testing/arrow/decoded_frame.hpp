#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace testing::arrow {

// An Arrow column type as the file declares it.
struct ArrowType {
  enum class Kind { null, integer, floating_point, binary, utf8, boolean, timestamp };
  Kind kind = Kind::null;
  int bit_width = 0;                      // integer: 8/16/32/64; floating_point: 16/32/64
  bool is_signed = false;                 // integer
  int time_unit = 0;                      // timestamp: 0 s, 1 ms, 2 us, 3 ns
  std::optional<std::string> timezone{};  // timestamp

  // The type as apache-arrow's JavaScript reader names it: "Int64", "Uint64",
  // "Float64", "Utf8", "Binary", "Bool", "Timestamp<NANOSECOND>", "Null".
  std::string name() const;

  friend bool operator==(const ArrowType&, const ArrowType&) = default;
};

// One cell. Signed integers and timestamps are int64, unsigned integers uint64, floats
// double, Utf8 and Binary bytes std::string; a null is std::monostate.
using Value = std::variant<std::monostate, bool, std::int64_t, std::uint64_t, double, std::string>;

struct DecodedField {
  std::string name;
  bool nullable = false;
  ArrowType type;
  std::map<std::string, std::string> metadata;  // every custom_metadata key of the field
  std::vector<Value> values;                    // all batches, in order
};

struct DecodedFrame {
  std::map<std::string, std::string> metadata;  // the schema's custom_metadata
  std::string name;                             // metadata "name" ("" when absent)
  std::string ref_id;                           // metadata "refId"
  std::optional<nlohmann::json> meta;           // metadata "meta", parsed
  std::vector<DecodedField> fields;
  std::size_t row_count = 0;
  std::size_t batch_count = 0;  // record batches listed in the footer
};

}  // namespace testing::arrow
