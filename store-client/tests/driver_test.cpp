// The connection driver and the keep-alive task driven directly over in-memory channels,
// for the transaction paths and end conditions the test store cannot easily provoke.

#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "client_test_support.hpp"
#include "store_client/connection.hpp"
#include "store_client/sorvik_error.hpp"
#include "testing_store/event_script.hpp"

namespace store_client::test {
namespace {

namespace v1 = sorvik::v1;
using platform::runtime::ChannelReceiver;
using platform::runtime::ChannelSender;
using platform::runtime::OneShotReceiver;
using platform::runtime::Received;

// Turns a task without a result into one that yields true, so that Started<bool> can hold it and a
// test can wait for its end. If the task throws, the exception passes through and no true is
// returned.
asio::awaitable<bool> completion_of(asio::awaitable<void> task) {
  co_await std::move(task);
  co_return true;
}

// Lets a set be written inside a gtest macro: the parentheses of the call protect the commas,
// which bare braces would not do.
std::set<std::uint64_t> ids(std::initializer_list<std::uint64_t> list) { return std::set<std::uint64_t>(list); }

// A driver whose event stream, outgoing stream and command queue the test holds the
// other ends of.
class DriverTest : public ::testing::Test {
 protected:
  // Builds the channels around the driver but does not start it, so a test can still use or drop
  // the driver's ends itself.
  DriverTest() {
    auto [command_sender, inbox] =
        platform::runtime::make_bounded_channel<ConnectionInput>(executor(), kCommandQueueCapacity);
    auto [stream_sender, stream_receiver] =
        platform::runtime::make_bounded_channel<v1::ClientConnectionMessage>(executor(), kOutgoingStreamCapacity);
    // Operation ids are drawn from this counter, so the first operation of a test gets id 1.
    connection_ = SorvikConnection{std::move(command_sender), std::make_shared<std::atomic<std::uint64_t>>(1)};
    // Store events enter the same inbox as the callers' commands. The driver therefore sees both
    // in the order they were sent, and settle() builds on that.
    server_ = inbox.make_closing_sender_group();
    written_ = std::move(stream_receiver);
    stream_sender_ = std::move(stream_sender);
    open_ = std::make_shared<OpenTransactions>(executor(), std::set<std::uint64_t>{});
    // The status is held through a shared pointer and read only when the driver asks for it, so
    // end_stream() can still set it after the driver has started.
    events_ = ConnectionEventStream([status = final_status_]() -> asio::awaitable<grpc::Status> { co_return *status; });
    // Comes last because the inbox is moved away here, and server_ above had to be made from it
    // first.
    commands_ = std::move(inbox);
  }

  // Moves the inbox and the event stream into the driver, so it can be called once per test. The
  // driver also receives the writer of the open set, which goes away with it.
  void start_driver() {
    driver_.emplace(start(executor(), completion_of(drive_connection(std::move(commands_), std::move(*events_),
                                                                     stream_sender_, OpenTransactionsWriter(open_)))));
    // Drops the fixture's own sender. While it existed, the outgoing channel would stay open after
    // the driver ended, and next_written() would wait instead of reporting the close.
    stream_sender_ = StreamSender{};
  }

  // Gives up every channel end the test still holds, so the driver finds its inbox or its stream
  // closed and finishes. This must come before drain(), which waits for the pool to run out of
  // work.
  void TearDown() override {
    connection_ = SorvikConnection{};
    server_ = ChannelSender<ConnectionInput>{};
    written_.close();
    if (driver_) {
      EXPECT_TRUE(driver_->ready_within(kDeadline));
    }
    drain(pool_);
  }

  asio::any_io_executor executor() { return pool_.executor(); }

