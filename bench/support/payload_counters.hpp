#pragma once

// The counters a benchmark over a payload reports: throughput over its bytes, beside the
// payload's size and the process's peak resident memory.

#include <cstddef>
#include <cstdint>

#include <benchmark/benchmark.h>

#include "support/peak_rss.hpp"

namespace bench_support {

inline void report_payload(benchmark::State& state, std::size_t payload_bytes) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * payload_bytes));
  state.counters["payload_MiB"] = static_cast<double>(payload_bytes) / kMiB;
  state.counters["peak_rss_MiB"] = peak_rss_mib();
}

}  // namespace bench_support
