#pragma once

// What the fuzz targets share: the input as bytes, and a reader that takes typed values
// off the front of an input for targets that build a structure from it.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

namespace fuzz {

inline std::string_view bytes_of(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// A target's own invariant failed: abort, so libFuzzer keeps the input and the replay
// driver fails its ctest case.
[[noreturn]] inline void invariant_failed(const char* what) {
  std::fputs(what, stderr);
  std::fputc('\n', stderr);
  std::abort();
}

#define FUZZ_CHECK(condition)                                                \
  do {                                                                       \
    if (!(condition)) ::fuzz::invariant_failed("check failed: " #condition); \
  } while (0)

// Takes values off the front of the input; once it runs dry every value is zero or empty.
class ByteReader {
 public:
  explicit ByteReader(std::string_view bytes) : rest_(bytes) {}

  bool empty() const noexcept { return rest_.empty(); }

  template <typename T>
  T take() {
    T value{};
    const std::size_t n = rest_.size() < sizeof(T) ? rest_.size() : sizeof(T);
    std::memcpy(&value, rest_.data(), n);
    rest_.remove_prefix(n);
    return value;
  }

  // A number in [0, bound), bound > 0.
  std::size_t below(std::size_t bound) { return take<std::uint16_t>() % bound; }

  // Up to `most` bytes, the count read first.
  std::string text(std::size_t most) {
    const std::size_t wanted = below(most + 1);  // first: it takes bytes off the input
    const std::size_t n = std::min(wanted, rest_.size());
    std::string value(rest_.substr(0, n));
    rest_.remove_prefix(n);
    return value;
  }

 private:
  std::string_view rest_;
};

}  // namespace fuzz
