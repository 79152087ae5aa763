// The connection driver run over in-memory channels on one thread, fed a script taken from
// the input: operations registered (ids reused), transactions begun, committed and rolled
// back, pass-through signals, readers and waiters that leave, the store's events (built
// from the input in several wire forms, or raw bytes), and the stream's end. A model of the
// driver, reading each event with the strict decode, predicts what every operation's
// channel carries (in order, then closed), every waiter's reply, every message written to
// the stream, the open transactions, and when the driver ends. The driver's own decoding
// of events must agree with the strict decode: an event that one refuses and the other
// routes shows up as a difference.

#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "fuzz_input.hpp"
#include "wire_format.hpp"
#include <store_client/connection.hpp>
#include <store_client/sorvik_error.hpp>
#include <store_client/wire_decode.hpp>

namespace {

namespace asio = boost::asio;
namespace v1 = sorvik::v1;
using namespace store_client;
using platform::runtime::ChannelReceiver;
using platform::runtime::ChannelSender;
using platform::runtime::OneShotReceiver;
using platform::runtime::TrySendResult;

// Statuses are compared as text, so a difference in code, message or details shows up. A clean end
// of the stream, for example, reads "status 14 Sorvik connection closed []".
std::string status_text(const grpc::Status& status) {
  return "status " + std::to_string(static_cast<int>(status.error_code())) + " " + status.error_message() + " [" +
         status.error_details() + "]";
}

// One item of an operation's channel as comparable text.
std::string event_text(const OperationEvent& event) {
  // Gives the driver's items the same form that on_event and forward_message give the model's. The
  // two sides must change together, since finish compares the texts byte for byte.
  return std::visit(
      [](const auto& item) -> std::string {
        using Item = std::decay_t<decltype(item)>;
        if constexpr (std::is_same_v<Item, ReceivedOperationResult>) {
          v1::OperationResult whole = item.message;
          // The driver may hand over a records answer apart from the rest of the result. It is
          // parsed and put back into a copy, so that the text equals the one made from the
          // strictly decoded event, where the answer is in its place.
          if (item.records_answer) {
            auto answer = item.records_answer->parse();
            if (!answer) {
              fuzz::invariant_failed(
                  ("a records answer the driver kept does not parse: " + answer.error().error_message()).c_str());
            }
            *whole.mutable_query_records_response() = std::move(*answer);
          }
          return "OperationResult " + whole.SerializeAsString();
        } else if constexpr (std::is_same_v<Item, ConnectionFailed>) {
          return "failed " + status_text(item.status);
        } else {
          // The remaining alternatives are generated messages, so the descriptor's name gives the
          // prefix that tells two kinds with equal bytes apart.
          return item.GetDescriptor()->name() + " " + item.SerializeAsString();
        }
      },
      event);
}

// One for each registration, kept until the end even when its id is taken over by a later one.
// settle fills received from the real channel, the model fills expected, and finish compares them.
struct Reader {
  ChannelReceiver<OperationEvent> receiver;
  std::vector<std::string> received;
  bool closed = false;  // seen closed
  // Set when the harness itself closes the receiver. From then on neither list grows and finish
  // skips the reader, whereas closed records that the driver's side ended the channel.
  bool left = false;
  std::vector<std::string> expected;
};

template <typename Reply>
struct Waiter {
  OneShotReceiver<Reply> receiver;
  bool left = false;
  std::optional<std::string> expected;  // nothing yet: closed when the driver ends
};

// Serves both for what a waiter asked for and for what the store decided, so that decided can
// compare the two.
enum class Kind { commit, rollback };

// Feeds the driver and its model the same steps. The driver runs only while io_ is polled, so
// between polls the model may be ahead of it; the two are compared in finish, once everything has
// settled.
class Harness {
 public:
  explicit Harness(fuzz::ByteReader& input) : input_(input) {
    auto [commands, inbox] =
        platform::runtime::make_bounded_channel<ConnectionInput>(io_.get_executor(), kCommandQueueCapacity);
    auto [stream, written] = platform::runtime::make_bounded_channel<v1::ClientConnectionMessage>(
        io_.get_executor(), kOutgoingStreamCapacity);
    // Commands and store messages go through two senders into one inbox, so the order of the
    // pushes is the order the driver sees. This sender has to be made before the inbox is moved
    // into the driver below.
    store_ = inbox.make_closing_sender_group();
    commands_ = std::move(commands);
    written_ = std::move(written);
    // Shared with the driver, which changes the set through its writer while finish reads it here.
    open_ = std::make_shared<OpenTransactions>(io_.get_executor(), std::set<std::uint64_t>{});
    // The pointer is captured, not the status, so the driver gets the value that end_stream has
    // written by the time it asks.
    ConnectionEventStream events([status = final_status_]() -> asio::awaitable<grpc::Status> { co_return *status; });
    asio::co_spawn(
        io_, drive_connection(std::move(inbox), std::move(events), std::move(stream), OpenTransactionsWriter(open_)),
        asio::detached);
  }

