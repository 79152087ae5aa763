// Operations on a connection to the test store: ids, result handling, every status the
// calls make, routing of interleaved events, the store ending the stream, a slow reader.

#include "store_client/operations.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "client_test_support.hpp"
#include "store_client/connection.hpp"
#include "store_client/sorvik_error.hpp"
#include "testing_store/event_script.hpp"
#include "wire_test_bytes.hpp"

namespace store_client::test {
namespace {

namespace v1 = sorvik::v1;

// Runs queries and batch reads over a connection to the test store and checks what their callers
// receive. Typically a call is started in the background, the test waits until the store has seen
// its operation, and then the store plays a script of events that ends the call. The wait matters,
// because events for an id the client does not know are dropped. Each test opens its own
// connection, whose ids count from 1, so scripts can name ids outright. The page token serves as a
// marker that tells one response from another.
v1::QueryRecordsResponse marked_response(const std::string& marker) {
  v1::QueryRecordsResponse response;
  response.set_next_page_token(marker);
  return response;
}

v1::QueryRecordsRequest request_for_bucket(const std::string& bucket) {
  v1::QueryRecordsRequest request;
  request.set_bucket(bucket);
  request.set_limit(10);
  return request;
}

// Carries an operation id but no result, so tests can slip it between the events that decide a
// call.
v1::ServerConnectionEvent put_started_event(std::uint64_t operation_id) {
  v1::ServerConnectionEvent event;
  event.mutable_put_started()->set_operation_id(operation_id);
  return event;
}

v1::ServerConnectionEvent watch_started_event(std::uint64_t operation_id) {
  v1::ServerConnectionEvent event;
  event.mutable_watch_started()->set_operation_id(operation_id);
  return event;
}

class OperationsTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    if (HasFatalFailure()) return;
    connection_ = open(ConnectionTimings{.end_observer = connection_end_.observer()});
    stream_ = server_->wait_for_stream(0, kDeadline);
    ASSERT_TRUE(stream_);
  }
  void TearDown() override {
    connection_ = SorvikConnection{};
    StoreTest::TearDown();
  }

  // Runs query_records while the store answers operation `id` with `script`.
  std::expected<OperationResponse<v1::QueryRecordsResponse>, grpc::Status> query_answered_by(std::uint64_t id,
                                                                                             ts::EventScript script) {
    auto call = start(executor(), query_records(connection_, request_for_bucket("b")));
    EXPECT_TRUE(stream_->wait_for_operations(id, kDeadline));
    stream_->play(std::move(script));
    return call.get();
  }

  ConnectionEnd connection_end_;
  SorvikConnection connection_;
  // Empty until SetUp has seen the stream arrive.
  std::optional<ts::ConnectionStream> stream_;
};

TEST_F(OperationsTest, QueryRecordsSendsTheRequestAndReturnsTheResponse) {
  server_->on_query_records([](std::uint64_t, const v1::QueryRecordsRequest& request) {
    return ts::QueryRecordsAnswer(marked_response("answer for " + request.bucket()));
  });
  const auto answer = run(executor(), query_records(connection_, request_for_bucket("logs")));
  ASSERT_TRUE(answer) << answer.error().error_message();
  EXPECT_EQ(answer->message.next_page_token(), "answer for logs");
  const auto operations = stream_->operations();
  ASSERT_EQ(operations.size(), 1u);
  EXPECT_EQ(operations[0].operation_id(), 1u);
  ASSERT_TRUE(operations[0].has_query_records());
  EXPECT_EQ(operations[0].query_records().SerializeAsString(), request_for_bucket("logs").SerializeAsString());
}

