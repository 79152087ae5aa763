/*
 * Performs a batch get as one operation on a connection, wrapping the request, awaiting its
 * outcome and turning that into a typed response.
 */
#include "store_client/operations.hpp"

namespace store_client {

namespace v1 = sorvik::v1;

asio::awaitable<std::expected<OperationResponse<v1::BatchGetResponse>, grpc::Status>> batch_get(
    SorvikConnection connection, v1::BatchGetRequest request) {
  v1::OperationRequest operation;
  operation.mutable_batch_get()->Swap(&request);
  auto outcome = co_await execute_operation(std::move(connection), std::move(operation));
  // The response is moved out of the received result, not copied.
  co_return typed_operation_response<v1::BatchGetResponse>(
      std::move(outcome), v1::OperationResult::kBatchGetResponse,
      [](ReceivedOperationResult& result) { return std::move(*result.message.mutable_batch_get_response()); });
}

}  // namespace store_client
