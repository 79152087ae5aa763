/*
 * Runs a records query over a connection and returns the answer either as raw bytes or as a parsed
 * message. The parsed form is built on the raw one, so both send the operation the same way, and a
 * failed operation or a failed parse reaches the caller as a grpc::Status.
 */
#include "store_client/operations.hpp"

namespace store_client {

namespace v1 = sorvik::v1;

namespace {

QueryRecordsAnswer take_records_answer(ReceivedOperationResult& result) {
  if (result.records_answer) return std::move(*result.records_answer);
  // Only a result put together by hand holds the parsed message.
  std::string bytes = result.message.query_records_response().SerializeAsString();
  // Read before the move: arguments are evaluated in no fixed order, so size() inside the call
  // could see a moved-from string.
  const std::size_t size = bytes.size();
  return QueryRecordsAnswer(std::move(bytes), 0, size);
}

}  // namespace

asio::awaitable<std::expected<OperationResponse<QueryRecordsAnswer>, grpc::Status>> query_records_answer(
    SorvikConnection connection, v1::QueryRecordsRequest request) {
  v1::OperationRequest operation;
  // The request is this coroutine's own parameter, so its contents can be swapped in.
  operation.mutable_query_records()->Swap(&request);
  auto outcome = co_await execute_operation(std::move(connection), std::move(operation));
  co_return typed_operation_response<QueryRecordsAnswer>(std::move(outcome), v1::OperationResult::kQueryRecordsResponse,
                                                         take_records_answer);
}

asio::awaitable<std::expected<OperationResponse<v1::QueryRecordsResponse>, grpc::Status>> query_records(
    SorvikConnection connection, v1::QueryRecordsRequest request) {
  auto answer = co_await query_records_answer(std::move(connection), std::move(request));
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  auto message = answer->message.parse();
  if (!message) co_return std::unexpected(std::move(message.error()));
  co_return OperationResponse<v1::QueryRecordsResponse>{std::move(*message)};
}

}  // namespace store_client