TEST_F(OperationsTest, QueryRecordsAnswerArrivesAsTheBytesTheStoreSent) {
  using namespace wire_test;
  // aggregation_results { bucket { entries { document_count: 5 } } } with the count written
  // with a redundant continuation byte: valid, but an answer parsed and serialised again
  // would come out one byte shorter.
  const std::string answer =
      marked_response("raw").SerializeAsString() + lfield(5, lfield(2, lfield(1, key(3, 0) + bytes({0x85, 0x00}))));
  v1::QueryRecordsResponse expected;
  ASSERT_TRUE(expected.ParseFromString(answer));
  ASSERT_NE(expected.SerializeAsString().size(), answer.size());

  auto call = start(executor(), query_records_answer(connection_, request_for_bucket("b")));
  ASSERT_TRUE(stream_->wait_for_operations(1, kDeadline));
  stream_->play(ts::EventScript().send_raw(lfield(5, vfield(1, 1) + lfield(30, answer))).finished(1));
  const auto received = call.get();
  ASSERT_TRUE(received) << received.error().error_message();
  EXPECT_EQ(received->message.bytes(), answer) << "handed on as it arrived, never rebuilt";
  auto parsed = received->message.parse();
  ASSERT_TRUE(parsed) << parsed.error().error_message();
  EXPECT_EQ(parsed->SerializeAsString(), expected.SerializeAsString());
}

TEST_F(OperationsTest, BatchGetSendsTheRequestAndReturnsTheResponse) {
  server_->on_batch_get([](std::uint64_t, const v1::BatchGetRequest&) {
    v1::BatchGetResponse response;
    response.add_outcomes();
    response.add_outcomes();
    return ts::BatchGetAnswer(response);
  });
  v1::BatchGetRequest request;
  // One item goes out and two outcomes come back, so the counts below cannot be mistaken for each
  // other.
  request.add_items();
  const auto answer = run(executor(), batch_get(connection_, request));
  ASSERT_TRUE(answer) << answer.error().error_message();
  EXPECT_EQ(answer->message.outcomes_size(), 2);
  ASSERT_EQ(stream_->operations().size(), 1u);
  EXPECT_EQ(stream_->operations()[0].batch_get().items_size(), 1);
}

TEST_F(OperationsTest, OperationIdsCountFromOne) {
  server_->on_query_records(
      [](std::uint64_t, const v1::QueryRecordsRequest&) { return ts::QueryRecordsAnswer(v1::QueryRecordsResponse{}); });
  for (int call = 0; call < 3; ++call) {
    ASSERT_TRUE(run(executor(), query_records(connection_, request_for_bucket("b"))));
  }
  const auto operations = stream_->operations();
  ASSERT_EQ(operations.size(), 3u);
  EXPECT_EQ(operations[0].operation_id(), 1u);
  EXPECT_EQ(operations[1].operation_id(), 2u);
  EXPECT_EQ(operations[2].operation_id(), 3u);
}

// A result does not complete the call by itself. A later one replaces it, and the finished event
// hands over whichever came last.
TEST_F(OperationsTest, TheLastOfSeveralResultsIsReturned) {
  const auto answer = query_answered_by(
      1, ts::EventScript().result(1, marked_response("first")).result(1, marked_response("second")).finished(1));
  ASSERT_TRUE(answer) << answer.error().error_message();
  EXPECT_EQ(answer->message.next_page_token(), "second");
}

// Started events under the call's own id are skipped both before and after the result. The one
// after it must not wipe out the result already held.
TEST_F(OperationsTest, ProgressEventsDoNotEndTheCall) {
  const auto answer = query_answered_by(1, ts::EventScript()
                                               .send(put_started_event(1))
                                               .send(watch_started_event(1))
                                               .result(1, marked_response("done"))
                                               .send(put_started_event(1))
                                               .finished(1));
  ASSERT_TRUE(answer) << answer.error().error_message();
  EXPECT_EQ(answer->message.next_page_token(), "done");
}

struct StatusCase {
  const char* name;
  // A function instead of a finished script, so that the script is built when its test runs and
  // not while the table is being registered.
  std::function<ts::EventScript()> script;
  grpc::StatusCode code;
  const char* message;
};

// Takes the parameter through WithParamInterface because OperationsTest is already a gtest
// fixture; TestWithParam would bring in a second Test base.
class OperationStatusTest : public OperationsTest, public ::testing::WithParamInterface<StatusCase> {};

TEST_P(OperationStatusTest, GivesItsCodeAndMessage) {
  const auto answer = query_answered_by(1, GetParam().script());
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().error_code(), GetParam().code);
  EXPECT_EQ(answer.error().error_message(), GetParam().message);
  EXPECT_TRUE(answer.error().error_details().empty()) << "none of these carries a store error";
}

