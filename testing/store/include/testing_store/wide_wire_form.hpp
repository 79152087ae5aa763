#pragma once

// Messages in a wire form that protobuf's serialiser never writes but a store may: every
// key and every length prefix stretched to a chosen number of bytes with redundant
// continuation bytes (0x80 ... 0x00). A varint of up to ten bytes is a valid key or length,
// so a store that sizes its prefixes before it knows their values may send them this way;
// tests use it to check that every decoding path reads them alike.
//
//   std::string wire = wide_wire_form(operation_result_event(id, answer), 6);
//   stream->push_raw(std::move(wire));  // or EventScript().send_raw(...)

#include <string>

namespace google::protobuf {
class Message;
}

namespace testing::store {

// `message` encoded field by field in ascending field-number order, as the generated
// serialiser orders them, with every key and length prefix written in `width` bytes (1 to
// 10; a prefix whose shortest form is longer keeps that form). Values are written as the
// serialiser writes them; repeated numbers are packed. Unknown fields are not written.
std::string wide_wire_form(const google::protobuf::Message& message, int width);

// `value` as a varint of exactly `width` bytes (at least its shortest form).
std::string wide_varint(unsigned long long value, int width);

}  // namespace testing::store
