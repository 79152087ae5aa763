#pragma once

// The store's structured error (`sorvik.v1.SorvikError`) as it travels inside the client's
// gRPC statuses: encoded into a status's details by the client, decoded from them by the
// store adapter.

#include <optional>
#include <string>

#include <grpcpp/support/status.h>

#include "sorvik/v1/sorvik.pb.h"

namespace store_client {

// The protobuf encoding of `error`: the exact length is computed first and the bytes are
// written in one pass into a buffer of exactly that size. Cannot fail.
std::string encode_sorvik_error(const sorvik::v1::SorvikError& error);

// The SorvikError held in `status`'s details; std::nullopt when the details are empty or do
// not decode (the decode failure is dropped on purpose: the caller then sees a failure
// without a store code).
std::optional<sorvik::v1::SorvikError> decode_sorvik_error(const grpc::Status& status);

// A status carrying `error` (when given) encoded in its details.
grpc::Status status_with_sorvik_error(grpc::StatusCode code, std::string message, const sorvik::v1::SorvikError* error);

// The gRPC code with which the connection driver fails the waiter of a TransactionFailure:
// store code 5008 -> RESOURCE_EXHAUSTED, 4000 -> UNAVAILABLE, 1005 with an ErrorResource
// detail whose path is exactly "transaction" -> NOT_FOUND (the driver then forgets the
// transaction), anything else or no error at all -> FAILED_PRECONDITION.
grpc::StatusCode transaction_failure_code(const sorvik::v1::TransactionFailure& failure);

}  // namespace store_client