  // The event goes in as serialised bytes, so the driver has to decode it like a received one. A
  // failed ASSERT in this and the other helpers leaves only the helper, and the test itself
  // carries on.
  void push(const v1::ServerConnectionEvent& event) {
    ASSERT_FALSE(run(executor(), server_.send(StoreMessage{RawBytes{event.SerializeAsString(), true}})));
  }
  // Ends the event stream with `status` (OK: a clean end), as the call's reader does.
  void end_stream(grpc::Status status) {
    *final_status_ = std::move(status);
    // The status is stored before this message goes out, since the driver may ask for it as soon
    // as it takes the message.
    ASSERT_FALSE(run(executor(), server_.send(StoreStreamEnded{})));
    // Nothing may follow the end of the stream, so push() can no longer be used after this.
    server_ = ChannelSender<ConnectionInput>{};
  }
  // Takes the oldest message not yet read, waiting for one if needed. The result is empty once the
  // channel has closed and nothing is left in it.
  Received<v1::ClientConnectionMessage> next_written() { return run(executor(), written_.receive()); }

  void command(ConnectionCommand command) {
    ASSERT_FALSE(run(executor(), connection_.commands.send(std::move(command))));
  }

  // Sends a begin and returns the end on which its reply arrives. Dropping that end is how a test
  // plays a beginner that has left.
  OneShotReceiver<TransactionStartReply> begin() {
    auto [reply, answer] = platform::runtime::make_one_shot<TransactionStartReply>(executor());
    command(ConnectionCommand{ConnectionCommand::BeginTransaction{std::move(reply)}});
    return std::move(answer);
  }
  // Only queues the completion. The store's decision is up to the test, which pushes it later or
  // lets the waiter hang until the stream ends.
  OneShotReceiver<TransactionCompletionReply> complete(std::uint64_t id, TransactionKind kind) {
    auto [reply, answer] = platform::runtime::make_one_shot<TransactionCompletionReply>(executor());
    if (kind == TransactionKind::commit) {
      command(ConnectionCommand{ConnectionCommand::CommitTransaction{id, std::move(reply)}});
    } else {
      command(ConnectionCommand{ConnectionCommand::RollbackTransaction{id, std::move(reply)}});
    }
    return std::move(answer);
  }
  template <typename T>
  Received<T> reply_of(OneShotReceiver<T>& answer) {
    // The outer result tells whether a reply came at all, the inner one whether it was a success
    // or a status. Tests check them in that order.
    return run(executor(), answer.receive());
  }
  // Begins a transaction that the store starts with `id`.
  void open_transaction(std::uint64_t id) {
    // Needs an empty outgoing stream and no earlier begin still waiting: next_written() takes the
    // oldest message, and the started event answers the oldest begin.
    auto answer = begin();
    ASSERT_TRUE(next_written()->has_begin_transaction());
    push(ts::transaction_started_event(id));
    auto started = reply_of(answer);
    ASSERT_TRUE(started && *started);
    ASSERT_EQ(**started, id);
    settle();  // the id joins the open set after the reply is delivered, in the same step
  }
  // Lets the driver finish every event pushed so far: the inbox is taken in order, so a
  // pass-through command sent now is written only once the events before it are handled.
  void settle() { sync(); }
  // Lets the driver finish the commands sent so far: a pass-through command is only
  // written once everything taken before it has been handled.
  void sync() {
    v1::StreamSignal signal;
    command(ConnectionCommand{ConnectionCommand::SendStreamSignal{signal}});
    // Fails if an earlier message is still unread, because that one is returned in place of the
    // signal. So sync() also shows that nothing unexpected was written.
    ASSERT_TRUE(next_written()->has_stream_signal());
  }

