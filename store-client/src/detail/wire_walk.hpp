#pragma once

// The strict wire walk behind every decoder of this library, with a way for a reader to
// see the values it checks in the same pass.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace google::protobuf {
class Descriptor;
class FieldDescriptor;
class Message;
}  // namespace google::protobuf

namespace store_client::detail {

// Receives the checked fields of the messages it takes on. Only known fields reach it;
// a message it declines is still checked, but none of its fields are reported.
class WireSink {
 public:
  virtual ~WireSink() = default;
  // A nested message of `field` begins; true when the sink wants its fields, followed by
  // `end_message` once it is fully checked.
  virtual bool begin_message(const google::protobuf::FieldDescriptor& field) = 0;
  virtual void end_message() = 0;
  virtual void varint(const google::protobuf::FieldDescriptor& field, std::uint64_t value) = 0;
  // A string (already checked as UTF-8) or bytes field.
  virtual void length_delimited(const google::protobuf::FieldDescriptor& field, std::string_view run) = 0;
};

// Walks `bytes` as one message of type `descriptor` with `nesting_budget`, reporting the
// fields of the top-level message (and of the nested ones it takes on) to `sink`. The
// failure is the full description `validate_wire_message` gives.
std::optional<std::string> walk_wire_message(const google::protobuf::Descriptor& descriptor, std::string_view bytes,
                                             int nesting_budget, WireSink* sink);

// Parses bytes the walk has already accepted as one message of `message`'s type into
// `message` (cleared first): decode_wire_message without its walk. Keys and lengths longer
// than the generated parser takes are rewritten in their shortest form for it first.
// Should the bytes not parse after all, `message` is cleared and the text ends
// "malformed <Message>".
std::expected<void, std::string> parse_checked_wire_message(std::string_view bytes, google::protobuf::Message& message);

}  // namespace store_client::detail