  void run() {
    // The loop also stops once the model has ended, because nothing is predicted for commands sent
    // after that. finish runs in every case, so a short script is checked as fully as a long one.
    for (int step = 0; step < 200 && !input_.empty() && !ended_; ++step) {
      switch (input_.below(13)) {
        case 0: register_operation(); break;
        case 1: begin(); break;
        case 2: complete(Kind::commit); break;
        case 3: complete(Kind::rollback); break;
        // Built events hold three of the thirteen choices, so they are drawn from three times as
        // many values as any other action.
        case 4:
        case 5:
        case 6: store_event(built_event()); break;
        case 7: store_event(input_.text(48)); break;
        case 8: reader_leaves(); break;
        case 9: waiter_leaves(); break;
        case 10: signal(); break;
        // Letting the driver run is itself a step of the script. Without it several inputs wait in
        // the inbox and are handled in one go, so both tight and loose interleavings occur.
        case 11: settle(); break;
        default: end_stream(); break;
      }
    }
    finish();
  }

 private:
  // -------------------------------------------------------------------------------------
  // Running the driver

  // Runs everything ready and takes what the channels hold, until nothing moves.
  void settle() {
    for (;;) {
      // An io_context that has run out of work is stopped, and polling it again does nothing until
      // it is restarted.
      io_.restart();
      // Counts the handlers run, to which the items taken below are added. Taking an item can make
      // room the driver was waiting for, so passes repeat until one moves nothing at all.
      std::size_t moved = io_.poll();
      for (Reader& reader : readers_) {
        while (!reader.left && !reader.closed) {
          // The result has two layers: an empty outer one means nothing is there now, while an
          // outer one holding an empty inner one means the channel is closed.
          auto item = reader.receiver.try_receive();
          if (!item) break;
          ++moved;
          if (*item) {
            reader.received.push_back(event_text(**item));
          } else {
            reader.closed = true;
          }
        }
      }
      while (auto message = written_.try_receive()) {
        // Leaves without adding to moved: a closed stream may be reported again on each pass, and
        // counting it could keep settle from ending.
        if (!*message) break;
        written_messages_.push_back((*message)->SerializeAsString());
        ++moved;
      }
      if (moved == 0) return;
    }
  }

  // Puts one input into the driver's inbox, making room when it is full.
  void push(ChannelSender<ConnectionInput>& sender, ConnectionInput input) {
    // After the model's end this sends nothing, so a caller whose input ends the driver must push
    // it before calling fail_all.
    if (ended_) return;
    TrySendResult sent = sender.offer(input);
    // A full inbox only means that the driver has not run lately. settle lets it take what is
    // waiting, and the same input is then offered once more.
    if (sent == TrySendResult::full) {
      settle();
      sent = sender.offer(input);
    }
    if (sent != TrySendResult::sent) fuzz::invariant_failed("the driver's inbox is closed while the model runs");
  }

