#pragma once

// Hand-built protobuf wire bytes for the wire tests: what a store (or a broken one) sends.

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

namespace store_client::wire_test {

inline std::string varint(std::uint64_t value) {
  std::string out;
  do {
    auto byte = static_cast<char>(value & 0x7F);
    value >>= 7;
    if (value != 0) byte = static_cast<char>(byte | 0x80);
    out.push_back(byte);
  } while (value != 0);
  return out;
}

inline std::string key(std::uint64_t field, std::uint32_t wire_type) { return varint((field << 3) | wire_type); }

// A varint field.
inline std::string vfield(std::uint64_t field, std::uint64_t value) { return key(field, 0) + varint(value); }

// A length-delimited field (message, text or bytes).
inline std::string lfield(std::uint64_t field, std::string_view body) {
  return key(field, 2) + varint(body.size()) + std::string(body);
}

inline std::string bytes(std::initializer_list<int> values) {
  std::string out;
  for (int v : values) out.push_back(static_cast<char>(v));
  return out;
}

}  // namespace store_client::wire_test
