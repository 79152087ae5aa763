#pragma once

// The decimal nanosecond texts of stored spans ("start_ns", an event's "timestamp_ns").

#include <cstdint>
#include <string_view>

#include <prax_sorvik/error.hpp>

namespace prax::grafana::detail {

// An unsigned 64-bit decimal: an optional leading "+", then one or more ASCII digits and
// nothing else. Errors: "cannot parse integer from empty string", "invalid digit found in
// string", "number too large to fit in target type".
prax::Result<std::uint64_t> parse_unsigned_decimal(std::string_view text);

}  // namespace prax::grafana::detail