  // Declared first and so destroyed last, after the channels and tasks that run on its executor.
  platform::runtime::WorkerPool pool_{3};
  SorvikConnection connection_;
  // The driver's inbox. Besides commands it carries the store's messages and the end of the
  // stream.
  CommandReceiver commands_;
  ChannelSender<ConnectionInput> server_;
  ChannelReceiver<v1::ClientConnectionMessage> written_;
  StreamSender stream_sender_;
  // The set of open transaction ids, written by the driver and read by the keep-alive task and the
  // tests.
  std::shared_ptr<OpenTransactions> open_;
  // OK by default. The pointer exists before the constructor's body runs, so the event stream made
  // there can share it.
  std::shared_ptr<grpc::Status> final_status_ = std::make_shared<grpc::Status>();
  std::optional<ConnectionEventStream> events_;
  std::optional<Started<bool>> driver_;
};

TEST_F(DriverTest, BeginsAreAnsweredInTheirOrder) {
  start_driver();
  auto first = begin();
  auto second = begin();
  for (int i = 0; i < 2; ++i) {
    auto message = next_written();
    ASSERT_TRUE(message);
    // 0x0a is field 1 with a length (1 << 3 | 2) and 0x00 an empty body: a begin carries no id, so
    // replies can be matched only by order. The explicit length 2 keeps the trailing NUL in the
    // string.
    EXPECT_EQ(message->SerializeAsString(), std::string("\x0a\x00", 2));
  }
  // Both begins are waiting now, so the first id must go to the first begin, 7 to first and 9 to
  // second.
  push(ts::transaction_started_event(7));
  push(ts::transaction_started_event(9));
  auto first_reply = reply_of(first);
  ASSERT_TRUE(first_reply && *first_reply);
  EXPECT_EQ(**first_reply, 7u);
  auto second_reply = reply_of(second);
  ASSERT_TRUE(second_reply && *second_reply);
  EXPECT_EQ(**second_reply, 9u);
  settle();  // the id joins the open set after the reply is delivered, in the same step
  EXPECT_EQ(open_->get(), ids({7, 9}));
}

TEST_F(DriverTest, TransactionWhoseBeginnerLeftIsNotKeptOpen) {
  start_driver();
  { auto gone = begin(); }
  ASSERT_TRUE(next_written()->has_begin_transaction());
  // The reply for 7 has nobody to receive it. If 7 joined the set all the same, it would be kept
  // alive with no caller left to complete it.
  push(ts::transaction_started_event(7));
  // The event for 7 lies ahead of this begin in the inbox, so it has been handled by the time 8 is
  // open and the set is read.
  open_transaction(8);
  EXPECT_EQ(open_->get(), ids({8}));
}

TEST_F(DriverTest, SecondCompletionIsRefusedAtOnceAndWrittenOnlyOnce) {
  start_driver();
  open_transaction(5);
  // This commit stays undecided until the store's event further down, and that makes the two
  // attempts in between duplicates.
  auto commit = complete(5, TransactionKind::commit);
  auto written = next_written();
  ASSERT_TRUE(written && written->has_commit_transaction());
  EXPECT_EQ(written->commit_transaction().transaction_id(), 5u);
  // A rollback is refused just like a second commit: one pending completion of either kind blocks
  // both.
  for (TransactionKind kind : {TransactionKind::commit, TransactionKind::rollback}) {
    auto again = complete(5, kind);
    // The store has sent nothing about transaction 5 yet, so this answer can come only from the
    // driver.
    auto refused = reply_of(again);
    ASSERT_TRUE(refused);
    ASSERT_FALSE(*refused);
    EXPECT_EQ(refused->error().error_code(), grpc::StatusCode::FAILED_PRECONDITION);
    EXPECT_EQ(refused->error().error_message(), "Sorvik transaction completion is already pending");
  }
  sync();  // the next written message is the signal, not a second completion
  push(ts::transaction_committed_event(5));
  // The first waiter still gets its own result, so the refused attempts neither replaced nor
  // disturbed it.
  auto committed = reply_of(commit);
  ASSERT_TRUE(committed);
  EXPECT_TRUE(*committed);
  // Read without settle(): the test counts on the id having left the set by the time the reply
  // arrives. A begin is the other way round, its id joining after the reply.
  EXPECT_TRUE(open_->get().empty());
}

struct DecisionCase {
  TransactionKind asked;
  bool committed;  // the store's decision
  // True when the decision matches what was asked: commit with committed true, or rollback with
  // committed false.
  bool agrees;
};

// DriverTest is already a gtest fixture, so only the parameter interface is added. TestWithParam
// would bring in a second Test base.
class DecisionTest : public DriverTest, public ::testing::WithParamInterface<DecisionCase> {};

TEST_P(DecisionTest, ADifferentDecisionFailsTheWaiter) {
  start_driver();
  open_transaction(11);
  auto waiter = complete(11, GetParam().asked);
  ASSERT_TRUE(next_written());
  // The event follows the store's decision and not the request. With asked = commit and committed
  // = false, a rolled-back event answers a commit.
  push(GetParam().committed ? ts::transaction_committed_event(11) : ts::transaction_rolled_back_event(11));
  auto reply = reply_of(waiter);
  ASSERT_TRUE(reply);
  // A mismatch must not look like success: a caller that asked to commit would otherwise believe
  // its changes were kept after a rollback.
  if (GetParam().agrees) {
    EXPECT_TRUE(*reply);
  } else {
    ASSERT_FALSE(*reply);
    EXPECT_EQ(reply->error().error_code(), grpc::StatusCode::FAILED_PRECONDITION);
    EXPECT_EQ(reply->error().error_message(), "Sorvik returned a different transaction decision");
  }
  EXPECT_TRUE(open_->get().empty()) << "either decision ends the transaction";
}

INSTANTIATE_TEST_SUITE_P(Decisions, DecisionTest,
                         ::testing::Values(DecisionCase{TransactionKind::commit, true, true},
                                           DecisionCase{TransactionKind::commit, false, false},
                                           DecisionCase{TransactionKind::rollback, false, true},
                                           DecisionCase{TransactionKind::rollback, true, false}));

struct FailureCase {
  // Becomes part of the gtest test name, so it must be unique and made of letters and digits only.
  const char* name;
  // Empty stands for a failure event in which the store gave no error.
  std::optional<v1::SorvikError> error;
  grpc::StatusCode code;
  // Whether the failure also takes the transaction out of the open set. If not, the id stays there
  // and the keep-alive goes on listing it.
  bool forgotten;
};

v1::SorvikError error_with_resource(std::uint32_t code, std::vector<std::string> paths) {
  v1::SorvikError error = ts::sorvik_error(code);
  // Puts a detail of another kind first, so the resource is never the first detail and has to be
  // searched for. The paths {"bucket", "transaction"} give three details, with the deciding one
  // last.
  error.add_details()->mutable_error_field()->set_name("first");
  for (const auto& path : paths) error.add_details()->mutable_error_resource()->set_path(path);
  return error;
}

class TransactionFailureTest : public DriverTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(TransactionFailureTest, CodeFollowsTheStoreError) {
  start_driver();
  open_transaction(21);
  auto waiter = complete(21, TransactionKind::commit);
  ASSERT_TRUE(next_written());
  push(ts::transaction_failure_event(21, GetParam().error));
  auto reply = reply_of(waiter);
  ASSERT_TRUE(reply);
  ASSERT_FALSE(*reply);
  EXPECT_EQ(reply->error().error_code(), GetParam().code);
  EXPECT_EQ(reply->error().error_message(), "transaction operation failed");
  // The status carries the store's error along, and this reads it back out. It must be there
  // exactly when the event had one, and byte for byte the same.
  const auto carried = decode_sorvik_error(reply->error());
  EXPECT_EQ(carried.has_value(), GetParam().error.has_value());
  if (carried) {
    EXPECT_EQ(carried->SerializeAsString(), GetParam().error->SerializeAsString());
  }
  EXPECT_EQ(open_->get().contains(21), !GetParam().forgotten);
}

// Code 1005 appears three times with different results. Only the path "transaction", spelled
// exactly so, gives NOT_FOUND and forgets the id. "bucket" and "Transaction" fall back to
// FAILED_PRECONDITION and keep it, as do a missing error and code 77.
INSTANTIATE_TEST_SUITE_P(
    Codes, TransactionFailureTest,
    ::testing::Values(FailureCase{"NoError", std::nullopt, grpc::StatusCode::FAILED_PRECONDITION, false},
                      FailureCase{"Code5008", ts::sorvik_error(5008), grpc::StatusCode::RESOURCE_EXHAUSTED, false},
                      FailureCase{"Code4000", ts::sorvik_error(4000), grpc::StatusCode::UNAVAILABLE, false},
                      FailureCase{"TransactionResourceAfterOtherDetails",
                                  error_with_resource(1005, {"bucket", "transaction"}), grpc::StatusCode::NOT_FOUND,
                                  true},
                      FailureCase{"BucketResource", error_with_resource(1005, {"bucket"}),
                                  grpc::StatusCode::FAILED_PRECONDITION, false},
                      FailureCase{"CapitalisedPath", error_with_resource(1005, {"Transaction"}),
                                  grpc::StatusCode::FAILED_PRECONDITION, false},
                      FailureCase{"OtherCode", ts::sorvik_error(77), grpc::StatusCode::FAILED_PRECONDITION, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(DriverTest, NotFoundFailureForgetsTheTransactionEvenWithoutWaiter) {
  start_driver();
  open_transaction(30);
  // No completion was asked for, so the event has no waiter to answer, yet it must still update
  // the open set.
  push(ts::transaction_failure_event(30, error_with_resource(1005, {"transaction"})));
  // With no reply to wait for, this is what ensures the event was handled before the set is read.
  settle();
  EXPECT_TRUE(open_->get().empty());
}

TEST_F(DriverTest, ExpiredTransactionFailsItsWaiterAndIsForgotten) {
  start_driver();
  open_transaction(40);
  auto waiter = complete(40, TransactionKind::rollback);
  ASSERT_TRUE(next_written()->has_rollback_transaction());
  push(ts::transaction_expired_event(40));
  auto reply = reply_of(waiter);
  // Both parts matter: a reply did arrive, and it holds an error. A dropped reply channel would
  // fail the first part.
  ASSERT_TRUE(reply && !*reply);
  EXPECT_EQ(reply->error().error_code(), grpc::StatusCode::DEADLINE_EXCEEDED);
  EXPECT_EQ(reply->error().error_message(), "Sorvik transaction expired");
  EXPECT_TRUE(open_->get().empty());
}

TEST_F(DriverTest, StartFailureGoesToTheOldestBegin) {
  start_driver();
  push(ts::transaction_start_failure_event(ts::sorvik_error(1)));  // nobody waits: dropped
  // Passes only if the driver is still serving its inbox, so a start failure without a begin has
  // not ended it.
  settle();
  auto first = begin();
  auto second = begin();
  // The failure uses up the first begin, so the started event after it belongs to the second. If
  // it did not, id 2 would go to the wrong caller.
  push(ts::transaction_start_failure_event(ts::sorvik_error(3001)));
  push(ts::transaction_started_event(2));
  auto failed = reply_of(first);
  ASSERT_TRUE(failed && !*failed);
  EXPECT_EQ(failed->error().error_code(), grpc::StatusCode::FAILED_PRECONDITION);
  EXPECT_EQ(failed->error().error_message(), "transaction start failed");
  ASSERT_TRUE(decode_sorvik_error(failed->error()));
  // 3001 and not 1: the failure sent before any begin was not stored up for a later one.
  EXPECT_EQ(decode_sorvik_error(failed->error())->code(), 3001u);
  auto started = reply_of(second);
  ASSERT_TRUE(started && *started);
  EXPECT_EQ(**started, 2u);
}

TEST_F(DriverTest, StreamEndFailsEveryWaiterWithConnectionClosed) {
  start_driver();
  open_transaction(50);
  auto pending_begin = begin();
  auto pending_commit = complete(50, TransactionKind::commit);
  std::vector<Started<std::expected<ReceivedOperationResult, grpc::Status>>> calls;
  v1::OperationRequest request;
  request.mutable_query_records();
  // These calls draw ids from the connection's counter, starting at 1, so they stay clear of the
  // 100 used by hand below.
  for (int call = 0; call < 3; ++call) calls.push_back(start(executor(), execute_operation(connection_, request)));
  // A fourth operation whose channel is full: it gets no ConnectionFailed, only the close.
  auto [full_sender, full] = platform::runtime::make_bounded_channel<OperationEvent>(executor(), 1);
  // Fills the channel's single place, so the driver cannot deliver any further event to this
  // operation.
  ASSERT_EQ(full_sender.try_send(v1::PutStarted{}), platform::runtime::TrySendResult::sent);
  // Sent as a bare command, because execute_operation would keep the receiving end to itself and
  // the test needs to read it.
  command(ConnectionCommand{ConnectionCommand::Operation{100, request, std::move(full_sender)}});
  // One begin, one commit, three calls and the hand-made operation make 6 messages;
  // open_transaction() has already read its own. Once all are written, the driver knows every
  // waiter, so none can miss the end of the stream.
  for (int message = 0; message < 6; ++message) ASSERT_TRUE(next_written());

  // Even a clean end is a failure for those still waiting, so OK has to turn into UNAVAILABLE for
  // them.
  end_stream(grpc::Status::OK);
  for (auto& call : calls) {
    auto answer = call.get();
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().error_code(), grpc::StatusCode::UNAVAILABLE);
    EXPECT_EQ(answer.error().error_message(), "Sorvik connection closed");
  }
  for (auto* reply : {&pending_commit}) {
    auto failed = reply_of(*reply);
    ASSERT_TRUE(failed && !*failed);
    EXPECT_EQ(failed->error().error_message(), "Sorvik connection closed");
  }
  auto failed_begin = reply_of(pending_begin);
  ASSERT_TRUE(failed_begin && !*failed_begin);
  EXPECT_EQ(failed_begin->error().error_code(), grpc::StatusCode::UNAVAILABLE);
  // What was queued before the close is still delivered. Only the next receive reports that the
  // channel has ended.
  auto queued = run(executor(), full.receive());
  ASSERT_TRUE(queued);
  EXPECT_TRUE(std::holds_alternative<v1::PutStarted>(*queued));
  EXPECT_FALSE(run(executor(), full.receive())) << "closed after what was already queued";
  EXPECT_TRUE(driver_->ready_within(kDeadline));
  EXPECT_TRUE(is_closed(connection_));
}

TEST_F(DriverTest, StreamErrorGoesToEveryWaiter) {
  start_driver();
  auto pending_begin = begin();
  v1::OperationRequest request;
  request.mutable_batch_get();
  auto call = start(executor(), execute_operation(connection_, request));
  // The begin and the operation, in this order. Reading both shows that both are waiting before
  // the stream ends.
  ASSERT_TRUE(next_written());
  ASSERT_TRUE(next_written());
  // Unlike a clean end, an error status is passed on whole. Code, message and details are each
  // checked on the operation's answer.
  end_stream(grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED, "too big", "details"));
  auto answer = call.get();
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);
  EXPECT_EQ(answer.error().error_message(), "too big");
  EXPECT_EQ(answer.error().error_details(), "details");
  auto failed = reply_of(pending_begin);
  ASSERT_TRUE(failed && !*failed);
  EXPECT_EQ(failed->error().error_message(), "too big");
}

TEST_F(DriverTest, WriteFailureEndsTheDriverAndRunningCallsSeeTheirChannelClose) {
  start_driver();
  v1::OperationRequest request;
  request.mutable_query_records();
  auto running = start(executor(), execute_operation(connection_, request));
  // The first operation is now written and running, so it is the write of the second one that
  // fails.
  ASSERT_TRUE(next_written());
  // Closes the reading end, so the driver's next write fails. It notices only when it has
  // something to write, which the second operation supplies.
  written_.close();  // the call has ended
  auto refused = start(executor(), execute_operation(connection_, request));
  // Both calls see their event channel close without a final event, hence the words "during
  // operation". After an ended stream the waiters are told and the message is shorter.
  for (auto* call : {&running, &refused}) {
    auto answer = call->get();
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().error_code(), grpc::StatusCode::UNAVAILABLE);
    EXPECT_EQ(answer.error().error_message(), "Sorvik connection closed during operation");
  }
  EXPECT_TRUE(driver_->ready_within(kDeadline));
  EXPECT_TRUE(is_closed(connection_));
  // By now the command cannot even be queued, so the call is refused at the start and the message
  // lacks "during operation".
  auto late = run(executor(), execute_operation(connection_, request));
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().error_message(), "Sorvik connection closed");
}

