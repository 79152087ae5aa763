#pragma once

// One open OpenConnection stream to the store, shared by many operations: what callers put
// on its command queue, what comes back on an operation's channel, opening it, and running
// one operation on it. The two tasks that serve the stream are in connection_driver.hpp.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <grpcpp/support/status.h>

#include "runtime/bounded_channel.hpp"
#include "runtime/one_shot.hpp"
#include "sorvik/v1/sorvik.pb.h"
#include "store_client/client.hpp"
#include "store_client/raw_bytes.hpp"
#include "store_client/records_answer.hpp"
#include "store_client/sorvik_error.hpp"

namespace store_client {

namespace asio = boost::asio;

inline constexpr std::size_t kCommandQueueCapacity = 128;
inline constexpr std::size_t kOutgoingStreamCapacity = 64;
inline constexpr std::size_t kOperationChannelCapacity = 32;
inline constexpr std::chrono::milliseconds kKeepTransactionsAlivePeriod{20'000};

// What the connection failed with, as handed to every operation still running.
struct ConnectionFailed {
  grpc::Status status;
};

// An OperationResult as it reaches its operation. A QueryRecordsResponse result stays the
// checked bytes it arrived as, in `records_answer`, and `message` then holds no result;
// every other result is parsed into `message`.
struct ReceivedOperationResult {
  sorvik::v1::OperationResult message;
  std::optional<QueryRecordsAnswer> records_answer;

  // The result's kind, the kept bytes counted.
  sorvik::v1::OperationResult::ResultCase result_case() const {
    return records_answer ? sorvik::v1::OperationResult::kQueryRecordsResponse : message.result_case();
  }
};

// One item on an operation's channel: an event the store addressed to the operation,
// carried unchanged (a records answer as its bytes), or the connection's failure.
using OperationEvent = std::variant<ReceivedOperationResult, sorvik::v1::PutStarted, sorvik::v1::GetObjectFrame,
                                    sorvik::v1::ObjectVersionFrame, sorvik::v1::WatchEvent, sorvik::v1::WatchStarted,
                                    sorvik::v1::PersonalDbFrame, sorvik::v1::OperationFinished,
                                    sorvik::v1::OperationError, ConnectionFailed>;

// The reply to a BeginTransaction: the store's transaction id.
using TransactionStartReply = std::expected<std::uint64_t, grpc::Status>;
// The reply to a CommitTransaction or RollbackTransaction.
using TransactionCompletionReply = std::expected<void, grpc::Status>;

// One request to the connection driver.
struct ConnectionCommand {
  struct BeginTransaction {
    platform::runtime::OneShotSender<TransactionStartReply> reply;
  };
  struct CommitTransaction {
    std::uint64_t transaction_id = 0;
    platform::runtime::OneShotSender<TransactionCompletionReply> reply;
  };
  struct RollbackTransaction {
    std::uint64_t transaction_id = 0;
    platform::runtime::OneShotSender<TransactionCompletionReply> reply;
  };
  // `request` holds the operation in its `request` oneof; the driver writes it with
  // `operation_id` set.
  struct Operation {
    std::uint64_t operation_id = 0;
    sorvik::v1::OperationRequest request;
    platform::runtime::ChannelSender<OperationEvent> events;
  };
  struct SendStreamFrame {
    sorvik::v1::StreamFrame frame;
  };
  struct SendStreamSignal {
    sorvik::v1::StreamSignal signal;
  };

  std::variant<BeginTransaction, CommitTransaction, RollbackTransaction, Operation, SendStreamFrame, SendStreamSignal>
      command;
};

// The store's side of the connection, as it reaches the driver beside the commands: one
// received ServerConnectionEvent, still undecoded, or the end of the response stream (how
// it ended is then asked of the call).
struct StoreMessage {
  RawBytes bytes;
};
struct StoreStreamEnded {};

// What the driver's inbox carries. Callers put commands into it; the stream's reader puts
// the store's messages into it through a sender of its own, so the driver takes both from
// one queue in the order they arrived (neither side can starve the other).
using ConnectionInput = std::variant<ConnectionCommand, StoreMessage, StoreStreamEnded>;

// One open connection stream. Cheap to copy; copies share the command queue and the id
// counter. When the last copy goes away the command queue closes and the driver ends,
// which ends the stream.
struct SorvikConnection {
  platform::runtime::ChannelSender<ConnectionInput> commands;
  // Operation ids are drawn from here; the first is 1.
  std::shared_ptr<std::atomic<std::uint64_t>> next_operation_id;
};

// True once the driver has ended (the command queue's receiving end is gone).
bool is_closed(const SorvikConnection& connection);

// Told after each keep-alive tick how many transaction ids it wrote (0: it wrote nothing).
// A test hook: it runs on the keep-alive task and must not block.
using KeepAliveTickObserver = std::function<void(std::size_t listed)>;

// Told once the driver has ended, when is_closed() already answers true. A test hook: it
// runs on the driver's strand and must not block.
using ConnectionEndObserver = std::function<void()>;

// Timings of a connection's tasks; tests shorten them and watch the ticks and the end.
// Every member has a default initializer, so that an initialization naming only the first
// ones, or only some by designator, stays free of missing-initializer warnings.
struct ConnectionTimings {
  std::chrono::milliseconds keep_alive_period = kKeepTransactionsAlivePeriod;
  KeepAliveTickObserver keep_alive_observer = {};
  ConnectionEndObserver end_observer = {};
};

// Opens the connection stream with "authorization: Bearer <access_token>", waits for the
// response headers, then starts the connection driver and the keep-alive task, each on a
// strand of its own on the current executor's scheduler (never on the caller's strand, so
// the caller's later work cannot hold up the connection, nor the connection the caller).
// Completes with the connection; with InvalidArgument ("failed to parse metadata value")
// before anything is sent when "Bearer <token>" holds a byte gRPC cannot send in a metadata
// value (anything but 0x20 to 0x7E: gRPC would abort the process on it); or with the call's
// status when the store refuses or the call fails (no task is started then).
// Cancelling it while the headers are awaited cancels the call; nothing is started.
asio::awaitable<std::expected<SorvikConnection, grpc::Status>> open_connection(SorvikClient client,
                                                                               std::string access_token,
                                                                               ConnectionTimings timings = {});

// Runs one operation: draws its id, hands it to the driver and waits for the operation's
// end. `request` holds the operation in its `request` oneof (its operation_id is ignored).
// Completes with the last OperationResult received before OperationFinished (its `result`
// may be unset; a QueryRecordsResponse comes as its bytes), or with a status:
//   ResourceExhausted "operation ID space exhausted" when the id counter has wrapped;
//   Unavailable "Sorvik connection closed" when the driver has ended or the stream ended;
//   Unknown "Sorvik operation failed" (with the SorvikError in the details, when sent) on
//     OperationError;
//   Internal "operation finished without an operation result";
//   Unavailable "Sorvik connection closed during operation" when the channel closed
//     without an end event;
//   any status the connection failed with.
// Cancelling it abandons the call (operation_aborted is thrown into the awaiter); nothing
// is sent to the store, and the driver drops the operation's later events.
asio::awaitable<std::expected<ReceivedOperationResult, grpc::Status>> execute_operation(
    SorvikConnection connection, sorvik::v1::OperationRequest request);

}  // namespace store_client

#include "store_client/connection_driver.hpp"