  // -------------------------------------------------------------------------------------
  // Commands

  std::uint64_t operation_id() { return 1 + input_.below(5); }  // 5: never registered by choice below
  // Four ids are few enough to meet often, which gives second completions of one id, as well as
  // decisions about transactions that were never begun.
  std::uint64_t transaction_id() { return 1 + input_.below(4); }

  void register_operation() {
    const std::uint64_t id = 1 + input_.below(4);
    auto [sender, receiver] =
        platform::runtime::make_bounded_channel<OperationEvent>(io_.get_executor(), kOperationChannelCapacity);
    readers_.push_back(Reader{std::move(receiver), {}, false, false, {}});
    v1::OperationRequest request;
    request.mutable_batch_get();
    v1::ClientConnectionMessage message;
    *message.mutable_operation() = request;
    // The id is set on the expected message but not on the request in the command, so the driver
    // has to write it in itself.
    message.mutable_operation()->set_operation_id(id);
    expected_written_.push_back(message.SerializeAsString());
    // Readers are referred to by index. The earlier reader under this id keeps the items already
    // expected of it, and after them only the closing of its channel is due.
    operations_[id] = readers_.size() - 1;  // an earlier channel under the id is dropped by the driver
    push(commands_, ConnectionCommand{ConnectionCommand::Operation{id, std::move(request), std::move(sender)}});
  }

  void begin() {
    auto [reply, answer] = platform::runtime::make_one_shot<TransactionStartReply>(io_.get_executor());
    begin_waiters_.push_back(Waiter<TransactionStartReply>{std::move(answer), false, std::nullopt});
    // The store's reply to a begin does not say which begin it answers, so replies go to waiters
    // in the order of asking, and this queue holds that order.
    begins_.push_back(begin_waiters_.size() - 1);
    v1::ClientConnectionMessage message;
    message.mutable_begin_transaction();
    expected_written_.push_back(message.SerializeAsString());
    push(commands_, ConnectionCommand{ConnectionCommand::BeginTransaction{std::move(reply)}});
  }

  void complete(Kind kind) {
    const std::uint64_t id = transaction_id();
    auto [reply, answer] = platform::runtime::make_one_shot<TransactionCompletionReply>(io_.get_executor());
    completion_waiters_.push_back(Waiter<TransactionCompletionReply>{std::move(answer), false, std::nullopt});
    const std::size_t waiter = completion_waiters_.size() - 1;
    // One completion can be pending for an id. After a commit of 3, a rollback of 3 sent before
    // the store answers is refused with status 9, writes nothing to the stream and leaves the
    // commit waiting.
    if (completions_.contains(id)) {
      completion_waiters_[waiter].expected = status_text(
          grpc::Status(grpc::StatusCode::FAILED_PRECONDITION, "Sorvik transaction completion is already pending"));
    } else {
      // Recorded without asking whether the transaction is open: a completion for an unknown id is
      // still written to the stream, and the store is left to answer it.
      completions_[id] = {waiter, kind};
      v1::ClientConnectionMessage message;
      if (kind == Kind::commit) {
        message.mutable_commit_transaction()->set_transaction_id(id);
      } else {
        message.mutable_rollback_transaction()->set_transaction_id(id);
      }
      expected_written_.push_back(message.SerializeAsString());
    }
    // Pushed even when the model has already refused it, because the driver has to reach the same
    // refusal by itself.
    if (kind == Kind::commit) {
      push(commands_, ConnectionCommand{ConnectionCommand::CommitTransaction{id, std::move(reply)}});
    } else {
      push(commands_, ConnectionCommand{ConnectionCommand::RollbackTransaction{id, std::move(reply)}});
    }
  }

  void signal() {
    v1::StreamSignal signal;
    signal.set_field_2(input_.take<std::uint8_t>());
    v1::ClientConnectionMessage message;
    *message.mutable_stream_signal() = signal;
    expected_written_.push_back(message.SerializeAsString());
    push(commands_, ConnectionCommand{ConnectionCommand::SendStreamSignal{std::move(signal)}});
  }