TEST_F(DriverTest, FramesAndSignalsPassThroughUnchanged) {
  start_driver();
  v1::StreamFrame frame;
  frame.set_field_6(6);
  frame.set_field_7(-7);
  v1::StreamSignal signal;
  signal.set_field_2(2);
  command(ConnectionCommand{ConnectionCommand::SendStreamFrame{frame}});
  command(ConnectionCommand{ConnectionCommand::SendStreamSignal{signal}});
  auto first = next_written();
  ASSERT_TRUE(first && first->has_stream_frame());
  // Comparing serialised bytes catches any field changed, dropped or added on the way, the
  // negative value included.
  EXPECT_EQ(first->stream_frame().SerializeAsString(), frame.SerializeAsString());
  auto second = next_written();
  ASSERT_TRUE(second && second->has_stream_signal());
  EXPECT_EQ(second->stream_signal().field_2(), 2u);
}

TEST_F(DriverTest, OperationRequestIsWrittenWithItsId) {
  start_driver();
  v1::OperationRequest request;
  request.set_operation_id(999);  // replaced by the drawn id
  request.mutable_batch_get();
  auto call = start(executor(), execute_operation(connection_, request));
  auto written = next_written();
  ASSERT_TRUE(written && written->has_operation());
  // 08 01 is field 1 with the drawn id 1, in place of 999. aa 01 is the two-byte key 170, that is
  // field 21 with a length (21 << 3 | 2), and 00 is the empty batch-get. The explicit length keeps
  // the final NUL.
  EXPECT_EQ(written->operation().SerializeAsString(), std::string("\x08\x01\xaa\x01\x00", 5));
  // The operation finishes without any answer before it, and the call must report that as a
  // failure and not as an empty success.
  push(ts::operation_finished_event(1));
  EXPECT_FALSE(call.get());
}

