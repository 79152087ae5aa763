#pragma once

// The process's peak resident memory so far, for benchmarks to report beside their payload.
// The figure never goes down, so a benchmark run on its own (--benchmark_filter) shows
// its own peak.

#include <sys/resource.h>

namespace bench_support {

inline double peak_rss_mib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

inline constexpr double kMiB = 1024.0 * 1024.0;

}  // namespace bench_support
