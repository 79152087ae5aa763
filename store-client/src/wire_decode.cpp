#include "store_client/wire_decode.hpp"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/message.h>
#include <google/protobuf/stubs/common.h>
#include <google/protobuf/wire_format_lite.h>

#include "detail/shortest_wire_form.hpp"
#include "detail/wire_cursor.hpp"
#include "detail/wire_walk.hpp"

namespace store_client {
namespace {

namespace pb = google::protobuf;
using WireType = pb::internal::WireFormatLite::WireType;
using detail::WireCursor;
using pb::internal::WireFormatLite;

constexpr std::string_view kDecodePrefix = "Sorvik message decode failed: ";

// What went wrong, with the (message, field) pairs collected innermost first while the
// failure travels outwards.
struct WireFault {
  std::vector<std::pair<std::string, std::string>> path;
  std::string description;
};

std::string wire_type_name(std::uint32_t wire_type) {
  switch (wire_type) {
    case WireFormatLite::WIRETYPE_VARINT: return "varint";
    case WireFormatLite::WIRETYPE_FIXED64: return "64-bit";
    case WireFormatLite::WIRETYPE_LENGTH_DELIMITED: return "length-delimited";
    case WireFormatLite::WIRETYPE_START_GROUP: return "start-group";
    case WireFormatLite::WIRETYPE_END_GROUP: return "end-group";
    case WireFormatLite::WIRETYPE_FIXED32: return "32-bit";
    default: return fmt::format("wire type {}", wire_type);
  }
}

std::uint32_t expected_wire_type(const pb::FieldDescriptor& field) {
  return static_cast<std::uint32_t>(
      WireFormatLite::WireTypeForFieldType(static_cast<WireFormatLite::FieldType>(field.type())));
}

// What the walk needs to know of a known field, read from its descriptor once.
struct FieldInfo {
  const pb::FieldDescriptor* field = nullptr;  // null: not a field of the message
  std::uint32_t expected = 0;                  // the wire type of its kind
  // True for repeated fields of numeric kind, which may arrive packed or one value at a time.
  bool packable = false;
  bool is_message = false;
  bool is_string = false;

  static FieldInfo of(const pb::FieldDescriptor* field) {
    if (field == nullptr) return {};
    return {field, expected_wire_type(*field), field->is_packable(), field->type() == pb::FieldDescriptor::TYPE_MESSAGE,
            field->type() == pb::FieldDescriptor::TYPE_STRING};
  }
};

// A message's fields by number. Descriptor lookups by number go through a hash map; an
// answer of 300,000 small messages makes them the walk's largest cost, so each message
// type gets a plain table once per process.
class FieldTable {
 public:
  // Slots are indexed by field number: fields 1, 2 and 5 give six slots, of which 0, 3 and 4 keep
  // a null field and so read as unknown.
  explicit FieldTable(const pb::Descriptor& descriptor) : descriptor_(descriptor) {
    int largest = 0;
    for (int i = 0; i < descriptor.field_count(); ++i) largest = std::max(largest, descriptor.field(i)->number());
    // One very high field number would make a huge, mostly empty table, so by_number_ then stays
    // empty and find asks the descriptor. A built table has at least slot 0, so empty can only
    // mean this case.
    if (largest <= kLargestTabled) {
      by_number_.assign(static_cast<std::size_t>(largest) + 1, FieldInfo{});
      for (int i = 0; i < descriptor.field_count(); ++i) {
        by_number_[static_cast<std::size_t>(descriptor.field(i)->number())] = FieldInfo::of(descriptor.field(i));
      }
    }
  }

  FieldInfo find(int number) const {
    if (by_number_.empty()) return FieldInfo::of(descriptor_.FindFieldByNumber(number));
    return static_cast<std::size_t>(number) < by_number_.size() ? by_number_[static_cast<std::size_t>(number)]
                                                                : FieldInfo{};
  }

  // The process-wide table of `descriptor` (descriptors live as long as the process).
  static const FieldTable& of(const pb::Descriptor& descriptor) {
    static std::mutex guard;
    static std::unordered_map<const pb::Descriptor*, std::unique_ptr<FieldTable>> tables;
    // The lock covers only the lookup and the building. The returned reference is used without it,
    // which works because a table is not changed after construction and no entry is erased.
    std::lock_guard lock(guard);
    auto& table = tables[&descriptor];
    if (!table) table = std::make_unique<FieldTable>(descriptor);
    return *table;
  }