TEST_F(DriverTest, DroppingTheConnectionEndsBothTasksWithoutWriting) {
  // Has to come before start_driver(), which drops the fixture's sender that is copied here.
  auto keep_alive = start(executor(), completion_of(keep_transactions_alive(stream_sender_, open_, 5ms)));
  start_driver();
  // The last command sender goes while server_ is still held, so the driver ends because no caller
  // is left and not because the store went away.
  connection_ = SorvikConnection{};
  EXPECT_TRUE(driver_->ready_within(kDeadline));
  EXPECT_TRUE(keep_alive.ready_within(kDeadline));
  // Receives an error only once every sender is gone, so it also shows that neither task kept one
  // behind.
  auto written = next_written();
  ASSERT_FALSE(written) << "nothing is written";
  EXPECT_EQ(written.error(), asio::experimental::error::channel_closed) << "every stream sender is gone";
}

TEST_F(DriverTest, CommandQueuedAsTheDriverEndsDoesNotLeaveItsCallerWaiting) {
  // The call's command reaches the inbox, and the driver side goes away with it unserved.
  v1::OperationRequest request;
  request.mutable_query_records();
  // No driver is started in this test. The test itself takes the command from the inbox and drops
  // it.
  auto call = start(executor(), execute_operation(connection_, request));
  {
    // Waits until the command has arrived, so it was surely queued and not refused at sending.
    auto queued = run(executor(), commands_.receive());
    ASSERT_TRUE(queued);
    ASSERT_TRUE(std::holds_alternative<ConnectionCommand>(*queued));
    // Both the inbox and the command just taken are gone at the end of this block. The command
    // holds the sender of the call's event channel, and its destruction is what wakes the caller.
    commands_ = CommandReceiver{};
  }
  auto answer = call.get();
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().error_code(), grpc::StatusCode::UNAVAILABLE);
  EXPECT_EQ(answer.error().error_message(), "Sorvik connection closed during operation");
  EXPECT_TRUE(is_closed(connection_));
}

