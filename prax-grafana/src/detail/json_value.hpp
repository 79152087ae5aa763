#pragma once

// Reading the small JSON texts that the store puts into aggregation answers (bucket keys,
// metric values, top values). A metric answer holds one time key and one value per point,
// so plain numbers and plain strings are recognised directly; anything else goes through
// the full reader (simdjson's DOM, nesting bounded), whose refusals are the JSON errors.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include <prax_sorvik/error.hpp>

namespace prax::grafana::detail {

// One JSON value with optional surrounding JSON whitespace. Integers become unsigned
// when not negative, signed when negative, and a float when beyond 64 bits.
prax::Result<nlohmann::json> parse_json(std::string_view text);

// A JSON unsigned 64-bit integer (no sign, no fraction, no exponent).
prax::Result<std::uint64_t> parse_json_u64(std::string_view text);

// A metric value: the number a JSON number text gives (integers rounded to the nearest
// double), nothing when the text is valid JSON of another kind, the reader's error when it
// is not JSON. Same outcome as parse_json followed by a number test, without building a
// JSON value for every point.
prax::Result<std::optional<double>> parse_json_number(std::string_view text);

// A label value: a string's own text, any other value's compact JSON text (floats in
// their shortest form).
std::string json_label_text(const nlohmann::json& value);

// parse_json followed by json_label_text, without a JSON value in between for the plain
// strings and integers that bucket keys nearly always are.
prax::Result<std::string> parse_json_label(std::string_view text);

}  // namespace prax::grafana::detail