 private:
  static constexpr int kLargestTabled = 4096;
  const pb::Descriptor& descriptor_;
  std::vector<FieldInfo> by_number_;
};

class WireValidator {
 public:
  // Checks the fields of one message of type `descriptor`, merged with `budget`, telling
  // `sink` (when there is one) about each known field.
  std::optional<WireFault> message(const pb::Descriptor& descriptor, std::string_view bytes, int budget,
                                   detail::WireSink* sink = nullptr) {
    // Refers to the process-wide table, not to an element of tables_, so it stays valid when
    // nested messages make tables_ grow.
    const FieldTable& fields = table(descriptor);
    WireCursor cursor(bytes);
    // Empty bytes pass without a single round: they are a message with no field set.
    while (!cursor.at_end()) {
      const std::optional<std::uint64_t> key = cursor.read_varint();
      if (!key) return fault("malformed or truncated varint in key");
      // Refused before the casts below, so the field number is at most 2^29 - 1 and fits an int.
      if (*key > UINT32_MAX) return fault("invalid key");
      // The low three bits are the wire type and the rest is the field number: key 0x2A is 42 = 5
      // * 8 + 2, so field 5, length-delimited.
      const auto wire_type = static_cast<std::uint32_t>(*key & 7);
      if (wire_type > 5) return fault(fmt::format("invalid wire type {}", wire_type));
      const auto number = static_cast<int>(*key >> 3);
      if (number == 0) return fault("invalid tag (field number 0)");

      const FieldInfo known = fields.find(number);
      const pb::FieldDescriptor* field = known.field;
      std::optional<WireFault> failure = field != nullptr ? known_field(known, wire_type, cursor, budget, sink)
                                                          : skip_field(number, wire_type, cursor, budget);
      if (failure) {
        // An unknown field has no name to add, but the messages around it still add their pairs as
        // the failure passes through them.
        if (field != nullptr) {
          // A member of a oneof is reported under the oneof's name. A proto3 optional field sits
          // only in a synthetic oneof, for which this call gives null, so it keeps its own name.
          const pb::OneofDescriptor* oneof = field->real_containing_oneof();
          failure->path.emplace_back(descriptor.name(), oneof != nullptr ? oneof->name() : field->name());
        }
        return failure;
      }
    }
    return std::nullopt;
  }

 private:
  static std::optional<WireFault> fault(std::string description) { return WireFault{{}, std::move(description)}; }

  static std::optional<WireFault> wrong_wire_type(std::uint32_t received, std::uint32_t expected) {
    return fault(
        fmt::format("wrong wire type: received {}, expected {}", wire_type_name(received), wire_type_name(expected)));
  }

  // The table of `descriptor`, from a small memo of this walk's message types so the
  // process-wide cache is locked once per type and walk.
  const FieldTable& table(const pb::Descriptor& descriptor) {
    for (const auto& [known, fields] : tables_) {
      if (known == &descriptor) return *fields;
    }
    const FieldTable& fields = FieldTable::of(descriptor);
    tables_.emplace_back(&descriptor, &fields);
    return fields;
  }

  std::optional<WireFault> known_field(const FieldInfo& known, std::uint32_t wire_type, WireCursor& cursor, int budget,
                                       detail::WireSink* sink) {
    const pb::FieldDescriptor& field = *known.field;
    const std::uint32_t expected = known.expected;
    if (known.packable && wire_type == WireFormatLite::WIRETYPE_LENGTH_DELIMITED) {
      return packed_run(expected, cursor);
    }
    if (wire_type != expected) return wrong_wire_type(wire_type, expected);

    switch (wire_type) {
      case WireFormatLite::WIRETYPE_VARINT: {
        const std::optional<std::uint64_t> value = cursor.read_varint();
        if (!value) return fault("malformed or truncated varint");
        if (sink != nullptr) sink->varint(field, *value);
        return std::nullopt;
      }
      case WireFormatLite::WIRETYPE_FIXED64:
        if (!cursor.skip(8)) return fault("buffer underflow");
        return std::nullopt;
      case WireFormatLite::WIRETYPE_FIXED32:
        if (!cursor.skip(4)) return fault("buffer underflow");
        return std::nullopt;
      case WireFormatLite::WIRETYPE_LENGTH_DELIMITED: break;
      default: return wrong_wire_type(wire_type, expected);  // groups: no field of ours is one
    }

    std::optional<std::string_view> run = length_delimited(cursor);
    if (!run) return fault("buffer underflow");
    if (known.is_message) {
      if (budget <= 0) return fault("recursion limit exceeded");
      if (sink == nullptr || !sink->begin_message(field)) {
        return message(*field.message_type(), *run, budget - 1);
      }
      std::optional<WireFault> failure = message(*field.message_type(), *run, budget - 1, sink);
      if (!failure) sink->end_message();
      return failure;
    }
    if (known.is_string && !is_utf8(*run)) {
      return fault("text is not valid UTF-8");
    }
    if (sink != nullptr) sink->length_delimited(field, *run);
    return std::nullopt;
  }

