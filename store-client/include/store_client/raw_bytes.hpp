#pragma once

// Carrying `sorvik.v1` answers off the wire untouched, so that our own decoders
// (wire_decode.hpp) rather than protobuf's generated parsers decide what is accepted.
//
// How the two store calls are made:
//
//   Requests go out through the generated messages and gRPC's stock protobuf
//   serialisation. The generated serialiser writes fields in ascending tag order, writes
//   a oneof's chosen variant at its own tag, skips plain scalars at 0 / false / empty,
//   writes `optional` scalars and set message fields even when empty (key + length 0),
//   packs repeated numbers, and sizes everything before it writes (ByteSizeLong, then
//   one pass). That is exactly the wire form the store expects; wire_encode_test.cpp pins
//   it against known bytes.
//
//   Answers come back as RawBytes (the SerializationTraits specialisation below copies the
//   received slices into one string and never fails), and the caller decodes them with
//   decode_access_token / decode_received_connection_event (connection_event.hpp: the
//   checks of decode_server_connection_event, records answers kept as bytes); a decode
//   failure becomes gRPC status 13. The generated parsers alone are not strict enough:
//   they silently skip a known field that arrives with the wrong wire type.
//
//   Unary:   CredentialServiceStub stub(channel);
//            stub.UnaryCall(&ctx, std::string(kExchangeClientCredentialsMethod), {},
//                           &request, &raw_answer, on_done);
//            ... then decode_access_token(raw_answer.bytes)
//   Stream:  OpenConnectionStub stub(channel);
//            stub.PrepareBidiStreamingCall(&ctx, std::string(kOpenConnectionMethod), {},
//                                          reactor);  // a ConnectionStreamReactor
//            ... each OnReadDone: decode_received_connection_event(raw.bytes)

#include <string>
#include <string_view>
#include <vector>

#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/impl/codegen/proto_utils.h>  // protobuf messages: generated serialisation
#include <grpcpp/impl/codegen/serialization_traits.h>
#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/client_callback.h>
#include <grpcpp/support/status.h>

#include "sorvik/v1/sorvik.pb.h"

namespace store_client {

// The body of one received gRPC message, exactly as it arrived.
struct RawBytes {
  std::string bytes;
  // Set when a message arrived at all: gRPC's callback unary calls accept an answer without
  // any message, which the caller must tell apart from an empty message.
  bool received = false;
};

inline constexpr std::string_view kExchangeClientCredentialsMethod =
    "/sorvik.v1.CredentialService/ExchangeClientCredentials";
inline constexpr std::string_view kOpenConnectionMethod = "/sorvik.v1.Sorvik/OpenConnection";

// Typed generic stubs: generated serialisation for requests, raw bytes for answers.
using CredentialServiceStub = grpc::TemplatedGenericStub<sorvik::v1::ExchangeClientCredentialsRequest, RawBytes>;
using OpenConnectionStub = grpc::TemplatedGenericStub<sorvik::v1::ClientConnectionMessage, RawBytes>;
using ConnectionStreamReactor = grpc::ClientBidiReactor<sorvik::v1::ClientConnectionMessage, RawBytes>;

}  // namespace store_client

namespace grpc {

template <>
class SerializationTraits<store_client::RawBytes, void> {
 public:
  // Only used when RawBytes is sent (test servers); the bytes go out as they are.
  static Status Serialize(const store_client::RawBytes& source, ByteBuffer* buffer, bool* own_buffer) {
    Slice slice(source.bytes);
    *buffer = ByteBuffer(&slice, 1);
    *own_buffer = true;
    return Status::OK;
  }

  static Status Deserialize(ByteBuffer* buffer, store_client::RawBytes* dest) {
    dest->bytes.clear();
    dest->received = true;
    Status status = Status::OK;
    if (buffer->Valid()) {
      std::vector<Slice> slices;
      status = buffer->Dump(&slices);
      // Only `slices` holds the received bytes from here on, and each slice is let go once
      // copied: a large answer is never resident twice over, received and copied.
      buffer->Clear();
      if (status.ok()) {
        std::size_t total = 0;
        for (const Slice& slice : slices) total += slice.size();
        dest->bytes.reserve(total);
        for (Slice& slice : slices) {
          dest->bytes.append(reinterpret_cast<const char*>(slice.begin()), slice.size());
          slice = Slice();
        }
      }
    }
    buffer->Clear();
    return status;
  }
};

}  // namespace grpc
