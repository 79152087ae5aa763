#pragma once

// Variables a benchmark adds to the environment of the plugin it drives, and to nothing
// else: read from one variable of the benchmark's own environment as space-separated
// NAME=VALUE words, so that the same binary can run under several allocation policies
// (an LD_PRELOAD, MALLOC_ARENA_MAX, ...) while the benchmark itself stays as it is.

#include <cstdlib>
#include <map>
#include <sstream>
#include <string>

namespace bench_support {

inline std::map<std::string, std::string> plugin_environment(const char* variable) {
  std::map<std::string, std::string> environment;
  const char* words = std::getenv(variable);
  if (words == nullptr) return environment;
  std::istringstream in(words);
  for (std::string word; in >> word;) {
    const auto equals = word.find('=');
    if (equals == std::string::npos || equals == 0) continue;
    environment[word.substr(0, equals)] = word.substr(equals + 1);
  }
  return environment;
}

}  // namespace bench_support
