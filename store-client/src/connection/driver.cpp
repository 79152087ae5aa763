#include <utility>

#include "store_client/connection.hpp"
#include "store_client/connection_event.hpp"
#include "store_client/sorvik_error.hpp"

namespace store_client {
namespace {

namespace v1 = sorvik::v1;
using platform::runtime::Received;

grpc::Status connection_closed() { return grpc::Status(grpc::StatusCode::UNAVAILABLE, "Sorvik connection closed"); }

// An event addressed to one operation, taken out of its ServerConnectionEvent.
struct RoutedEvent {
  std::uint64_t operation_id;
  OperationEvent event;
  bool final_event;  // OperationFinished or OperationError: the operation ends with it
};

template <typename Message>
RoutedEvent routed(Message* message, bool final_event) {
  // Copied out first, because the next line moves the whole message into the event.
  const std::uint64_t operation_id = message->operation_id();
  return RoutedEvent{operation_id, OperationEvent(std::in_place_type<Message>, std::move(*message)), final_event};
}

// The events that belong to an operation; nothing for the transaction events and an unset one.
std::optional<RoutedEvent> take_operation_event(ReceivedConnectionEvent& received) {
  v1::ServerConnectionEvent& event = received.event;
  using Case = v1::ServerConnectionEvent::EventCase;
  switch (event.event_case()) {
    case Case::kPutStarted: return routed(event.mutable_put_started(), false);
    case Case::kOperationResult: {
      const std::uint64_t operation_id = event.operation_result().operation_id();
      return RoutedEvent{
          operation_id,
          OperationEvent(std::in_place_type<ReceivedOperationResult>, std::move(*event.mutable_operation_result()),
                         std::move(received.records_answer)),
          false};
    }
    case Case::kGetObjectFrame: return routed(event.mutable_get_object_frame(), false);
    case Case::kObjectVersionFrame: return routed(event.mutable_object_version_frame(), false);
    case Case::kWatchEvent: return routed(event.mutable_watch_event(), false);
    case Case::kWatchStarted: return routed(event.mutable_watch_started(), false);
    case Case::kPersonalDbFrame: return routed(event.mutable_personal_db_frame(), false);
    case Case::kOperationFinished: return routed(event.mutable_operation_finished(), true);
    case Case::kOperationError: return routed(event.mutable_operation_error(), true);
    default: return std::nullopt;
  }
}

// The driver's state and its two kinds of step. Only the driver coroutine touches it.
class Driver {
 public:
  Driver(CommandReceiver inbox, ConnectionEventStream events, StreamSender stream,
         OpenTransactionsWriter open_transactions)
      : inbox_(std::move(inbox)),
        events_(std::move(events)),
        stream_(std::move(stream)),
        open_transactions_(std::move(open_transactions)) {}

  // Each input is handled to its end, waits included, before the next is received. That keeps the
  // collections free of locks, but a handler waiting for room also holds back all later inputs.
  asio::awaitable<void> run() {
    for (;;) {
      auto input = co_await inbox_.receive();
      if (!input) co_return;  // every SorvikConnection is gone
      bool go_on = false;
      if (auto* command = std::get_if<ConnectionCommand>(&*input)) {
        go_on = co_await on_command(std::move(*command));
      } else if (auto* message = std::get_if<StoreMessage>(&*input)) {
        go_on = co_await on_event(std::move(message->bytes));
      } else {
        go_on = co_await on_stream_ended();
      }
      if (!go_on) co_return;
    }
  }

 private:
  // Each handler returns false when the driver must end.

  asio::awaitable<bool> on_command(ConnectionCommand received) {
    v1::ClientConnectionMessage message;
    bool write = true;
    std::visit(
        [&](auto& command) {
          using Command = std::decay_t<decltype(command)>;
          if constexpr (std::is_same_v<Command, ConnectionCommand::BeginTransaction>) {
            begins_.push_back(std::move(command.reply));
            message.mutable_begin_transaction();
          } else if constexpr (std::is_same_v<Command, ConnectionCommand::CommitTransaction>) {
            write = register_transaction_completion(completions_, command.transaction_id, TransactionKind::commit,
                                                    std::move(command.reply));
            message.mutable_commit_transaction()->set_transaction_id(command.transaction_id);
          } else if constexpr (std::is_same_v<Command, ConnectionCommand::RollbackTransaction>) {
            write = register_transaction_completion(completions_, command.transaction_id, TransactionKind::rollback,
                                                    std::move(command.reply));
            message.mutable_rollback_transaction()->set_transaction_id(command.transaction_id);
          } else if constexpr (std::is_same_v<Command, ConnectionCommand::Operation>) {
            // Registered before the request is written, so its answer always finds it.
            operations_.insert_or_assign(command.operation_id, std::move(command.events));
            v1::OperationRequest* request = message.mutable_operation();
            request->Swap(&command.request);
            request->set_operation_id(command.operation_id);
          } else if constexpr (std::is_same_v<Command, ConnectionCommand::SendStreamFrame>) {
            message.mutable_stream_frame()->Swap(&command.frame);
          } else {
            message.mutable_stream_signal()->Swap(&command.signal);
          }
        },
        received.command);
    if (!write) co_return true;
    // Waits for room only when there is none; a closed channel means the call has ended.
    switch (stream_.offer(message)) {
      case platform::runtime::TrySendResult::sent: co_return true;
      case platform::runtime::TrySendResult::closed: co_return false;
      case platform::runtime::TrySendResult::full: break;
    }
    co_return !co_await stream_.send(std::move(message));
  }

