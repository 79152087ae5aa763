#include "testing_store/wide_wire_form.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <google/protobuf/wire_format_lite.h>

namespace testing::store {
namespace {

namespace pb = google::protobuf;
using pb::internal::WireFormatLite;

int shortest_size(std::uint64_t value) {
  int size = 1;
  while (value >= 0x80) {
    value >>= 7;
    ++size;
  }
  return size;
}

void put_varint(std::string& out, std::uint64_t value, int width) {
  const int size = std::max(width, shortest_size(value));
  for (int index = 0; index < size; ++index) {
    auto byte = static_cast<std::uint8_t>(value & 0x7F);
    value >>= 7;
    if (index + 1 < size) byte |= 0x80;
    out.push_back(static_cast<char>(byte));
  }
}

template <typename Number>
void put_fixed(std::string& out, Number value) {
  char raw[sizeof(Number)];
  std::memcpy(raw, &value, sizeof(Number));  // little-endian, as the wire wants
  out.append(raw, sizeof(Number));
}

class WideWriter {
 public:
  explicit WideWriter(int width) : width_(width) {}

  void message(const pb::Message& message, std::string& out) {
    const pb::Reflection& reflection = *message.GetReflection();
    std::vector<const pb::FieldDescriptor*> fields;
    reflection.ListFields(message, &fields);  // in field-number order
    for (const pb::FieldDescriptor* field : fields) {
      if (!field->is_repeated()) {
        value(message, *field, -1, out);
      } else if (field->is_packed()) {
        std::string run;
        for (int i = 0; i < reflection.FieldSize(message, field); ++i) number(message, *field, i, run);
        key(field->number(), WireFormatLite::WIRETYPE_LENGTH_DELIMITED, out);
        delimited(run, out);
      } else {
        for (int i = 0; i < reflection.FieldSize(message, field); ++i) value(message, *field, i, out);
      }
    }
  }

 private:
  void key(int number, WireFormatLite::WireType wire_type, std::string& out) const {
    put_varint(out, (static_cast<std::uint64_t>(number) << 3) | wire_type, width_);
  }

  void delimited(const std::string& body, std::string& out) const {
    put_varint(out, body.size(), width_);
    out += body;
  }

  // One value of `field` (element `index` of a repeated one, or -1) with its key.
  void value(const pb::Message& message, const pb::FieldDescriptor& field, int index, std::string& out) {
    const pb::Reflection& reflection = *message.GetReflection();
    const auto type = static_cast<WireFormatLite::FieldType>(field.type());
    key(field.number(), WireFormatLite::WireTypeForFieldType(type), out);
    switch (field.type()) {
      case pb::FieldDescriptor::TYPE_STRING:
      case pb::FieldDescriptor::TYPE_BYTES: {
        std::string scratch;
        delimited(index < 0 ? reflection.GetStringReference(message, &field, &scratch)
                            : reflection.GetRepeatedStringReference(message, &field, index, &scratch),
                  out);
        return;
      }
      case pb::FieldDescriptor::TYPE_MESSAGE: {
        std::string body;
        this->message(
            index < 0 ? reflection.GetMessage(message, &field) : reflection.GetRepeatedMessage(message, &field, index),
            body);
        delimited(body, out);
        return;
      }
      case pb::FieldDescriptor::TYPE_GROUP: std::abort();  // no message of the store uses groups
      default: number(message, field, index, out); return;
    }
  }

  // The bytes of a number without its key (the form inside a packed run too).
  static void number(const pb::Message& message, const pb::FieldDescriptor& field, int index, std::string& out) {
    using R = pb::Reflection;
    const auto at = [&](auto single, auto repeated) { return read(message, field, index, single, repeated); };
    const auto sign_extended = [](std::int64_t value) { return static_cast<std::uint64_t>(value); };
    switch (field.type()) {
      case pb::FieldDescriptor::TYPE_INT32:
        put_varint(out, sign_extended(at(&R::GetInt32, &R::GetRepeatedInt32)), 1);
        return;
      case pb::FieldDescriptor::TYPE_INT64:
        put_varint(out, sign_extended(at(&R::GetInt64, &R::GetRepeatedInt64)), 1);
        return;
      case pb::FieldDescriptor::TYPE_UINT32: put_varint(out, at(&R::GetUInt32, &R::GetRepeatedUInt32), 1); return;
      case pb::FieldDescriptor::TYPE_UINT64: put_varint(out, at(&R::GetUInt64, &R::GetRepeatedUInt64), 1); return;
      case pb::FieldDescriptor::TYPE_SINT32:
        put_varint(out, WireFormatLite::ZigZagEncode32(at(&R::GetInt32, &R::GetRepeatedInt32)), 1);
        return;
      case pb::FieldDescriptor::TYPE_SINT64:
        put_varint(out, WireFormatLite::ZigZagEncode64(at(&R::GetInt64, &R::GetRepeatedInt64)), 1);
        return;
      case pb::FieldDescriptor::TYPE_BOOL: put_varint(out, at(&R::GetBool, &R::GetRepeatedBool) ? 1 : 0, 1); return;
      case pb::FieldDescriptor::TYPE_ENUM:
        put_varint(out, sign_extended(at(&R::GetEnumValue, &R::GetRepeatedEnumValue)), 1);
        return;
      case pb::FieldDescriptor::TYPE_FIXED32: put_fixed(out, at(&R::GetUInt32, &R::GetRepeatedUInt32)); return;
      case pb::FieldDescriptor::TYPE_SFIXED32: put_fixed(out, at(&R::GetInt32, &R::GetRepeatedInt32)); return;
      case pb::FieldDescriptor::TYPE_FLOAT: put_fixed(out, at(&R::GetFloat, &R::GetRepeatedFloat)); return;
      case pb::FieldDescriptor::TYPE_FIXED64: put_fixed(out, at(&R::GetUInt64, &R::GetRepeatedUInt64)); return;
      case pb::FieldDescriptor::TYPE_SFIXED64: put_fixed(out, at(&R::GetInt64, &R::GetRepeatedInt64)); return;
      case pb::FieldDescriptor::TYPE_DOUBLE: put_fixed(out, at(&R::GetDouble, &R::GetRepeatedDouble)); return;
      default: std::abort();  // not a number
    }
  }

  // Element `index` of a repeated field, or the single value when `index` is -1.
  template <typename Value>
  static Value read(const pb::Message& message, const pb::FieldDescriptor& field, int index,
                    Value (pb::Reflection::*single)(const pb::Message&, const pb::FieldDescriptor*) const,
                    Value (pb::Reflection::*repeated)(const pb::Message&, const pb::FieldDescriptor*, int) const) {
    const pb::Reflection& reflection = *message.GetReflection();
    return index < 0 ? (reflection.*single)(message, &field) : (reflection.*repeated)(message, &field, index);
  }

  int width_;
};

}  // namespace

std::string wide_wire_form(const pb::Message& message, int width) {
  std::string out;
  WideWriter(width).message(message, out);
  return out;
}

std::string wide_varint(unsigned long long value, int width) {
  std::string out;
  put_varint(out, value, width);
  return out;
}

}  // namespace testing::store