  static std::optional<std::string_view> length_delimited(WireCursor& cursor) {
    const std::optional<std::uint64_t> length = cursor.read_varint();
    // A malformed length and one beyond the remaining bytes look the same to the callers, which
    // report both as buffer underflow. The comparison is done in 64 bits, before the cast could
    // cut a huge length short.
    if (!length || *length > cursor.remaining()) return std::nullopt;
    return cursor.take(static_cast<std::size_t>(*length));
  }

  static bool is_utf8(std::string_view text) {
    // The size test comes first because the check takes its length as an int.
    return text.size() <= static_cast<std::size_t>(INT_MAX) &&
           pb::internal::IsStructurallyValidUTF8(text.data(), static_cast<int>(text.size()));
  }

  // A packed run of numbers: whole values only, up to the run's end.
  static std::optional<WireFault> packed_run(std::uint32_t element_wire_type, WireCursor& cursor) {
    std::optional<std::string_view> run = length_delimited(cursor);
    if (!run) return fault("buffer underflow");
    WireCursor values(*run);
    while (!values.at_end()) {
      const bool ok = element_wire_type == WireFormatLite::WIRETYPE_VARINT    ? values.read_varint().has_value()
                      : element_wire_type == WireFormatLite::WIRETYPE_FIXED64 ? values.skip(8)
                                                                              : values.skip(4);
      if (!ok) return fault("malformed packed run");
    }
    return std::nullopt;
  }

  // Skips a field unknown to the message. Needs budget left; a group's fields are skipped
  // with one less, up to the end marker of the same field number.
  std::optional<WireFault> skip_field(int number, std::uint32_t wire_type, WireCursor& cursor, int budget) {
    if (budget <= 0) return fault("recursion limit exceeded");
    switch (wire_type) {
      case WireFormatLite::WIRETYPE_VARINT:
        if (!cursor.read_varint()) return fault("malformed or truncated varint");
        return std::nullopt;
      case WireFormatLite::WIRETYPE_FIXED64:
        if (!cursor.skip(8)) return fault("buffer underflow");
        return std::nullopt;
      case WireFormatLite::WIRETYPE_FIXED32:
        if (!cursor.skip(4)) return fault("buffer underflow");
        return std::nullopt;
      case WireFormatLite::WIRETYPE_LENGTH_DELIMITED:
        if (!length_delimited(cursor)) return fault("buffer underflow");
        return std::nullopt;
      case WireFormatLite::WIRETYPE_END_GROUP: return fault("end-group marker without a matching start");
      case WireFormatLite::WIRETYPE_START_GROUP: return skip_group(number, cursor, budget - 1);
      default: return fault(fmt::format("invalid wire type {}", wire_type));
    }
  }

  std::optional<WireFault> skip_group(int group_number, WireCursor& cursor, int budget) {
    while (true) {
      if (cursor.at_end()) return fault("unterminated group");
      const std::optional<std::uint64_t> key = cursor.read_varint();
      if (!key) return fault("malformed or truncated varint in key");
      if (*key > UINT32_MAX) return fault("invalid key");
      const auto wire_type = static_cast<std::uint32_t>(*key & 7);
      if (wire_type > 5) return fault(fmt::format("invalid wire type {}", wire_type));
      const auto number = static_cast<int>(*key >> 3);
      if (number == 0) return fault("invalid tag (field number 0)");
      // Handled before skip_field, which would refuse the marker. The numbers must match, so
      // groups close in the reverse order of opening.
      if (wire_type == WireFormatLite::WIRETYPE_END_GROUP) {
        if (number == group_number) return std::nullopt;
        return fault("end-group marker does not close the open group");
      }
      if (std::optional<WireFault> failure = skip_field(number, wire_type, cursor, budget)) return failure;
    }
  }