// A valid result of the wrong kind for a query, used by the table below.
v1::BatchGetResponse empty_batch() { return v1::BatchGetResponse{}; }

// The first three cases finish the operation without a usable result, which the client reports as
// INTERNAL. An operation error ends the call without any finished event. When the store ends the
// stream in an orderly way the caller gets UNAVAILABLE, whereas a stream that fails passes its own
// code and text through. The last argument names each test after its case.
INSTANTIATE_TEST_SUITE_P(
    Table, OperationStatusTest,
    ::testing::Values(
        StatusCase{"FinishedWithoutResult", [] { return ts::EventScript().finished(1); }, grpc::StatusCode::INTERNAL,
                   "operation finished without an operation result"},
        StatusCase{"ResultOfAnotherKind", [] { return ts::EventScript().result(1, empty_batch()).finished(1); },
                   grpc::StatusCode::INTERNAL, "Sorvik returned an unexpected operation result"},
        StatusCase{"ResultWithoutKind",
                   [] { return ts::EventScript().send(ts::empty_operation_result_event(1)).finished(1); },
                   grpc::StatusCode::INTERNAL, "Sorvik returned an unexpected operation result"},
        StatusCase{"OperationErrorWithoutStoreError", [] { return ts::EventScript().error(1, std::nullopt); },
                   grpc::StatusCode::UNKNOWN, "Sorvik operation failed"},
        StatusCase{"StoreEndsTheStream", [] { return ts::EventScript().close(); }, grpc::StatusCode::UNAVAILABLE,
                   "Sorvik connection closed"},
        StatusCase{"StoreFailsTheStream",
                   [] { return ts::EventScript().fail(grpc::Status(grpc::StatusCode::PERMISSION_DENIED, "go away")); },
                   grpc::StatusCode::PERMISSION_DENIED, "go away"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(OperationsTest, UndecodableMessageFailsWithInternal) {
  // The exact decoder text is the decoder's own; the code is what callers rely on.
  const auto answer = query_answered_by(1, ts::EventScript().send_raw(std::string("\x28\x01", 2)));
  // No finished event follows the bad message, so the message alone must end the call; otherwise
  // the caller would go on waiting.
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().error_code(), grpc::StatusCode::INTERNAL);
}

TEST_F(OperationsTest, OperationErrorCarriesTheStoreErrorInTheDetails) {
  const auto answer = query_answered_by(1, ts::EventScript().error(1, ts::sorvik_error(4000, "UNAVAILABLE", "busy")));
  ASSERT_FALSE(answer);
  // The store's own code and symbol do not shape the gRPC status: even with the symbol
  // "UNAVAILABLE" the status stays UNKNOWN. Callers who need the store's reason have to decode the
  // details.
  EXPECT_EQ(answer.error().error_code(), grpc::StatusCode::UNKNOWN);
  EXPECT_EQ(answer.error().error_message(), "Sorvik operation failed");
  const auto error = decode_sorvik_error(answer.error());
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code(), 4000u);
  EXPECT_EQ(error->symbol(), "UNAVAILABLE");
}

TEST_F(OperationsTest, BatchGetAnsweredWithARecordsResultIsUnexpected) {
  // Written out because query_answered_by can only start a query. This is the reverse of the
  // ResultOfAnotherKind case.
  auto call = start(executor(), batch_get(connection_, v1::BatchGetRequest{}));
  ASSERT_TRUE(stream_->wait_for_operations(1, kDeadline));
  stream_->play(ts::EventScript().result(1, marked_response("x")).finished(1));
  const auto answer = call.get();
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_EQ(answer.error().error_message(), "Sorvik returned an unexpected operation result");
}

TEST_F(OperationsTest, ExhaustedIdSpaceFailsWithoutSending) {
  // Zero in the counter stands for a used-up id space, so it is never handed out as an id. Setting
  // it directly spares the test from running through the whole range.
  connection_.next_operation_id->store(0);
  const auto answer = run(executor(), query_records(connection_, request_for_bucket("b")));
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);
  EXPECT_EQ(answer.error().error_message(), "operation ID space exhausted");
  // The next call goes out as the first message: nothing was sent before it.
  connection_.next_operation_id->store(7);
  // query_answered_by does not fit here: with id 7 it would wait for seven operations, and just
  // one is sent.
  auto next = start(executor(), query_records(connection_, request_for_bucket("b")));
  ASSERT_TRUE(stream_->wait_for_messages(1, kDeadline));
  const auto messages = stream_->messages();
  ASSERT_TRUE(messages[0].has_operation());
  EXPECT_EQ(messages[0].operation().operation_id(), 7u);
  stream_->play(ts::EventScript().result(7, marked_response("x")).finished(7));
  EXPECT_TRUE(next.get());
}