  asio::awaitable<bool> on_stream_ended() {
    grpc::Status ending = co_await events_.finished();
    // Even a call that ended with OK leaves waiters whose answers can no longer come, so they get
    // UNAVAILABLE instead. Any other status, such as INTERNAL, is passed on as it is.
    fail_all_pending(begins_, completions_, operations_, ending.ok() ? connection_closed() : ending);
    co_return false;
  }

  asio::awaitable<bool> on_event(RawBytes received) {
    auto decoded = decode_received_connection_event(std::move(received.bytes));
    if (!decoded) {
      // A message that does not decode fails the event stream like a gRPC error would.
      fail_all_pending(begins_, completions_, operations_, decoded.error());
      co_return false;
    }
    v1::ServerConnectionEvent& event = decoded->event;
    using Case = v1::ServerConnectionEvent::EventCase;
    switch (event.event_case()) {
      case Case::kTransactionStarted: on_transaction_started(event.transaction_started().transaction_id()); break;
      case Case::kTransactionCommitted:
        on_transaction_decided(event.transaction_committed().transaction_id(), TransactionKind::commit);
        break;
      case Case::kTransactionRolledBack:
        on_transaction_decided(event.transaction_rolled_back().transaction_id(), TransactionKind::rollback);
        break;
      case Case::kTransactionStartFailure: on_transaction_start_failure(event.transaction_start_failure()); break;
      case Case::kTransactionFailure: on_transaction_failure(event.transaction_failure()); break;
      case Case::kTransactionExpired: on_transaction_expired(event.transaction_expired().transaction_id()); break;
      default:
        if (auto addressed = take_operation_event(*decoded)) co_await forward(std::move(*addressed));
        break;
      case Case::EVENT_NOT_SET: break;
    }
    co_return true;
  }

  // Hands an event to its operation, waiting for room in the operation's channel (a slow
  // reader holds up the connection; nothing is dropped). A final event also unregisters the
  // operation, whose channel then closes behind it. Unknown ids and departed readers: dropped.
  asio::awaitable<void> forward(RoutedEvent routed) {
    auto found = operations_.find(routed.operation_id);
    if (found == operations_.end()) co_return;
    // A copy, not a reference: the next line may erase the map entry, and the send below may
    // suspend while still using the sender.
    platform::runtime::ChannelSender<OperationEvent> sender = found->second;
    if (routed.final_event) operations_.erase(found);
    // Both sent and closed finish here; only a full channel leads to the waiting send, which still
    // needs the event intact.
    if (sender.offer(routed.event) != platform::runtime::TrySendResult::full) co_return;
    (void)co_await sender.send(std::move(routed.event));
  }

  void on_transaction_started(std::uint64_t transaction_id) {
    // A start that nobody here is waiting for is ignored, and its id is not added to the open set.
    if (begins_.empty()) return;
    auto reply = std::move(begins_.front());
    begins_.pop_front();
    // Only a transaction whose beginner still listens is kept alive.
    if (reply.send(transaction_id)) {
      open_transactions_->modify([transaction_id](auto& ids) { ids.insert(transaction_id); });
    }
  }

  void on_transaction_decided(std::uint64_t transaction_id, TransactionKind decision) {
    forget_transaction(transaction_id);
    auto waiter = take_completion_waiter(transaction_id);
    if (!waiter) return;
    if (waiter->kind == decision) {
      waiter->reply.send(TransactionCompletionReply{});
    } else {
      waiter->reply.send(std::unexpected(
          grpc::Status(grpc::StatusCode::FAILED_PRECONDITION, "Sorvik returned a different transaction decision")));
    }
  }

  void on_transaction_start_failure(const v1::TransactionStartFailure& failure) {
    if (begins_.empty()) return;
    auto reply = std::move(begins_.front());
    begins_.pop_front();
    reply.send(
        std::unexpected(status_with_sorvik_error(grpc::StatusCode::FAILED_PRECONDITION, "transaction start failed",
                                                 failure.has_error() ? &failure.error() : nullptr)));
  }

