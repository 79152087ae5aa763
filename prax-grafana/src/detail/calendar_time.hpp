#pragma once

// Epoch-millisecond times of stored records and aggregation answers, turned into the
// instants frames carry. Two limits apply: the calendar range in which a time is a valid
// UTC date-time at all (proleptic Gregorian years -262143 to 262142: a day number that
// fits 32 bits with room for the year's 13-bit shift), and the frame's signed 64-bit nanoseconds, which
// cover only about 292 years either side of 1970.

#include <cstdint>
#include <optional>

#include <backend/frame.hpp>

namespace prax::grafana::detail {

// Whether the UTC day holding this epoch-millisecond time lies in the calendar range.
bool in_calendar_range(std::int64_t epoch_ms) noexcept;

// The instant as a frame time, or nothing when its nanoseconds do not fit signed 64 bits
// (the frame then holds a null there).
std::optional<platform::backend::TimeNs> frame_time_from_ms(std::int64_t epoch_ms) noexcept;

}  // namespace prax::grafana::detail