TEST_F(OperationsTest, InterleavedEventsReachTheirOwnCallers) {
  std::vector<Started<std::expected<OperationResponse<v1::QueryRecordsResponse>, grpc::Status>>> calls;
  for (int call = 0; call < 3; ++call) {
    calls.push_back(start(executor(), query_records(connection_, request_for_bucket("b"))));
  }
  ASSERT_TRUE(stream_->wait_for_operations(3, kDeadline));
  // Which caller got which id depends on scheduling; map each id to its bucket's caller.
  for (std::uint64_t id : {3u, 1u, 2u}) stream_->push(ts::operation_result_event(id, marked_response("early")));
  // The second round comes in a different order from the first, and the finished events in yet
  // another sequence of pushes, so routing has to go by id and not by arrival.
  for (std::uint64_t id : {2u, 3u, 1u}) {
    stream_->push(ts::operation_result_event(id, marked_response("op " + std::to_string(id))));
  }
  stream_->push(ts::operation_finished_event(2));
  stream_->push(ts::operation_finished_event(3));
  stream_->push(ts::operation_finished_event(1));
  std::multiset<std::string> answers;
  for (auto& call : calls) {
    const auto answer = call.get();
    ASSERT_TRUE(answer) << answer.error().error_message();
    answers.insert(answer->message.next_page_token());
  }
  // Compared without regard to order, since the position in calls says nothing about the id. An
  // "early" here would mean that a caller kept its first result instead of its last.
  EXPECT_EQ(answers, (std::multiset<std::string>{"op 1", "op 2", "op 3"}));
}

TEST_F(OperationsTest, StoreClosingTheStreamFailsEveryRunningCall) {
  std::vector<Started<std::expected<OperationResponse<v1::QueryRecordsResponse>, grpc::Status>>> calls;
  for (int call = 0; call < 3; ++call) {
    calls.push_back(start(executor(), query_records(connection_, request_for_bucket("b"))));
  }
  ASSERT_TRUE(stream_->wait_for_operations(3, kDeadline));
  stream_->push(ts::operation_result_event(2, marked_response("partial")));
  stream_->close();
  for (auto& call : calls) {
    const auto answer = call.get();
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().error_code(), grpc::StatusCode::UNAVAILABLE);
    EXPECT_EQ(answer.error().error_message(), "Sorvik connection closed");
  }
  // Once the driver has ended, later calls find it gone. (A call queued in the instant
  // between the failures and the driver's end sees its reply channel closed instead.)
  ASSERT_TRUE(connection_end_.wait()) << "the driver did not end";
  ASSERT_TRUE(is_closed(connection_));
  const auto late = run(executor(), query_records(connection_, request_for_bucket("b")));
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().error_message(), "Sorvik connection closed");
}

TEST_F(OperationsTest, EventsForUnknownOperationsAreDroppedAndTheConnectionCarriesOn) {
  // None of these ids belongs to a running operation. They are pushed ahead of the real answer on
  // the same stream, so the client has to get past them before the query can succeed.
  stream_->push(ts::operation_result_event(99, marked_response("stray")));
  stream_->push(ts::operation_finished_event(98));
  stream_->push(ts::transaction_started_event(5));  // no begin is waiting
  const auto answer = query_answered_by(1, ts::EventScript().result(1, marked_response("mine")).finished(1));
  ASSERT_TRUE(answer) << answer.error().error_message();
  EXPECT_EQ(answer->message.next_page_token(), "mine");
}

