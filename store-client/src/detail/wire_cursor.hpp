#pragma once

// A forward-only reader over the bytes of one message (or one length-delimited run), with
// the protocol's rule for varints. Shared by the strict walk and by the rewriting of
// checked bytes for protobuf's generated parser.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace store_client::detail {

class WireCursor {
 public:
  explicit WireCursor(std::string_view bytes) : bytes_(bytes) {}

  bool at_end() const { return position_ == bytes_.size(); }
  std::size_t remaining() const { return bytes_.size() - position_; }
  std::size_t position() const { return position_; }
  // The bytes read since `from`, an earlier position().
  std::string_view read_since(std::size_t from) const { return bytes_.substr(from, position_ - from); }

  // A base-128 varint of at most ten bytes whose tenth byte is 0 or 1 (so it fits 64 bits).
  std::optional<std::uint64_t> read_varint() {
    std::uint64_t value = 0;
    for (int index = 0; index < 10; ++index) {
      if (at_end()) return std::nullopt;
      const auto byte = static_cast<std::uint8_t>(bytes_[position_++]);
      if (index == 9 && byte > 1) return std::nullopt;
      value |= static_cast<std::uint64_t>(byte & 0x7F) << (7 * index);
      if ((byte & 0x80) == 0) return value;
    }
    return std::nullopt;
  }

  bool skip(std::size_t count) {
    if (count > remaining()) return false;
    position_ += count;
    return true;
  }

  std::optional<std::string_view> take(std::size_t count) {
    if (count > remaining()) return std::nullopt;
    std::string_view run = bytes_.substr(position_, count);
    position_ += count;
    return run;
  }

 private:
  std::string_view bytes_;
  std::size_t position_ = 0;
};

}  // namespace store_client::detail
