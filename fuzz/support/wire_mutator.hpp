#pragma once

// A libFuzzer mutator for targets whose input is one protobuf message. Besides libFuzzer's
// own byte mutations it sometimes rewrites one key, length or number of the message in a
// longer form of the same value (up to the ten bytes a varint may take, rarely eleven),
// fixing every enclosing length. Byte mutations alone almost never produce a consistent
// message with a six-byte key or length; this reaches them in a few thousand runs.
//
// A target opts in with FUZZ_WIRE_MUTATOR() at file scope. In the corpus replay programs
// (no libFuzzer) the mutator is never called.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <random>

#include "wire_format.hpp"

extern "C" __attribute__((weak)) std::size_t LLVMFuzzerMutate(std::uint8_t* data, std::size_t size,
                                                              std::size_t max_size);

namespace fuzz {

inline std::size_t mutate_wire_message(std::uint8_t* data, std::size_t size, std::size_t max_size, unsigned seed) {
  std::minstd_rand random(seed);
  if (random() % 3 != 0 || size == 0) return LLVMFuzzerMutate(data, size, max_size);
  auto fields = wire::read_message(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!fields) return LLVMFuzzerMutate(data, size, max_size);
  std::vector<std::size_t*> widths;
  wire::collect_widths(*fields, widths);
  if (widths.empty()) return LLVMFuzzerMutate(data, size, max_size);
  // Widths of 6 to 10 bytes matter most (the generated parsers stop at 5); 11 must be refused.
  const std::size_t choice = random() % 16;
  const std::size_t width = choice < 12 ? 6 + choice % 5 : choice < 15 ? 1 + choice % 5 : 11;
  *widths[random() % widths.size()] = width;
  const std::string bytes = wire::encode(*fields);
  if (bytes.size() > max_size) return LLVMFuzzerMutate(data, size, max_size);
  std::memcpy(data, bytes.data(), bytes.size());
  return bytes.size();
}

}  // namespace fuzz

#define FUZZ_WIRE_MUTATOR()                                                                                  \
  extern "C" std::size_t LLVMFuzzerCustomMutator(std::uint8_t* data, std::size_t size, std::size_t max_size, \
                                                 unsigned int seed) {                                        \
    return ::fuzz::mutate_wire_message(data, size, max_size, seed);                                          \
  }