TEST_F(OperationsTest, AbandonedCallSendsNothingAndItsLateEventsAreDropped) {
  auto abandoned = start(executor(), query_records(connection_, request_for_bucket("b")), 100ms);
  // Makes sure the request went out before the call is given up; otherwise there would be no late
  // events to drop.
  ASSERT_TRUE(stream_->wait_for_operations(1, kDeadline));
  EXPECT_THROW(abandoned.get(), std::runtime_error);  // its time limit passed
  // The store still answers the first operation; the second call is unaffected.
  stream_->play(ts::EventScript().result(1, marked_response("late")).finished(1));
  // The abandoned call used up id 1, so this one is operation 2, and its script names that id.
  const auto answer = query_answered_by(2, ts::EventScript().result(2, marked_response("second")).finished(2));
  ASSERT_TRUE(answer) << answer.error().error_message();
  EXPECT_EQ(answer->message.next_page_token(), "second");
  // The two messages are the two operations themselves.
  EXPECT_EQ(stream_->message_count(), 2u) << "no cancel message exists";
}

TEST_F(OperationsTest, SlowReaderHoldsUpTheConnectionAndLosesNothing) {
  // Operation 1 is registered by hand so the test controls when its events are read.
  auto [events_sender, events] =
      platform::runtime::make_bounded_channel<OperationEvent>(executor(), kOperationChannelCapacity);
  // Id 1 is taken by the hand-made operation below, so the counter has to move on before
  // query_records draws an id from it.
  connection_.next_operation_id->store(2);
  v1::OperationRequest request;
  request.mutable_query_records();
  // The result of send is an error, so false means the command was accepted. The sending end moves
  // into the command, leaving the test with just the receiving end.
  ASSERT_FALSE(run(executor(), connection_.commands.send(ConnectionCommand{
                                   ConnectionCommand::Operation{1, request, std::move(events_sender)}})));
  ASSERT_TRUE(stream_->wait_for_operations(1, kDeadline));
  // The other operation is on the wire before the store answers anything.
  auto other = start(executor(), query_records(connection_, request_for_bucket("b")));
  ASSERT_TRUE(stream_->wait_for_operations(2, kDeadline));

  constexpr int kEvents = 80;  // far more than the operation's channel holds
  for (int event = 0; event < kEvents; ++event) {
    // Each result is numbered, so the reader below can check that none is lost, repeated or out of
    // order.
    stream_->push(ts::operation_result_event(1, marked_response(std::to_string(event))));
  }
  stream_->push(ts::operation_finished_event(1));
  stream_->play(ts::EventScript().result(2, marked_response("other")).finished(2));

  // The other operation's events come after all of operation 1's, which pass through a
  // channel of kOperationChannelCapacity: until the reader has taken the rest, they cannot
  // have been handed on.
  const int held_back = kEvents + 1 - static_cast<int>(kOperationChannelCapacity);
  for (int event = 0; event < kEvents; ++event) {
    // By now held_back - 1 events have been read. Operation 1 has 81 in total, counting its
    // finished event, so one more remains than the channel can hold and the driver cannot have
    // reached operation 2. With a capacity of 16, for example, held_back would be 65: at index 64,
    // 64 events are read and 17 are left.
    if (event == held_back - 1) {
      EXPECT_FALSE(other.ready_within(0ms)) << "the other operation's events must wait behind the slow reader";
    }
    auto item = run(executor(), events.receive());
    ASSERT_TRUE(item);
    auto* result = std::get_if<ReceivedOperationResult>(&*item);
    ASSERT_NE(result, nullptr);
    // The answer reaches the operation's channel unparsed; the test parses it here, as a caller
    // would.
    ASSERT_TRUE(result->records_answer);
    auto answer = result->records_answer->parse();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->next_page_token(), std::to_string(event));
  }
  auto last = run(executor(), events.receive());
  ASSERT_TRUE(last);
  EXPECT_TRUE(std::holds_alternative<v1::OperationFinished>(*last));
  // Once the finished event has been delivered, the connection gives up its sender, so a further
  // receive reports a closed channel instead of waiting.
  auto closed = run(executor(), events.receive());
  EXPECT_FALSE(closed);

  // With operation 1 read to its end, the events held up behind it can flow, and the waiting call
  // completes normally.
  const auto answer = other.get();
  ASSERT_TRUE(answer) << answer.error().error_message();
  EXPECT_EQ(answer->message.next_page_token(), "other");
}

}  // namespace
}  // namespace store_client::test