  // A reader or waiter leaves only once the driver has handled everything sent before.
  void reader_leaves() {
    if (readers_.empty()) return;
    // Needed because the model stops expecting items the moment left is set, while the driver may
    // still have earlier events in its inbox.
    settle();
    Reader& reader = readers_[input_.below(readers_.size())];
    reader.left = true;
    reader.receiver.close();
  }

  void waiter_leaves() {
    // A start event still in the inbox would otherwise be handled after the waiter is gone: the
    // driver would not record the transaction as open, although the model already had. The same
    // order is kept for completions.
    settle();
    if (input_.take<std::uint8_t>() % 2 == 0) {
      if (begin_waiters_.empty()) return;
      auto& waiter = begin_waiters_[input_.below(begin_waiters_.size())];
      waiter.left = true;
      waiter.receiver.close();
    } else {
      if (completion_waiters_.empty()) return;
      auto& waiter = completion_waiters_[input_.below(completion_waiters_.size())];
      waiter.left = true;
      waiter.receiver.close();
    }
  }

  // -------------------------------------------------------------------------------------
  // The store's side

  std::optional<v1::SorvikError> maybe_error() {
    // One byte decides everything. 0x71 is 113, and 113 % 5 is 3, so the code is 1005; its bits
    // 0x10, 0x20 and 0x40 add the path "transaction" and the message. 0x53 gives the same code
    // with the path "Transaction".
    const std::uint8_t choice = input_.take<std::uint8_t>();
    if (choice % 5 == 0) return std::nullopt;
    v1::SorvikError error;
    constexpr std::uint32_t kCodes[] = {5008, 4000, 1005, 1005, 7};
    error.set_code(kCodes[choice % 5]);
    // The two spellings differ only in the first letter. The model compares the path exactly, so
    // just the lower-case one can turn code 1005 into NOT_FOUND.
    if (choice & 0x10)
      error.add_details()->mutable_error_resource()->set_path(choice & 0x20 ? "transaction" : "Transaction");
    if (choice & 0x40) error.set_message("busy");
    return error;
  }