  // Not owned: the tables belong to the process-wide cache. The search is linear, which suits the
  // few message types one walk meets.
  std::vector<std::pair<const pb::Descriptor*, const FieldTable*>> tables_;
};

std::string describe(const WireFault& fault) {
  std::string text(kDecodePrefix);
  // Printed in stored order, innermost first: a fault in field b of Inner, itself held in field a
  // of Outer, reads "Inner.b: Outer.a: " and then the reason.
  for (const auto& [message, field] : fault.path) {
    text += message;
    text += '.';
    text += field;
    text += ": ";
  }
  text += fault.description;
  return text;
}

// Shared by the typed decoders: every refusal, be it from the size limit, the walk or protobuf's
// parser, becomes INTERNAL with its text as the status message.
template <typename Message>
std::expected<Message, grpc::Status> decode_top_level(std::string_view bytes) {
  Message message;
  if (auto decoded = decode_wire_message(bytes, message); !decoded) {
    return std::unexpected(grpc::Status(grpc::StatusCode::INTERNAL, decoded.error()));
  }
  return message;
}

}  // namespace

namespace detail {

// Returns the refusal's text, or nothing when the bytes pass. The sink hears of fields while the
// walk is still running, so a caller must drop what it has collected when a text comes back.
std::optional<std::string> walk_wire_message(const pb::Descriptor& descriptor, std::string_view bytes,
                                             int nesting_budget, WireSink* sink) {
  if (std::optional<WireFault> fault = WireValidator{}.message(descriptor, bytes, nesting_budget, sink)) {
    return describe(*fault);
  }
  return std::nullopt;
}

}  // namespace detail

std::expected<void, std::string> validate_wire_message(const pb::Descriptor& descriptor, std::string_view bytes,
                                                       int nesting_budget) {
  if (std::optional<WireFault> fault = WireValidator{}.message(descriptor, bytes, nesting_budget)) {
    return std::unexpected(describe(*fault));
  }
  return {};
}

std::expected<void, std::string> decode_wire_message(std::string_view bytes, pb::Message& message) {
  // Cleared up front, so a refusal at any later step leaves no earlier content in the message.
  message.Clear();
  if (bytes.size() > static_cast<std::size_t>(INT_MAX)) {
    return std::unexpected(std::string(kDecodePrefix) + "message too large");
  }
  // The walk goes first because protobuf's parser says only that it failed, not where or why.
  if (auto valid = validate_wire_message(*message.GetDescriptor(), bytes); !valid) return valid;
  return detail::parse_checked_wire_message(bytes, message);
}

namespace detail {
namespace {

bool parse_generated(std::string_view bytes, pb::Message& message) {
  // The walk already holds the bytes to the budget; protobuf's own limit counts the same
  // way (100 levels below the top-level message pass, 101 fail), kept as a second guard.
  pb::io::CodedInputStream input(reinterpret_cast<const std::uint8_t*>(bytes.data()), static_cast<int>(bytes.size()));
  input.SetRecursionLimit(kDecodeNestingBudget);
  return message.ParseFromCodedStream(&input) && input.ConsumedEntireMessage();
}

}  // namespace

std::expected<void, std::string> parse_checked_wire_message(std::string_view bytes, pb::Message& message) {
  message.Clear();
  if (bytes.size() > static_cast<std::size_t>(INT_MAX)) {
    return std::unexpected(std::string(kDecodePrefix) + "message too large");
  }
  if (parse_generated(bytes, message)) return {};
  // The generated parser refuses keys and length prefixes longer than five bytes, which
  // the protocol allows up to ten. Checked bytes it refuses are given to it once more with
  // every key and length in its shortest form, which always fits, so that the walk's
  // verdict is the only one whatever path the bytes take.
  if (std::optional<std::string> shortest = shortest_wire_form(*message.GetDescriptor(), bytes);
      shortest && parse_generated(*shortest, message)) {
    return {};
  }
  message.Clear();
  return std::unexpected(std::string(kDecodePrefix) + "malformed " + message.GetDescriptor()->name());
}

}  // namespace detail

std::expected<sorvik::v1::AccessToken, grpc::Status> decode_access_token(std::string_view bytes) {
  return decode_top_level<sorvik::v1::AccessToken>(bytes);
}

std::expected<sorvik::v1::ServerConnectionEvent, grpc::Status> decode_server_connection_event(std::string_view bytes) {
  return decode_top_level<sorvik::v1::ServerConnectionEvent>(bytes);
}

}  // namespace store_client
