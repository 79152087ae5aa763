#pragma once

#include <chrono>
#include <cstdint>

namespace prax::grafana {

// Instants and steps travel as whole nanoseconds since the epoch; the store's time fields
// are milliseconds.
inline constexpr std::uint64_t kNanosPerMilli =
    std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::milliseconds(1)).count();

}  // namespace prax::grafana
