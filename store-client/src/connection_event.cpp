#include "store_client/connection_event.hpp"

#include <climits>
#include <cstdint>
#include <string_view>
#include <utility>

#include "detail/wire_walk.hpp"
#include "store_client/wire_decode.hpp"

namespace store_client {
namespace {

namespace v1 = sorvik::v1;

constexpr std::uint32_t kVarint = 0;
constexpr std::uint32_t kLengthDelimited = 2;

// Reads keys, varints and runs of bytes the strict walk has already accepted. Anything
// unexpected makes the caller take the general way; nothing here refuses a message.
class CheckedReader {
 public:
  explicit CheckedReader(std::string_view bytes) : bytes_(bytes) {}

  bool at_end() const { return at_ == bytes_.size(); }
  std::size_t position() const { return at_; }

  bool varint(std::uint64_t& value) {
    value = 0;
    for (int shift = 0; shift < 64 && at_ < bytes_.size(); shift += 7) {
      const auto byte = static_cast<std::uint8_t>(bytes_[at_++]);
      value |= static_cast<std::uint64_t>(byte & 0x7F) << shift;
      if ((byte & 0x80) == 0) return true;
    }
    return false;
  }

  bool key(std::uint64_t& number, std::uint32_t& wire_type) {
    std::uint64_t key = 0;
    if (!varint(key)) return false;
    number = key >> 3;
    wire_type = static_cast<std::uint32_t>(key & 7);
    return true;
  }

  // The bytes of a length-delimited value; `at_` is left past them.
  bool run(std::string_view& out) {
    std::uint64_t length = 0;
    if (!varint(length) || length > bytes_.size() - at_) return false;
    out = bytes_.substr(at_, static_cast<std::size_t>(length));
    at_ += static_cast<std::size_t>(length);
    return true;
  }

 private:
  std::string_view bytes_;
  std::size_t at_ = 0;
};

// Where a records answer sits in the form the store writes it: the event is one
// OperationResult field, whose fields are operation ids and exactly one
// QueryRecordsResponse (and nothing else, so no merging or variant switch is involved).
struct AnswerInPlace {
  std::uint64_t operation_id = 0;
  std::size_t offset = 0;
  std::size_t size = 0;
};

std::optional<AnswerInPlace> records_answer_in_place(std::string_view event) {
  CheckedReader outer(event);
  std::uint64_t number = 0;
  std::uint32_t wire_type = 0;
  std::string_view result;
  if (!outer.key(number, wire_type) || number != v1::ServerConnectionEvent::kOperationResultFieldNumber ||
      wire_type != kLengthDelimited || !outer.run(result) || !outer.at_end()) {
    return std::nullopt;
  }
  const std::size_t result_offset = outer.position() - result.size();

  AnswerInPlace place;
  bool answer_seen = false;
  CheckedReader inner(result);
  while (!inner.at_end()) {
    if (!inner.key(number, wire_type)) return std::nullopt;
    if (number == v1::OperationResult::kOperationIdFieldNumber && wire_type == kVarint) {
      if (!inner.varint(place.operation_id)) return std::nullopt;  // the last one counts, as when parsed
      continue;
    }
    std::string_view answer;
    if (number != v1::OperationResult::kQueryRecordsResponseFieldNumber || wire_type != kLengthDelimited ||
        answer_seen || !inner.run(answer)) {
      return std::nullopt;
    }
    answer_seen = true;
    place.offset = result_offset + inner.position() - answer.size();
    place.size = answer.size();
  }
  if (!answer_seen) return std::nullopt;
  return place;
}

}  // namespace

std::expected<ReceivedConnectionEvent, grpc::Status> decode_received_connection_event(std::string bytes) {
  using Result = std::expected<ReceivedConnectionEvent, grpc::Status>;
  if (bytes.size() > static_cast<std::size_t>(INT_MAX)) {
    // Refused for its size before anything is read.
    return Result(std::unexpect, decode_server_connection_event(bytes).error());
  }
  if (auto valid = validate_wire_message(*v1::ServerConnectionEvent::descriptor(), bytes); !valid) {
    return Result(std::unexpect, grpc::Status(grpc::StatusCode::INTERNAL, valid.error()));
  }

  ReceivedConnectionEvent received;
  if (const std::optional<AnswerInPlace> place = records_answer_in_place(bytes)) {
    received.event.mutable_operation_result()->set_operation_id(place->operation_id);
    received.records_answer.emplace(std::move(bytes), place->offset, place->size);
    return received;
  }

  if (auto parsed = detail::parse_checked_wire_message(bytes, received.event); !parsed) {
    return Result(std::unexpect, grpc::Status(grpc::StatusCode::INTERNAL, parsed.error()));
  }
  if (received.event.has_operation_result() && received.event.operation_result().has_query_records_response()) {
    v1::OperationResult& result = *received.event.mutable_operation_result();
    std::string answer = result.query_records_response().SerializeAsString();
    const std::size_t size = answer.size();
    received.records_answer.emplace(std::move(answer), 0, size);
    result.clear_result();
  }
  return received;
}

std::expected<v1::QueryRecordsResponse, grpc::Status> QueryRecordsAnswer::parse() const {
  v1::QueryRecordsResponse message;
  if (auto parsed = detail::parse_checked_wire_message(bytes(), message); !parsed) {
    return std::unexpected(grpc::Status(grpc::StatusCode::INTERNAL, parsed.error()));
  }
  return message;
}

}  // namespace store_client
