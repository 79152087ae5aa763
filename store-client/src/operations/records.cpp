#include "store_client/operations.hpp"

namespace store_client {

namespace v1 = sorvik::v1;

asio::awaitable<std::expected<OperationResponse<v1::QueryRecordsResponse>, grpc::Status>> query_records(
    SorvikConnection connection, v1::QueryRecordsRequest request) {
  v1::OperationRequest operation;
  operation.mutable_query_records()->Swap(&request);
  auto outcome = co_await execute_operation(std::move(connection), std::move(operation));
  co_return typed_operation_response<v1::QueryRecordsResponse>(
      std::move(outcome), v1::OperationResult::kQueryRecordsResponse,
      [](v1::OperationResult& result) { return std::move(*result.mutable_query_records_response()); });
}

}  // namespace store_client