// ---- keep_transactions_alive ---------------------------------------------------------

class KeepAliveTest : public ::testing::Test {
 protected:
  // Here the fixture plays the driver: it owns the writer of the open set, and the task sees only
  // the set and the outgoing channel.
  KeepAliveTest() {
    auto [sender, receiver] =
        platform::runtime::make_bounded_channel<v1::ClientConnectionMessage>(pool_.executor(), kOutgoingStreamCapacity);
    sender_ = std::move(sender);
    written_ = std::move(receiver);
    writer_.emplace(cell_);
  }
  // Losing the writer or the outgoing channel ends the task. Both go before drain(), which would
  // otherwise wait on a task that is still ticking.
  void TearDown() override {
    writer_.reset();
    sender_ = StreamSender{};
    written_.close();
    drain(pool_);
  }
  // Hands over the fixture's only sender, so it can be called once per test, and the outgoing
  // channel closes when the task ends.
  Started<bool> start_task(std::chrono::milliseconds period) {
    auto sender = std::move(sender_);
    return start(pool_.executor(),
                 completion_of(keep_transactions_alive(std::move(sender), cell_, period, ticks_.observer())));
  }
  // Throws where other helpers use ASSERT, because gtest's fatal assertions work only in functions
  // that return void.
  std::vector<std::uint64_t> next_ids() {
    auto message = run(pool_.executor(), written_.receive());
    if (!message || !message->has_keep_transactions_alive()) throw std::runtime_error("no keep-alive");
    const auto& listed = message->keep_transactions_alive().transaction_ids();
    return std::vector<std::uint64_t>(listed.begin(), listed.end());
  }

