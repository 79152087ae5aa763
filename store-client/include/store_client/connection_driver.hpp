#pragma once

// The two tasks that serve one connection stream: the driver, which owns both directions
// of the stream and every waiting caller, and the transaction keep-alive.

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <unordered_map>

#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <grpcpp/support/status.h>

#include "runtime/bounded_channel.hpp"
#include "runtime/client_bidi_stream.hpp"
#include "runtime/one_shot.hpp"
#include "runtime/watch_cell.hpp"
#include "sorvik/v1/sorvik.pb.h"
#include "store_client/connection.hpp"
#include "store_client/raw_bytes.hpp"

namespace store_client {

namespace asio = boost::asio;

using OpenConnectionCall = platform::runtime::ClientBidiStream<sorvik::v1::ClientConnectionMessage, RawBytes>;
using StreamSender = platform::runtime::ChannelSender<sorvik::v1::ClientConnectionMessage>;
using CommandReceiver = platform::runtime::ChannelReceiver<ConnectionInput>;

// Transactions started through one connection and not yet ended, in ascending order.
using OpenTransactions = platform::runtime::WatchCell<std::set<std::uint64_t>>;
using OpenTransactionsWriter = platform::runtime::WatchWriter<std::set<std::uint64_t>>;

// How the OpenConnection call ended, asked once the inbox has carried StoreStreamEnded:
// of the real call, or of a function for tests of the driver's logic.
class ConnectionEventStream {
 public:
  using FinalStatus = std::function<asio::awaitable<grpc::Status>()>;

  explicit ConnectionEventStream(OpenConnectionCall call);
  explicit ConnectionEventStream(FinalStatus final_status);

  ConnectionEventStream(ConnectionEventStream&&) noexcept = default;
  ConnectionEventStream& operator=(ConnectionEventStream&&) noexcept = default;

  // Completes with how the stream ended (OK: the store closed it cleanly). Cancelling it
  // stops only the wait.
  asio::awaitable<grpc::Status> finished();

 private:
  std::optional<OpenConnectionCall> call_;
  FinalStatus final_status_;
};

// Puts what the OpenConnection call reads into the driver's inbox.
struct StoreMessagesIntoInbox {
  ConnectionInput message(RawBytes&& bytes) const { return StoreMessage{std::move(bytes)}; }
  std::optional<ConnectionInput> end() const { return StoreStreamEnded{}; }
};

enum class TransactionKind { commit, rollback };

struct CompletionWaiter {
  platform::runtime::OneShotSender<TransactionCompletionReply> reply;
  TransactionKind kind;
};

using BeginQueue = std::deque<platform::runtime::OneShotSender<TransactionStartReply>>;
using CompletionWaiters = std::unordered_map<std::uint64_t, CompletionWaiter>;
using RunningOperations = std::unordered_map<std::uint64_t, platform::runtime::ChannelSender<OperationEvent>>;

// Serves one connection until the event stream ends ("Sorvik connection closed" to every
// waiter) or fails (that status to every waiter), a write to the outgoing stream finds it
// closed, or every SorvikConnection is gone (the inbox closed); in the last two cases
// waiters only see their reply channels close. Each step takes the next input of the inbox
// (a command or a store message, in the order they came) and finishes it, waiting for room
// where it forwards, before the next. Never fails and never throws.
// Dropping its arguments on the way out ends the call and tells the keep-alive task.
asio::awaitable<void> drive_connection(CommandReceiver commands, ConnectionEventStream events, StreamSender stream,
                                       OpenTransactionsWriter open_transactions);

// Every `period` (the first tick at once; a late tick delays the next, ticks never bunch)
// writes one KeepTransactionsAlive listing the open transactions in ascending order, or
// nothing when none are open; `on_tick` (when set) then hears how many ids it wrote. Ends
// when the driver is gone (the set's writer closed) or the outgoing stream is closed.
// Never throws.
asio::awaitable<void> keep_transactions_alive(StreamSender stream, std::shared_ptr<OpenTransactions> open_transactions,
                                              std::chrono::milliseconds period = kKeepTransactionsAlivePeriod,
                                              KeepAliveTickObserver on_tick = {});

// Fails every waiter with a copy of `status` without waiting: begin replies oldest first,
// then completion waiters, then each running operation is offered ConnectionFailed (dropped
// when its channel is full or closed) and its channel is closed. Empties all three.
void fail_all_pending(BeginQueue& begins, CompletionWaiters& completions, RunningOperations& operations,
                      const grpc::Status& status);

// Records `reply` as the waiter of `transaction_id`'s commit or rollback and returns true;
// when that transaction already has a waiter, `reply` at once gets FailedPrecondition
// "Sorvik transaction completion is already pending", the existing waiter is kept, and the
// result is false.
bool register_transaction_completion(CompletionWaiters& completions, std::uint64_t transaction_id, TransactionKind kind,
                                     platform::runtime::OneShotSender<TransactionCompletionReply> reply);

}  // namespace store_client