  // Works in two stages: first a message of one kind is built and serialised, then its bytes may
  // be rewritten into a less usual wire form. store_event decodes whatever comes out, so nothing
  // here has to predict whether it is legal.
  std::string built_event() {
    v1::ServerConnectionEvent event;
    switch (input_.below(12)) {
      case 0: {
        v1::OperationResult* result = event.mutable_operation_result();
        result->set_operation_id(operation_id());
        switch (input_.below(4)) {
          case 0: {
            v1::QueryRecordsResponse* answer = result->mutable_query_records_response();
            answer->set_next_page_token(input_.text(4));
            constexpr std::string_view kNames[] = {"volume", "traces", "", "series"};  // text: valid UTF-8
            answer->add_aggregation_results()->set_name(std::string(kNames[input_.below(4)]));
            break;
          }
          case 1: result->mutable_batch_get_response()->add_outcomes()->set_index(input_.take<std::uint8_t>()); break;
          case 2: result->mutable_object_head(); break;
          default: break;
        }
        break;
      }
      case 1: event.mutable_operation_finished()->set_operation_id(operation_id()); break;
      case 2: {
        v1::OperationError* failed = event.mutable_operation_error();
        failed->set_operation_id(operation_id());
        // When no error is drawn the field stays absent, which the store's failure events allow
        // and the model handles separately.
        if (auto error = maybe_error()) *failed->mutable_error() = *error;
        break;
      }
      case 3: event.mutable_put_started()->set_operation_id(operation_id()); break;
      case 4: event.mutable_watch_started()->set_operation_id(operation_id()); break;
      case 5: event.mutable_get_object_frame()->set_operation_id(operation_id()); break;
      case 6: event.mutable_transaction_started()->set_transaction_id(transaction_id()); break;
      case 7: event.mutable_transaction_committed()->set_transaction_id(transaction_id()); break;
      case 8: event.mutable_transaction_rolled_back()->set_transaction_id(transaction_id()); break;
      case 9: {
        v1::TransactionFailure* failure = event.mutable_transaction_failure();
        failure->set_transaction_id(transaction_id());
        if (auto error = maybe_error()) *failure->mutable_error() = *error;
        break;
      }
      case 10: {
        if (input_.take<std::uint8_t>() % 2 == 0) {
          event.mutable_transaction_expired()->set_transaction_id(transaction_id());
        } else if (auto error = maybe_error()) {
          *event.mutable_transaction_start_failure()->mutable_error() = *error;
        } else {
          // The call is made for its effect: it selects this event with an empty body, where
          // otherwise no event at all would be set.
          event.mutable_transaction_start_failure();
        }
        break;
      }
      default: break;  // no event at all
    }
    std::string bytes = event.SerializeAsString();
    // Choice 0 leaves the serialised bytes as they are.
    switch (input_.below(4)) {
      case 1:  // an unknown field as well: the event no longer has the store's usual form
        // 16 << 3 is 128, the key of field number 16 with wire type 0, so one varint has to follow
        // as its value.
        bytes += fuzz::wire::varint_bytes(16 << 3) + fuzz::wire::varint_bytes(input_.take<std::uint8_t>());
        break;
      case 2:  // one key, length or number written in a longer form (11 bytes: refused)
      case 3: {
        auto fields = fuzz::wire::read_message(bytes);
        if (!fields) break;
        std::vector<std::size_t*> widths;
        // The collected pointers lead into fields, so changing a width through one of them changes
        // what encode writes. An event without any field has no widths and keeps its empty bytes.
        fuzz::wire::collect_widths(*fields, widths);
        if (widths.empty()) break;
        *widths[input_.below(widths.size())] = 6 + input_.below(6);
        bytes = fuzz::wire::encode(*fields);
        break;
      }
      default: break;
    }
    return bytes;
  }

  void store_event(std::string bytes) {
    // The strict decode alone decides what the model expects. It runs before the bytes are moved
    // into the inbox, so driver and model read the same input.
    const auto event = decode_server_connection_event(bytes);
    if (!event) {
      settle();  // the failure then finds every channel with room for it
      // Pushed before fail_all, which marks the model as ended and would turn this push into
      // nothing.
      push(store_, StoreMessage{RawBytes{std::move(bytes), true}});
      fail_all(event.error());
      ended_by_ = "an event the strict decode refuses (" + event.error().error_message() + ")";
      return;
    }
    push(store_, StoreMessage{RawBytes{std::move(bytes), true}});
    on_event(*event);
  }

  void end_stream() {
    settle();
    // The status is stored before the end is announced, because the driver may ask for it as soon
    // as it handles that message.
    const bool clean = input_.take<std::uint8_t>() % 2 == 0;
    *final_status_ = clean ? grpc::Status::OK : grpc::Status(grpc::StatusCode::INTERNAL, "stream broke");
    push(store_, StoreStreamEnded{});
    // A clean end is still a failure for whoever is waiting: OK becomes UNAVAILABLE, while a
    // broken stream passes its own status on unchanged.
    fail_all(clean ? grpc::Status(grpc::StatusCode::UNAVAILABLE, "Sorvik connection closed") : *final_status_);
    ended_by_ = "the end of the stream";
  }

  // -------------------------------------------------------------------------------------
  // The model

  template <typename Reply>
  void reply(std::vector<Waiter<Reply>>& waiters, std::size_t index, std::string text) {
    // Sets only the model's expectation; the real reply is read in finish. A waiter that has left
    // is not compared, so it gets none.
    if (!waiters[index].left) waiters[index].expected = std::move(text);
  }

  // Removes the entry as well as returning it, so a second decision for the id finds no waiter and
  // a new completion of the id can be sent.
  std::optional<std::pair<std::size_t, Kind>> take_completion(std::uint64_t id) {
    auto found = completions_.find(id);
    if (found == completions_.end()) return std::nullopt;
    auto waiter = found->second;
    completions_.erase(found);
    return waiter;
  }

