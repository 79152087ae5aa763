#include "detail/shortest_wire_form.hpp"

#include <climits>
#include <cstdint>
#include <vector>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/wire_format_lite.h>

#include "detail/wire_cursor.hpp"
#include "store_client/wire_decode.hpp"

namespace store_client::detail {
namespace {

namespace pb = google::protobuf;
using pb::internal::WireFormatLite;

std::size_t varint_size(std::uint64_t value) {
  std::size_t size = 1;
  while (value >= 0x80) {
    value >>= 7;
    ++size;
  }
  return size;
}

// Two passes over the same bytes: the first only counts, and notes the rewritten size of
// every nested message in the order they come; the second writes, taking each nested
// message's length prefix from those notes. Each byte is thus copied once, however deep
// the messages nest.
class ShortestForm {
 public:
  std::optional<std::string> rewrite(const pb::Descriptor& descriptor, std::string_view bytes) {
    if (!message(descriptor, bytes, kDecodeNestingBudget)) return std::nullopt;
    std::string out;
    out.reserve(size_);
    out_ = &out;
    if (!message(descriptor, bytes, kDecodeNestingBudget)) return std::nullopt;
    return out;
  }

 private:
  // `budget` bounds the recursion as the walk bounds the nesting it accepts.
  bool message(const pb::Descriptor& descriptor, std::string_view bytes, int budget) {
    WireCursor in(bytes);
    while (!in.at_end()) {
      const std::optional<std::uint64_t> key = in.read_varint();
      if (!key || *key > UINT32_MAX) return false;
      put_varint(*key);
      const auto wire_type = static_cast<std::uint32_t>(*key & 7);
      const auto number = static_cast<int>(*key >> 3);
      const pb::FieldDescriptor* field = descriptor.FindFieldByNumber(number);
      const bool nested = field != nullptr && field->type() == pb::FieldDescriptor::TYPE_MESSAGE &&
                          wire_type == WireFormatLite::WIRETYPE_LENGTH_DELIMITED;
      if (!value(wire_type, number, in, nested ? field->message_type() : nullptr, budget)) return false;
    }
    return true;
  }

  // One value after its key; `nested` is the type of a nested message, null for anything
  // whose bytes are copied as they are.
  bool value(std::uint32_t wire_type, int number, WireCursor& in, const pb::Descriptor* nested, int budget) {
    const std::size_t start = in.position();
    switch (wire_type) {
      case WireFormatLite::WIRETYPE_VARINT:
        if (!in.read_varint()) return false;
        put(in.read_since(start));
        return true;
      case WireFormatLite::WIRETYPE_FIXED64:
        if (!in.skip(8)) return false;
        put(in.read_since(start));
        return true;
      case WireFormatLite::WIRETYPE_FIXED32:
        if (!in.skip(4)) return false;
        put(in.read_since(start));
        return true;
      case WireFormatLite::WIRETYPE_LENGTH_DELIMITED: {
        const std::optional<std::uint64_t> length = in.read_varint();
        if (!length || *length > in.remaining()) return false;
        const std::string_view run = *in.take(static_cast<std::size_t>(*length));
        if (nested != nullptr) return nested_message(*nested, run, budget);
        put_varint(run.size());
        put(run);
        return true;
      }
      case WireFormatLite::WIRETYPE_START_GROUP: return group(number, in, budget);
      default: return false;
    }
  }

  bool nested_message(const pb::Descriptor& descriptor, std::string_view run, int budget) {
    if (budget <= 0) return false;
    if (out_ != nullptr) {
      put_varint(sizes_[next_size_++]);
      return message(descriptor, run, budget - 1);
    }
    const std::size_t noted = sizes_.size();
    sizes_.push_back(0);
    const std::size_t before = size_;
    if (!message(descriptor, run, budget - 1)) return false;
    sizes_[noted] = size_ - before;
    size_ += varint_size(sizes_[noted]);
    return true;
  }

  // The fields of a group (always unknown here: no message of ours has one) up to and with
  // the end marker of `number`.
  bool group(int number, WireCursor& in, int budget) {
    if (budget <= 0) return false;
    for (;;) {
      const std::optional<std::uint64_t> key = in.read_varint();
      if (!key || *key > UINT32_MAX) return false;
      put_varint(*key);
      const auto wire_type = static_cast<std::uint32_t>(*key & 7);
      const auto inner = static_cast<int>(*key >> 3);
      if (wire_type == WireFormatLite::WIRETYPE_END_GROUP) return inner == number;
      if (!value(wire_type, inner, in, nullptr, budget - 1)) return false;
    }
  }

  void put_varint(std::uint64_t value) {
    if (out_ == nullptr) {
      size_ += varint_size(value);
      return;
    }
    while (value >= 0x80) {
      out_->push_back(static_cast<char>((value & 0x7F) | 0x80));
      value >>= 7;
    }
    out_->push_back(static_cast<char>(value));
  }

  void put(std::string_view raw) {
    if (out_ == nullptr) {
      size_ += raw.size();
    } else {
      out_->append(raw);
    }
  }

  std::string* out_ = nullptr;  // null while counting
  std::size_t size_ = 0;
  std::vector<std::size_t> sizes_;
  std::size_t next_size_ = 0;
};

}  // namespace

std::optional<std::string> shortest_wire_form(const pb::Descriptor& descriptor, std::string_view bytes) {
  return ShortestForm().rewrite(descriptor, bytes);
}

}  // namespace store_client::detail