  platform::runtime::WorkerPool pool_{2};
  std::shared_ptr<OpenTransactions> cell_ =
      std::make_shared<OpenTransactions>(pool_.executor(), std::set<std::uint64_t>{});
  // Optional so that a test can reset it, which to the task looks like the driver going away.
  std::optional<OpenTransactionsWriter> writer_;
  KeepAliveTicks ticks_;
  StreamSender sender_;
  ChannelReceiver<v1::ClientConnectionMessage> written_;
};

TEST_F(KeepAliveTest, FirstTickIsImmediateAndListsIdsInAscendingOrder) {
  (*writer_)->set(ids({12, 3}));
  // A period far beyond the test: only the immediate first tick can write.
  auto task = start_task(std::chrono::hours(1));
  // The ids were given as 12, 3 and must come out as 3, 12.
  EXPECT_EQ(next_ids(), (std::vector<std::uint64_t>{3, 12}));
  // The next tick is an hour off, so the task can end in time only if the loss of the writer wakes
  // it from its wait.
  writer_.reset();
  EXPECT_TRUE(task.ready_within(kDeadline)) << "ends once the driver is gone";
}

TEST_F(KeepAliveTest, WritesNothingWhileNoTransactionIsOpenThenListsTheNewOne) {
  auto task = start_task(1ms);
  // Ten ticks seen by the observer show that the task is running, so the empty channel below means
  // it chose not to write.
  const auto ticks = ticks_.wait_for(10);
  EXPECT_EQ(std::count(ticks.begin(), ticks.end(), 0u), static_cast<long>(ticks.size()));
  EXPECT_FALSE(written_.try_receive()) << "nothing was written";
  (*writer_)->modify([](auto& open) { open.insert(4); });
  EXPECT_EQ(next_ids(), (std::vector<std::uint64_t>{4}));
  (*writer_)->modify([](auto& open) { open.insert(1); });
  // Ticks keep coming; the next that sees both lists them in order.
  std::vector<std::uint64_t> listed;
  // Several lists holding only 4 may already be queued from earlier ticks, so it reads on until
  // one has two ids, for instance {4}, {4}, {1, 4}. The limit of 100 ends the loop if 1 never
  // shows up.
  for (int tick = 0; tick < 100 && listed.size() < 2; ++tick) listed = next_ids();
  EXPECT_EQ(listed, (std::vector<std::uint64_t>{1, 4}));
}

TEST_F(KeepAliveTest, EndsWhenTheOutgoingStreamIsClosed) {
  (*writer_)->set(ids({1}));
  auto task = start_task(2ms);
  EXPECT_EQ(next_ids(), (std::vector<std::uint64_t>{1}));
  // The writer is still there, so only the failed write of a later tick can end the task.
  written_.close();
  EXPECT_TRUE(task.ready_within(kDeadline));
}

}  // namespace
}  // namespace store_client::test