  // Events for an id that is not registered are dropped. A final event frees the id even if its
  // reader has left, so later events under it are dropped too until it is registered again.
  void forward(std::uint64_t id, std::string text, bool final_event) {
    auto found = operations_.find(id);
    if (found == operations_.end()) return;
    Reader& reader = readers_[found->second];
    if (final_event) operations_.erase(found);
    if (!reader.left) reader.expected.push_back(std::move(text));
  }

  // The transaction stops being open whether or not anyone waits. A waiter gets "ok" only if the
  // store did what it asked: a pending commit answered by a rollback gets the FAILED_PRECONDITION
  // text.
  void decided(std::uint64_t id, Kind decision) {
    open_model_.erase(id);
    if (auto waiter = take_completion(id)) {
      reply(completion_waiters_, waiter->first,
            waiter->second == decision ? std::string("ok")
                                       : status_text(grpc::Status(grpc::StatusCode::FAILED_PRECONDITION,
                                                                  "Sorvik returned a different transaction decision")));
    }
  }

  static std::string details_of(bool has_error, const v1::SorvikError& error) {
    return has_error ? error.SerializeAsString() : std::string();
  }

  void on_event(const v1::ServerConnectionEvent& event) {
    using Case = v1::ServerConnectionEvent::EventCase;
    switch (event.event_case()) {
      case Case::kTransactionStarted: {
        if (begins_.empty()) return;
        const std::size_t waiter = begins_.front();
        // Taken off the queue before asking whether the waiter has left, so that the reply is used
        // up and the next one goes to the next begin.
        begins_.pop_front();
        // A transaction whose caller has gone is not recorded as open, since nobody received its
        // id.
        if (begin_waiters_[waiter].left) return;
        const std::uint64_t id = event.transaction_started().transaction_id();
        begin_waiters_[waiter].expected = "id " + std::to_string(id);
        open_model_.insert(id);
        return;
      }
      case Case::kTransactionCommitted: return decided(event.transaction_committed().transaction_id(), Kind::commit);
      case Case::kTransactionRolledBack:
        return decided(event.transaction_rolled_back().transaction_id(), Kind::rollback);
      case Case::kTransactionStartFailure: {
        // With no begin waiting, a start failure is ignored and the driver runs on.
        if (begins_.empty()) return;
        const std::size_t waiter = begins_.front();
        begins_.pop_front();
        const auto& failure = event.transaction_start_failure();
        reply(begin_waiters_, waiter,
              status_text(grpc::Status(grpc::StatusCode::FAILED_PRECONDITION, "transaction start failed",
                                       details_of(failure.has_error(), failure.error()))));
        return;
      }
      case Case::kTransactionFailure: {
        const auto& failure = event.transaction_failure();
        // Stands when the failure carries no error, in which case the details are empty as well.
        grpc::StatusCode code = grpc::StatusCode::FAILED_PRECONDITION;
        if (failure.has_error()) {
          const std::uint32_t number = failure.error().code();
          // One matching detail among several is enough, in any position.
          bool names_transaction = false;
          for (const auto& detail : failure.error().details()) {
            names_transaction |= detail.has_error_resource() && detail.error_resource().path() == "transaction";
          }
          code = number == 5008                        ? grpc::StatusCode::RESOURCE_EXHAUSTED
                 : number == 4000                      ? grpc::StatusCode::UNAVAILABLE
                 : number == 1005 && names_transaction ? grpc::StatusCode::NOT_FOUND
                                                       : grpc::StatusCode::FAILED_PRECONDITION;
        }
        // Only NOT_FOUND shows that the transaction is gone. After any other failure it stays
        // open; its waiter is answered and removed all the same, so the caller can try to complete
        // it again.
        if (code == grpc::StatusCode::NOT_FOUND) open_model_.erase(failure.transaction_id());
        if (auto waiter = take_completion(failure.transaction_id())) {
          reply(completion_waiters_, waiter->first,
                status_text(grpc::Status(code, "transaction operation failed",
                                         details_of(failure.has_error(), failure.error()))));
        }
        return;
      }
      case Case::kTransactionExpired: {
        const std::uint64_t id = event.transaction_expired().transaction_id();
        // Expiry closes the transaction even when no completion is pending, and then no one is
        // told.
        open_model_.erase(id);
        if (auto waiter = take_completion(id)) {
          reply(completion_waiters_, waiter->first,
                status_text(grpc::Status(grpc::StatusCode::DEADLINE_EXCEEDED, "Sorvik transaction expired")));
        }
        return;
      }
      case Case::kOperationResult:
        // Not final: an operation may carry several results, and its id stays registered until the
        // finished or error event arrives.
        return forward(event.operation_result().operation_id(),
                       "OperationResult " + event.operation_result().SerializeAsString(), false);
      case Case::kOperationFinished: return forward_message(event.operation_finished(), true);
      case Case::kOperationError: return forward_message(event.operation_error(), true);
      case Case::kPutStarted: return forward_message(event.put_started(), false);
      case Case::kGetObjectFrame: return forward_message(event.get_object_frame(), false);
      case Case::kObjectVersionFrame: return forward_message(event.object_version_frame(), false);
      case Case::kWatchEvent: return forward_message(event.watch_event(), false);
      case Case::kWatchStarted: return forward_message(event.watch_started(), false);
      case Case::kPersonalDbFrame: return forward_message(event.personal_db_frame(), false);
      // An event with nothing set is legal for the strict decode, so the driver must skip it and
      // go on.
      case Case::EVENT_NOT_SET: return;
    }
  }

