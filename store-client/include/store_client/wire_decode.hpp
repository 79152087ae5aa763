#pragma once

// Decoding the store's answers from the bytes of one gRPC message.
//
// Each entry point first walks the bytes against the message's descriptor and refuses
// anything the store protocol does not allow, then lets protobuf's generated parser build
// the record from the already-checked bytes. The walk exists because the generated
// parsers are more lenient than the protocol:
//   - a known field that arrives with another wire type than its kind's is skipped by
//     them as if unknown; here it fails the message;
//   - a varint whose tenth byte is above 1 is accepted by them; here it fails;
//   - skipping an unknown field on the innermost allowed level needs nesting budget here.
// The walk also checks what the generated parser checks (keys, field number 0, wire types
// 6 and 7, lengths, UTF-8 of text, the nesting budget of 100 levels below the top-level
// message, group markers), so every refusal carries a path from the innermost field out.
// The one rule on which the generated parsers are stricter: they take keys and length
// prefixes of at most five bytes, where the protocol allows ten. Checked bytes they refuse
// for that are handed to them again with every key and length in its shortest form, so
// the walk alone decides what is accepted.
// A failure never yields a partial record.
//
// See raw_bytes.hpp for how the gRPC calls hand these functions their bytes.

#include <expected>
#include <string>
#include <string_view>

#include <grpcpp/support/status.h>

#include "sorvik/v1/sorvik.pb.h"

namespace google::protobuf {
class Descriptor;
class Message;
}  // namespace google::protobuf

namespace store_client {

// Nesting budget of every top-level message: 100 levels of nested messages decode, 101 fail.
inline constexpr int kDecodeNestingBudget = 100;

// Checks `bytes` as one encoded message of type `descriptor`. On failure the error is the
// decoder's description: "Sorvik message decode failed: " then each "Message.field: "
// pair from the innermost field outwards, then the fault.
std::expected<void, std::string> validate_wire_message(const google::protobuf::Descriptor& descriptor,
                                                       std::string_view bytes,
                                                       int nesting_budget = kDecodeNestingBudget);

// Checks and parses `bytes` into `message` (cleared first). On failure `message` is cleared
// and the decoder's description returned.
std::expected<void, std::string> decode_wire_message(std::string_view bytes, google::protobuf::Message& message);

// The answer of ExchangeClientCredentials; failures are gRPC status 13 (Internal).
std::expected<sorvik::v1::AccessToken, grpc::Status> decode_access_token(std::string_view bytes);

// One message of the OpenConnection response stream; failures are gRPC status 13 (Internal).
std::expected<sorvik::v1::ServerConnectionEvent, grpc::Status> decode_server_connection_event(std::string_view bytes);

}  // namespace store_client
