#pragma once

// How the connection driver decodes one message of the OpenConnection response stream.

#include <expected>
#include <optional>
#include <string>

#include <grpcpp/support/status.h>

#include "sorvik/v1/sorvik.pb.h"
#include "store_client/records_answer.hpp"

namespace store_client {

struct ReceivedConnectionEvent {
  sorvik::v1::ServerConnectionEvent event;
  // Set when the event is an OperationResult whose result is a QueryRecordsResponse: that
  // answer as checked bytes. `event` then holds the OperationResult without its result.
  std::optional<QueryRecordsAnswer> records_answer;
};

// Checks `bytes` exactly as decode_server_connection_event does (the same refusals with the
// same texts, gRPC status 13) and decodes it, except that a QueryRecordsResponse result is
// not parsed but kept as its bytes. When the answer arrives as the store writes it (one
// OperationResult holding its id and one answer) those bytes are a view into `bytes`,
// which the answer then owns; any other form is parsed as a whole and the answer
// serialised back, so what it holds is always what the generated parse would have built.
std::expected<ReceivedConnectionEvent, grpc::Status> decode_received_connection_event(std::string bytes);

}  // namespace store_client