  template <typename Message>
  void forward_message(const Message& message, bool final_event) {
    forward(message.operation_id(), message.GetDescriptor()->name() + " " + message.SerializeAsString(), final_event);
  }

  // Everything still pending gets the status: begins, completions and registered operations.
  // open_model_ stays as it was, so finish expects the driver to leave its set of open
  // transactions untouched when it ends.
  void fail_all(const grpc::Status& status) {
    for (std::size_t waiter : begins_) reply(begin_waiters_, waiter, status_text(status));
    for (const auto& [id, waiter] : completions_) reply(completion_waiters_, waiter.first, status_text(status));
    for (const auto& [id, index] : operations_) {
      if (!readers_[index].left) readers_[index].expected.push_back("failed " + status_text(status));
    }
    begins_.clear();
    completions_.clear();
    operations_.clear();
    ended_ = true;
  }

  // -------------------------------------------------------------------------------------
  // The end

  template <typename Reply>
  std::string reply_text(OneShotReceiver<Reply>& receiver) {
    std::optional<std::string> text;
    // The coroutine refers to locals of this function, so it has to finish before the function
    // returns. The check on text below confirms that it did within the one poll.
    asio::co_spawn(
        io_,
        [&]() -> asio::awaitable<void> {
          auto received = co_await receiver.receive();
          // Three outcomes are told apart: no reply because the channel closed, a reply holding an
          // error status, and a reply holding a value, which is an id for a begin and plain
          // success for a completion.
          if (!received) {
            text = "closed";
          } else if (!*received) {
            text = status_text(received->error());
          } else if constexpr (std::is_same_v<Reply, TransactionStartReply>) {
            text = "id " + std::to_string(**received);
          } else {
            text = "ok";
          }
        },
        asio::detached);
    io_.restart();
    io_.poll();
    FUZZ_CHECK(text.has_value());  // the driver has ended: every reply is there or its channel closed
    return *text;
  }

