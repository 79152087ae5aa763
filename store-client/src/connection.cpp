#include "store_client/connection.hpp"

#include <optional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>
#include <grpcpp/client_context.h>

#include "runtime/own_strand.hpp"
#include "store_client/raw_bytes.hpp"

namespace store_client {
namespace {

namespace v1 = sorvik::v1;

// gRPC's core accepts only visible ASCII and the space (0x20 to 0x7E) in a text metadata
// value, and the C++ library aborts the whole process when asked to send anything else. So
// a token with a control byte, a tab or a byte of 0x80 and above is refused here, before
// the call exists.
bool can_travel_as_metadata_value(std::string_view value) {
  for (const unsigned char byte : value) {
    if (byte < 0x20 || byte > 0x7E) return false;
  }
  return true;
}

[[noreturn]] void rethrow_cancellation() { throw boost::system::system_error(asio::error::operation_aborted); }

// Serves the connection, then tells `on_end`. The driver's frame, and the inbox it owned,
// are gone by the end of the co_await's full expression: is_closed() holds when it hears.
asio::awaitable<void> drive_then_report_end(CommandReceiver inbox, ConnectionEventStream events, StreamSender stream,
                                            OpenTransactionsWriter open_transactions, ConnectionEndObserver on_end) {
  co_await drive_connection(std::move(inbox), std::move(events), std::move(stream), std::move(open_transactions));
  if (on_end) on_end();
}

}  // namespace

bool is_closed(const SorvikConnection& connection) { return connection.commands.is_closed(); }

asio::awaitable<std::expected<SorvikConnection, grpc::Status>> open_connection(SorvikClient client,
                                                                               std::string access_token,
                                                                               ConnectionTimings timings) {
  using Result = std::expected<SorvikConnection, grpc::Status>;
  // The call, its channels and the driver get a strand of their own rather than the
  // caller's: inside a host call, the caller's strand is that call's, and until the call
  // ended its CPU work would hold up every store message of the connection (and the
  // driver's work the call).
  const asio::any_io_executor executor = platform::runtime::own_strand(co_await asio::this_coro::executor);
  auto [stream_sender, stream_receiver] =
      platform::runtime::make_bounded_channel<v1::ClientConnectionMessage>(executor, kOutgoingStreamCapacity);

  const std::string authorization = "Bearer " + access_token;
  if (!can_travel_as_metadata_value(authorization)) {
    co_return Result(std::unexpect, grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "failed to parse metadata value"));
  }
  auto context = std::make_unique<grpc::ClientContext>();
  context->AddMetadata("authorization", authorization);

  // The call's reader feeds the driver's inbox through a sender of its own, so the inbox
  // still closes once every SorvikConnection is gone.
  auto [command_sender, inbox] =
      platform::runtime::make_bounded_channel<ConnectionInput>(executor, kCommandQueueCapacity);
  OpenConnectionStub stub(client.channel());
  auto call = OpenConnectionCall::start_generic_into(executor, stub, std::string(kOpenConnectionMethod),
                                                     std::move(context), std::move(stream_receiver),
                                                     inbox.make_closing_sender_group(), StoreMessagesIntoInbox{});
  auto begun = co_await call.wait_response_begun();
  if (!begun) co_return Result(std::unexpect, std::move(begun.error()));

  auto open_transactions = std::make_shared<OpenTransactions>(executor, std::set<std::uint64_t>{});
  asio::co_spawn(executor,
                 keep_transactions_alive(stream_sender, open_transactions, timings.keep_alive_period,
                                         std::move(timings.keep_alive_observer)),
                 asio::detached);
  asio::co_spawn(
      executor,
      drive_then_report_end(std::move(inbox), ConnectionEventStream(std::move(call)), std::move(stream_sender),
                            OpenTransactionsWriter(open_transactions), std::move(timings.end_observer)),
      asio::detached);
  co_return SorvikConnection{std::move(command_sender), std::make_shared<std::atomic<std::uint64_t>>(1)};
}

asio::awaitable<std::expected<ReceivedOperationResult, grpc::Status>> execute_operation(SorvikConnection connection,
                                                                                        v1::OperationRequest request) {
  using Result = std::expected<ReceivedOperationResult, grpc::Status>;
  const std::uint64_t operation_id = connection.next_operation_id->fetch_add(1);
  if (operation_id == 0) {
    co_return Result(std::unexpect, grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED, "operation ID space exhausted"));
  }
  auto [event_sender, events] = platform::runtime::make_bounded_channel<OperationEvent>(
      co_await asio::this_coro::executor, kOperationChannelCapacity);
  // A named command rather than a temporary inside the co_await: g++ 12 may destroy such
  // aggregate temporaries twice.
  ConnectionInput command{
      ConnectionCommand{ConnectionCommand::Operation{operation_id, std::move(request), std::move(event_sender)}}};
  // Waits for room only when the inbox is full.
  auto queued = connection.commands.offer(command);
  if (queued == platform::runtime::TrySendResult::full) {
    const auto sent = co_await connection.commands.send(std::move(command));
    if (sent == asio::error::operation_aborted) rethrow_cancellation();
    queued = sent ? platform::runtime::TrySendResult::closed : platform::runtime::TrySendResult::sent;
  }
  if (queued == platform::runtime::TrySendResult::closed) {
    co_return Result(std::unexpect, grpc::Status(grpc::StatusCode::UNAVAILABLE, "Sorvik connection closed"));
  }

  std::optional<ReceivedOperationResult> kept;
  for (;;) {
    auto item = co_await events.receive();
    if (!item) {
      if (item.error() == asio::error::operation_aborted) rethrow_cancellation();
      co_return Result(std::unexpect,
                       grpc::Status(grpc::StatusCode::UNAVAILABLE, "Sorvik connection closed during operation"));
    }
    if (auto* result = std::get_if<ReceivedOperationResult>(&*item)) {
      kept = std::move(*result);  // only the latest result is kept
    } else if (std::holds_alternative<v1::OperationFinished>(*item)) {
      if (!kept) {
        co_return Result(std::unexpect,
                         grpc::Status(grpc::StatusCode::INTERNAL, "operation finished without an operation result"));
      }
      co_return Result(std::move(*kept));
    } else if (auto* error = std::get_if<v1::OperationError>(&*item)) {
      co_return Result(std::unexpect, status_with_sorvik_error(grpc::StatusCode::UNKNOWN, "Sorvik operation failed",
                                                               error->has_error() ? &error->error() : nullptr));
    } else if (auto* failed = std::get_if<ConnectionFailed>(&*item)) {
      co_return Result(std::unexpect, std::move(failed->status));
    }
    // PutStarted, object frames and watch events do not end the call.
  }
}

}  // namespace store_client
