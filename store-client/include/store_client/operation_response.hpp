#pragma once

// Unary-style answers on top of execute_operation: one operation, one typed answer.

#include <expected>

#include <grpcpp/support/status.h>

#include "sorvik/v1/sorvik.pb.h"
#include "store_client/connection.hpp"

namespace store_client {

// A typed answer shaped like a unary gRPC response. A single operation on the connection
// stream carries no response metadata of its own, so the answer is its message alone.
template <typename Message>
struct OperationResponse {
  Message message;
};

// The status of an operation that answered with another result kind than the one asked
// for, or with none: Internal "Sorvik returned an unexpected operation result".
grpc::Status unexpected_operation_result();

// Takes the result of kind `expected_case` out of `outcome` (execute_operation's answer);
// a status is passed on unchanged, another kind or no result gives
// unexpected_operation_result(). `take(ReceivedOperationResult&)` moves the typed answer out.
template <typename Message, typename Take>
std::expected<OperationResponse<Message>, grpc::Status> typed_operation_response(
    std::expected<ReceivedOperationResult, grpc::Status> outcome, sorvik::v1::OperationResult::ResultCase expected_case,
    Take take) {
  if (!outcome) return std::unexpected(std::move(outcome.error()));
  if (outcome->result_case() != expected_case) return std::unexpected(unexpected_operation_result());
  return OperationResponse<Message>{take(*outcome)};
}

}  // namespace store_client