  void on_transaction_failure(const v1::TransactionFailure& failure) {
    const grpc::StatusCode code = transaction_failure_code(failure);
    if (code == grpc::StatusCode::NOT_FOUND) forget_transaction(failure.transaction_id());
    auto waiter = take_completion_waiter(failure.transaction_id());
    if (!waiter) return;
    waiter->reply.send(std::unexpected(status_with_sorvik_error(code, "transaction operation failed",
                                                                failure.has_error() ? &failure.error() : nullptr)));
  }

  void on_transaction_expired(std::uint64_t transaction_id) {
    forget_transaction(transaction_id);
    // An expiry may come while nobody is completing the transaction; then dropping the id is all
    // there is to do.
    auto waiter = take_completion_waiter(transaction_id);
    if (!waiter) return;
    waiter->reply.send(
        std::unexpected(grpc::Status(grpc::StatusCode::DEADLINE_EXCEEDED, "Sorvik transaction expired")));
  }

  // The id may well be absent, for instance when its beginner had stopped listening by the time
  // the transaction started.
  void forget_transaction(std::uint64_t transaction_id) {
    // The driver is the set's only writer, so looking first cannot race; it spares the
    // keep-alive task a wake-up for every unrelated event.
    if (!open_transactions_->read([transaction_id](const auto& ids) { return ids.contains(transaction_id); })) {
      return;
    }
    open_transactions_->modify([transaction_id](auto& ids) { ids.erase(transaction_id); });
  }

  std::optional<CompletionWaiter> take_completion_waiter(std::uint64_t transaction_id) {
    auto found = completions_.find(transaction_id);
    if (found == completions_.end()) return std::nullopt;
    // Moved out before the erase destroys the entry. With the entry gone, a second event for the
    // same transaction finds no waiter, so a reply is sent at most once.
    CompletionWaiter waiter = std::move(found->second);
    completions_.erase(found);
    return waiter;
  }

  CommandReceiver inbox_;
  ConnectionEventStream events_;
  StreamSender stream_;
  // Destroyed together with the driver, which the keep-alive loop takes as its signal to end.
  OpenTransactionsWriter open_transactions_;
  // Begin requests not yet answered, oldest first.
  BeginQueue begins_;
  // Holds at most one waiter per transaction id, which register_transaction_completion ensures.
  CompletionWaiters completions_;
  // An entry lasts from just before the request is written until its final event or the failure of
  // the connection.
  RunningOperations operations_;
};

}  // namespace

ConnectionEventStream::ConnectionEventStream(OpenConnectionCall call) : call_(std::move(call)) {}

// For a stream without a call behind it: the ending comes from awaiting this callable.
ConnectionEventStream::ConnectionEventStream(FinalStatus final_status) : final_status_(std::move(final_status)) {}

// The call's own status takes precedence over the callable. With neither, the result is OK, which
// on_stream_ended turns into UNAVAILABLE for the waiters.
asio::awaitable<grpc::Status> ConnectionEventStream::finished() {
  if (call_) co_return co_await call_->wait_finished();
  if (final_status_) co_return co_await final_status_();
  co_return grpc::Status::OK;
}

asio::awaitable<void> drive_connection(CommandReceiver inbox, ConnectionEventStream events, StreamSender stream,
                                       OpenTransactionsWriter open_transactions) {
  try {
    // One coroutine waiting on one inbox: it needs no strand of its own, whatever executor
    // it runs on.
    Driver driver(std::move(inbox), std::move(events), std::move(stream), std::move(open_transactions));
    co_await driver.run();
  } catch (...) {
    // Only a cancellation of the task itself (or a failure to allocate) lands here; the
    // driver then ends like a closed inbox: its collections are released and every
    // waiter sees its reply channel close.
  }
}

void fail_all_pending(BeginQueue& begins, CompletionWaiters& completions, RunningOperations& operations,
                      const grpc::Status& status) {
  for (auto& reply : begins) reply.send(std::unexpected(status));
  for (auto& [id, waiter] : completions) waiter.reply.send(std::unexpected(status));
  // This function is no coroutine and cannot wait for room, so it uses try_send and one slow
  // reader cannot delay the others.
  for (auto& [id, events] : operations) events.try_send(ConnectionFailed{status});
  // Clearing comes after the sends, since it destroys the senders. It also makes a second call
  // find nothing left to fail.
  begins.clear();
  completions.clear();
  operations.clear();
}

bool register_transaction_completion(CompletionWaiters& completions, std::uint64_t transaction_id, TransactionKind kind,
                                     platform::runtime::OneShotSender<TransactionCompletionReply> reply) {
  if (completions.contains(transaction_id)) {
    reply.send(std::unexpected(
        grpc::Status(grpc::StatusCode::FAILED_PRECONDITION, "Sorvik transaction completion is already pending")));
    return false;
  }
  completions.emplace(transaction_id, CompletionWaiter{std::move(reply), kind});
  return true;
}

}  // namespace store_client
