#pragma once

// The typed store operations this system runs on a connection.

#include <expected>

#include <boost/asio/awaitable.hpp>
#include <grpcpp/support/status.h>

#include "sorvik/v1/sorvik.pb.h"
#include "store_client/connection.hpp"
#include "store_client/operation_response.hpp"
#include "store_client/records_answer.hpp"

namespace store_client {

namespace asio = boost::asio;

// Runs a BatchGet operation. Completes with the BatchGetResponse, with
// execute_operation's status unchanged, or with Internal "Sorvik returned an unexpected
// operation result" when the result is of another kind or missing. Cancelling it abandons
// the call as execute_operation does.
asio::awaitable<std::expected<OperationResponse<sorvik::v1::BatchGetResponse>, grpc::Status>> batch_get(
    SorvikConnection connection, sorvik::v1::BatchGetRequest request);

// Runs a QueryRecords operation. Completes with the QueryRecordsResponse, with
// execute_operation's status unchanged, or with Internal "Sorvik returned an unexpected
// operation result" when the result is of another kind or missing. Cancelling it abandons
// the call as execute_operation does.
asio::awaitable<std::expected<OperationResponse<sorvik::v1::QueryRecordsResponse>, grpc::Status>> query_records(
    SorvikConnection connection, sorvik::v1::QueryRecordsRequest request);

// Runs a QueryRecords operation as query_records does, but completes with the answer as
// the checked bytes it arrived as, for readers that decode it straight from them.
asio::awaitable<std::expected<OperationResponse<QueryRecordsAnswer>, grpc::Status>> query_records_answer(
    SorvikConnection connection, sorvik::v1::QueryRecordsRequest request);

}  // namespace store_client
