#pragma once

// The protobuf wire format read as a plain tree of fields, for the targets' own needs: a
// mutator that rewrites keys, lengths and numbers in longer (still legal) forms, and small
// independent readings of a message's top-level fields. A length-delimited field whose
// bytes read as a message is kept as its nested fields, so a rewrite inside it can grow
// every enclosing length. Nothing here knows a message type.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace fuzz::wire {

inline constexpr std::uint32_t kVarint = 0;
inline constexpr std::uint32_t kFixed64 = 1;
inline constexpr std::uint32_t kLengthDelimited = 2;
inline constexpr std::uint32_t kStartGroup = 3;
inline constexpr std::uint32_t kEndGroup = 4;
inline constexpr std::uint32_t kFixed32 = 5;

// The bytes of a varint of `value` written in `width` bytes (at least its shortest form):
// the padding bytes carry only the continuation bit, as a writer that pads lengths does.
inline std::string varint_bytes(std::uint64_t value, std::size_t width = 0) {
  std::string bytes;
  do {
    bytes.push_back(static_cast<char>((value & 0x7F) | 0x80));
    value >>= 7;
  } while (value != 0);
  while (bytes.size() < width) bytes.push_back(static_cast<char>(0x80));
  bytes.back() = static_cast<char>(bytes.back() & 0x7F);
  return bytes;
}

// Reads a varint of up to ten bytes whose tenth byte is 0 or 1; `width` is its length.
inline std::optional<std::uint64_t> read_varint(std::string_view bytes, std::size_t& at, std::size_t* width = nullptr) {
  std::uint64_t value = 0;
  const std::size_t start = at;
  for (int index = 0; index < 10 && at < bytes.size(); ++index) {
    const auto byte = static_cast<std::uint8_t>(bytes[at++]);
    if (index == 9 && byte > 1) return std::nullopt;
    value |= static_cast<std::uint64_t>(byte & 0x7F) << (7 * index);
    if ((byte & 0x80) == 0) {
      if (width != nullptr) *width = at - start;
      return value;
    }
  }
  return std::nullopt;
}

struct Field {
  std::uint64_t number = 0;
  std::uint32_t wire_type = 0;
  std::uint64_t varint = 0;     // a varint's value
  std::string bytes;            // a fixed value's bytes, or a length-delimited run not read as a message
  std::vector<Field> children;  // a length-delimited run read as a message
  bool nested = false;
  // The widths the field was written with; an encoding writes at least the shortest form.
  std::size_t key_width = 0;
  std::size_t length_width = 0;
  std::size_t value_width = 0;
};

// Skips a group's fields up to the end marker of `number`; false when it is not closed.
inline bool skip_group(std::string_view bytes, std::size_t& at, std::uint64_t number, int depth) {
  while (at < bytes.size()) {
    const auto key = read_varint(bytes, at);
    if (!key || *key > UINT32_MAX || (*key >> 3) == 0) return false;
    const auto wire_type = static_cast<std::uint32_t>(*key & 7);
    const std::uint64_t inner = *key >> 3;
    std::optional<std::uint64_t> length;
    switch (wire_type) {
      case kVarint:
        if (!read_varint(bytes, at)) return false;
        break;
      case kFixed64:
      case kFixed32: {
        const std::size_t n = wire_type == kFixed64 ? 8 : 4;
        if (bytes.size() - at < n) return false;
        at += n;
        break;
      }
      case kLengthDelimited:
        length = read_varint(bytes, at);
        if (!length || *length > bytes.size() - at) return false;
        at += static_cast<std::size_t>(*length);
        break;
      case kStartGroup:
        if (depth <= 0 || !skip_group(bytes, at, inner, depth - 1)) return false;
        break;
      case kEndGroup: return inner == number;
      default: return false;
    }
  }
  return false;
}

// Reads `bytes` as the fields of one message, nested runs up to `depth` levels; a group is
// kept as its bytes, end marker included.
inline std::optional<std::vector<Field>> read_message(std::string_view bytes, int depth = 64) {
  std::vector<Field> fields;
  std::size_t at = 0;
  while (at < bytes.size()) {
    Field field;
    const auto key = read_varint(bytes, at, &field.key_width);
    if (!key || *key > UINT32_MAX || (*key >> 3) == 0) return std::nullopt;
    field.number = *key >> 3;
    field.wire_type = static_cast<std::uint32_t>(*key & 7);
    switch (field.wire_type) {
      case kVarint: {
        const auto value = read_varint(bytes, at, &field.value_width);
        if (!value) return std::nullopt;
        field.varint = *value;
        break;
      }
      case kFixed64:
      case kFixed32: {
        const std::size_t n = field.wire_type == kFixed64 ? 8 : 4;
        if (bytes.size() - at < n) return std::nullopt;
        field.bytes = std::string(bytes.substr(at, n));
        at += n;
        break;
      }
      case kLengthDelimited: {
        const auto length = read_varint(bytes, at, &field.length_width);
        if (!length || *length > bytes.size() - at) return std::nullopt;
        const std::string_view run = bytes.substr(at, static_cast<std::size_t>(*length));
        at += static_cast<std::size_t>(*length);
        std::optional<std::vector<Field>> inner;
        if (depth > 0 && !run.empty()) inner = read_message(run, depth - 1);
        if (inner) {
          field.nested = true;
          field.children = std::move(*inner);
        } else {
          field.bytes = std::string(run);
        }
        break;
      }
      case kStartGroup: {
        const std::size_t start = at;
        if (!skip_group(bytes, at, field.number, 100)) return std::nullopt;
        field.bytes = std::string(bytes.substr(start, at - start));
        break;
      }
      default: return std::nullopt;
    }
    fields.push_back(std::move(field));
  }
  return fields;
}

inline std::string encode(const std::vector<Field>& fields);

inline std::string encode_field(const Field& field) {
  std::string out = varint_bytes((field.number << 3) | field.wire_type, field.key_width);
  switch (field.wire_type) {
    case kVarint: out += varint_bytes(field.varint, field.value_width); break;
    case kLengthDelimited: {
      const std::string run = field.nested ? encode(field.children) : field.bytes;
      out += varint_bytes(run.size(), field.length_width);
      out += run;
      break;
    }
    default: out += field.bytes; break;
  }
  return out;
}

inline std::string encode(const std::vector<Field>& fields) {
  std::string out;
  for (const Field& field : fields) out += encode_field(field);
  return out;
}

// Every varint of a tree (keys, lengths, values) as the width to set, for the mutator.
inline void collect_widths(std::vector<Field>& fields, std::vector<std::size_t*>& widths) {
  for (Field& field : fields) {
    widths.push_back(&field.key_width);
    if (field.wire_type == kVarint) widths.push_back(&field.value_width);
    if (field.wire_type == kLengthDelimited) widths.push_back(&field.length_width);
    if (field.nested) collect_widths(field.children, widths);
  }
}

}  // namespace fuzz::wire