  void finish() {
    settle();
    // Asked while the senders still exist, since dropping them below ends the driver in any case.
    // A driver that ended too early and one that outlived its end both fail here.
    if (is_closed(SorvikConnection{commands_, nullptr}) != ended_) {
      fuzz::invariant_failed(ended_ ? ("the driver runs on after " + ended_by_).c_str()
                                    : "the driver ended where the model runs on");
    }
    if (open_->get() != open_model_) fuzz::invariant_failed("open transactions differ from the model");
    // Every connection gone: the driver ends, and with it every channel and reply.
    commands_ = ChannelSender<ConnectionInput>();
    store_ = ChannelSender<ConnectionInput>();
    settle();

    if (written_messages_ != expected_written_) fuzz::invariant_failed("the messages written to the stream differ");
    for (std::size_t i = 0; i < readers_.size(); ++i) {
      const Reader& reader = readers_[i];
      if (reader.left) continue;
      if (reader.received != reader.expected) {
        std::string what = "operation channel " + std::to_string(i) + " carried " +
                           std::to_string(reader.received.size()) + " items, the model " +
                           std::to_string(reader.expected.size());
        // Runs to the longer of the two lists, so a missing item counts as a difference: with 2
        // items received, 3 expected and the first two equal, item 2 is reported. Texts are cut to
        // 40 bytes and an absent one is shown as "-".
        for (std::size_t k = 0; k < std::max(reader.received.size(), reader.expected.size()); ++k) {
          const bool same =
              k < reader.received.size() && k < reader.expected.size() && reader.received[k] == reader.expected[k];
          if (!same) {
            what += "; first difference at item " + std::to_string(k) + ": driver " +
                    (k < reader.received.size() ? reader.received[k].substr(0, 40) : "-") + ", model " +
                    (k < reader.expected.size() ? reader.expected[k].substr(0, 40) : "-");
            break;
          }
        }
        fuzz::invariant_failed(what.c_str());
      }
      // Equal items are not enough: with the driver gone, a channel that is still open would leave
      // its reader waiting for ever.
      FUZZ_CHECK(reader.closed);
    }
    for (auto& waiter : begin_waiters_) {
      // A waiter for which the model has no reply must find its channel closed, not still pending.
      if (!waiter.left && reply_text(waiter.receiver) != waiter.expected.value_or("closed")) {
        fuzz::invariant_failed("a begin waiter's reply differs from the model");
      }
    }
    for (auto& waiter : completion_waiters_) {
      if (!waiter.left && reply_text(waiter.receiver) != waiter.expected.value_or("closed")) {
        fuzz::invariant_failed("a completion waiter's reply differs from the model");
      }
    }
  }

  // Held by reference, so the reader has to outlive the harness; the entry point declares it
  // first.
  fuzz::ByteReader& input_;
  // Declared before the channels, and so destroyed after them, because they are made with its
  // executor.
  asio::io_context io_;
  ChannelSender<ConnectionInput> commands_;
  ChannelSender<ConnectionInput> store_;
  ChannelReceiver<v1::ClientConnectionMessage> written_;
  std::shared_ptr<OpenTransactions> open_;
  std::shared_ptr<grpc::Status> final_status_ = std::make_shared<grpc::Status>();

  // The model refers to readers and waiters by index, not by address, since these vectors may move
  // their elements as they grow.
  std::vector<Reader> readers_;
  std::vector<Waiter<TransactionStartReply>> begin_waiters_;
  std::vector<Waiter<TransactionCompletionReply>> completion_waiters_;
  std::vector<std::string> written_messages_;

  // The model of the driver's state.
  std::map<std::uint64_t, std::size_t> operations_;  // id to reader
  // Indexes into begin_waiters_, with the oldest unanswered begin at the front.
  std::deque<std::size_t> begins_;
  // From transaction id to the waiter's index and the completion it asked for.
  std::map<std::uint64_t, std::pair<std::size_t, Kind>> completions_;
  std::set<std::uint64_t> open_model_;
  std::vector<std::string> expected_written_;
  bool ended_ = false;
  std::string ended_by_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::ByteReader input(fuzz::bytes_of(data, size));
  Harness harness(input);
  harness.run();
  return 0;
}
