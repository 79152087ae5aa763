#pragma once

// The resident memory of another process (the plugin a benchmark drives), read from
// /proc/<pid>/status, and the reset of its peak so that one call's peak can be read alone.

#include <cstdint>
#include <fstream>
#include <optional>
#include <string>

#include <sys/types.h>

namespace bench_support {

struct ProcessMemory {
  std::uint64_t rss_bytes = 0;   // VmRSS: resident now
  std::uint64_t peak_bytes = 0;  // VmHWM: the most resident since start or the last reset
};

inline std::optional<ProcessMemory> process_memory(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  ProcessMemory memory;
  bool rss = false;
  bool peak = false;
  for (std::string line; std::getline(status, line);) {
    // "VmRSS:     25000 kB"
    const auto read_kib = [&line] { return std::stoull(line.substr(line.find(':') + 1)) * 1024; };
    if (line.rfind("VmRSS:", 0) == 0) {
      memory.rss_bytes = read_kib();
      rss = true;
    } else if (line.rfind("VmHWM:", 0) == 0) {
      memory.peak_bytes = read_kib();
      peak = true;
    }
  }
  if (!rss || !peak) return std::nullopt;
  return memory;
}

// Sets the process's VmHWM back to its VmRSS (Linux's clear_refs value 5).
inline bool reset_peak_memory(pid_t pid) {
  std::ofstream clear_refs("/proc/" + std::to_string(pid) + "/clear_refs");
  clear_refs << "5";
  clear_refs.flush();
  return static_cast<bool>(clear_refs);
}

}  // namespace bench_support
