/*
 * Drives a scripted store server through real gRPC calls and checks both what the client receives
 * and what the server records. Tests first set up answers, by queue, handler or default, then make
 * calls through exchange_secret or PlainConnection, and finally compare the recorded secrets,
 * opens, messages and counts. Calls and server work run on different threads, so tests wait for a
 * recorded count before they cancel, release or shut down. Streams are looked up by the zero-based
 * order in which they were opened, refused ones included. The last test owns its server directly
 * because it measures the destruction itself.
 */
#include "testing_store/store_server.hpp"

#include <array>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <grpcpp/generic/generic_stub.h>
#include <gtest/gtest.h>

#include "plain_store_client.hpp"

namespace testing::store {
namespace {

using namespace std::chrono_literals;
using test::exchange_secret;
using test::PlainConnection;

// Upper limit for waiting on something that should happen promptly. It is shorter than the
// client's default call deadline of 10 seconds, so a missing event fails at the wait first.
constexpr auto kWait = 5s;

// Gives each test its own plaintext server and channel, so queued answers, handlers and counts
// start fresh and stream indexes begin at 0.
class StoreServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = StoreServer::start(StoreServerOptions::plaintext());
    // A fatal failure here makes GoogleTest skip the test body, so no test dereferences a null
    // server_.
    ASSERT_TRUE(started.has_value()) << started.error();
    server_ = std::move(*started);
    channel_ = test::channel_to(server_->endpoint());
  }

  // Members are destroyed in reverse order, so the channel reference is dropped before the server
  // goes away.
  std::unique_ptr<StoreServer> server_;
  std::shared_ptr<grpc::Channel> channel_;
};

TEST_F(StoreServerTest, EndpointIsPlainLoopbackWithThePort) {
  EXPECT_GT(server_->port(), 0);
  // The endpoint holds the numeric address, so channel_to uses it as it is, without its special
  // case for localhost.
  EXPECT_EQ(server_->endpoint(), "http://127.0.0.1:" + std::to_string(server_->port()));
}

// Nothing is configured here, which pins the defaults that other tests rely on when their queue is
// empty.
TEST_F(StoreServerTest, DefaultExchangeAnswersTheDefaultTokenAndRecordsTheSecret) {
  auto outcome = exchange_secret(channel_, "any-secret");
  ASSERT_TRUE(outcome.status.ok()) << outcome.status.error_message();
  EXPECT_EQ(outcome.token.access_token(), "test-access-token");
  EXPECT_EQ(outcome.token.token_type(), "Bearer");
  EXPECT_EQ(outcome.token.expires_in_seconds(), 3600u);
  EXPECT_EQ(server_->exchange_secrets(), std::vector<std::string>{"any-secret"});
  EXPECT_EQ(server_->exchange_count(), 1u);
}

// A secret with its own refusal gets that status, while other secrets that are not the accepted
// one, the empty one included, get UNAUTHENTICATED.
TEST_F(StoreServerTest, OnlyTheAcceptedSecretGetsATokenAndRefusedSecretsGetTheirStatus) {
  server_->accept_only_secret("good");
  server_->refuse_secret("revoked", grpc::Status(grpc::StatusCode::PERMISSION_DENIED, "revoked"));
  server_->set_default_token("tok-1", 31);

  struct Case {
    std::string secret;
    grpc::StatusCode code;
  };
  for (const Case& c :
       {Case{"good", grpc::StatusCode::OK}, Case{"bad", grpc::StatusCode::UNAUTHENTICATED},
        Case{"revoked", grpc::StatusCode::PERMISSION_DENIED}, Case{"", grpc::StatusCode::UNAUTHENTICATED}}) {
    auto outcome = exchange_secret(channel_, c.secret);
    EXPECT_EQ(outcome.status.error_code(), c.code) << c.secret;
    if (c.code == grpc::StatusCode::OK) {
      EXPECT_EQ(outcome.token.access_token(), "tok-1");
      EXPECT_EQ(outcome.token.expires_in_seconds(), 31u);
    }
  }
  // Refused secrets are recorded too, in call order, and the empty secret keeps its place as an
  // empty entry.
  EXPECT_EQ(server_->exchange_secrets(), (std::vector<std::string>{"good", "bad", "revoked", ""}));
}

// Three queued answers meet four calls: a refusal uses up one place in the queue like a token
// does, and the fourth call falls back to the default.
TEST_F(StoreServerTest, QueuedExchangeAnswersAreUsedInOrderThenTheDefault) {
  server_->queue_exchange_answer(ExchangeAnswer::token("first", 0));
  server_->queue_exchange_answer(ExchangeAnswer::refuse(grpc::Status(grpc::StatusCode::UNAVAILABLE, "busy")));
  // 4,000,000,000 is above the signed 32-bit maximum of 2,147,483,647 but fits an unsigned field,
  // so a signed conversion on the way would be noticed.
  server_->queue_exchange_answer(ExchangeAnswer::token("third", 4'000'000'000u, "other"));

  auto first = exchange_secret(channel_, "s");
  auto second = exchange_secret(channel_, "s");
  auto third = exchange_secret(channel_, "s");
  auto fourth = exchange_secret(channel_, "s");
  ASSERT_TRUE(first.status.ok());
  EXPECT_EQ(first.token.access_token(), "first");
  EXPECT_EQ(first.token.expires_in_seconds(), 0u);
  EXPECT_EQ(second.status.error_code(), grpc::StatusCode::UNAVAILABLE);
  EXPECT_EQ(second.status.error_message(), "busy");
  ASSERT_TRUE(third.status.ok());
  EXPECT_EQ(third.token.expires_in_seconds(), 4'000'000'000u);
  EXPECT_EQ(third.token.token_type(), "other");
  EXPECT_EQ(fourth.token.access_token(), "test-access-token");
}

// The index counts exchanges from zero, so secret "a" on the first call gives "a#0" and "b" on the
// second gives "b#1".
TEST_F(StoreServerTest, ExchangeHandlerSeesSecretAndIndex) {
  server_->set_exchange_handler([](const std::string& secret, std::size_t index) {
    return ExchangeAnswer::token(secret + "#" + std::to_string(index), 60);
  });
  EXPECT_EQ(exchange_secret(channel_, "a").token.access_token(), "a#0");
  EXPECT_EQ(exchange_secret(channel_, "b").token.access_token(), "b#1");
}

TEST_F(StoreServerTest, ThrowingExchangeHandlerFailsTheCallNotTheProcess) {
  // The lambda needs its explicit return type: a body that only throws would otherwise be deduced
  // as returning void.
  server_->set_exchange_handler(
      [](const std::string&, std::size_t) -> ExchangeAnswer { throw std::runtime_error("boom"); });
  auto outcome = exchange_secret(channel_, "a");
  EXPECT_EQ(outcome.status.error_code(), grpc::StatusCode::INTERNAL);
  // The exception text has to reach the client inside the status message, so that a broken handler
  // can be diagnosed from the failing call.
  EXPECT_NE(outcome.status.error_message().find("boom"), std::string::npos);
}

TEST_F(StoreServerTest, ExchangeWithoutMessageAndWithRawBytes) {
  server_->queue_exchange_answer(ExchangeAnswer::no_message());
  // access_token "x" then an unknown field 9 (varint 1): the generated parser keeps it.
  server_->queue_exchange_answer(ExchangeAnswer::raw(std::string("\x0a\x01x\x48\x01", 5)));

  auto empty = exchange_secret(channel_, "s");
  EXPECT_FALSE(empty.status.ok());  // gRPC's own failure for a unary answer without a message
  auto raw = exchange_secret(channel_, "s");
  ASSERT_TRUE(raw.status.ok()) << raw.status.error_message();
  EXPECT_EQ(raw.token.access_token(), "x");
  // Serializing the parsed token again must give the same five bytes, which shows that the unknown
  // field travelled through the server unchanged.
  EXPECT_EQ(raw.token.SerializeAsString(), std::string("\x0a\x01x\x48\x01", 5));
}

TEST_F(StoreServerTest, DelayedExchangeAnswersAfterItsDelay) {
  server_->queue_exchange_answer(ExchangeAnswer::token("late", 5).after(150ms));
  // The clock starts before the call, so the measured time covers the whole delay plus the round
  // trip. Only a lower bound is checked, since a slow machine may add more.
  const auto started = std::chrono::steady_clock::now();
  auto outcome = exchange_secret(channel_, "s");
  EXPECT_TRUE(outcome.status.ok());
  EXPECT_GE(std::chrono::steady_clock::now() - started, 150ms);
  EXPECT_EQ(outcome.token.access_token(), "late");
}

TEST_F(StoreServerTest, HeldExchangeStaysSilentUntilReleased) {
  server_->queue_exchange_answer(ExchangeAnswer::token("held", 5).held_until_released());
  // Silence: the client's own deadline ends the call.
  auto timed_out = exchange_secret(channel_, "s", 200ms);
  EXPECT_EQ(timed_out.status.error_code(), grpc::StatusCode::DEADLINE_EXCEEDED);

  server_->queue_exchange_answer(ExchangeAnswer::token("released", 5).held_until_released());
  // Written by the caller thread and read only after join(), so no lock is needed.
  test::ExchangeOutcome released;
  std::thread caller([&] { released = exchange_secret(channel_, "s"); });
  // The count is 2 because the exchange that timed out was recorded as well. Waiting for it makes
  // sure the second call has reached the server before the release is issued.
  ASSERT_TRUE(server_->wait_for_exchanges(2, kWait));
  server_->release_held_exchanges();
  caller.join();
  EXPECT_TRUE(released.status.ok());
  EXPECT_EQ(released.token.access_token(), "released");
}

TEST_F(StoreServerTest, ExchangeTheClientGivesUpOnIsCountedAsCancelled) {
  server_->queue_exchange_answer(ExchangeAnswer::hold());
  auto stub = sorvik::v1::CredentialService::NewStub(channel_);
  // This context has no deadline, so the held call can end only by the cancellation below, not by
  // a timeout that would give another status.
  grpc::ClientContext context;
  grpc::Status given_up;
  std::thread caller([&] {
    sorvik::v1::ExchangeClientCredentialsRequest request;
    sorvik::v1::AccessToken token;
    given_up = stub->ExchangeClientCredentials(&context, request, &token);
  });
  // Cancelling earlier could end the call before the server ever saw it, and then there would be
  // no cancelled exchange to count.
  ASSERT_TRUE(server_->wait_for_exchanges(1, kWait));
  EXPECT_EQ(server_->cancelled_exchange_count(), 0u);
  context.TryCancel();
  caller.join();
  EXPECT_EQ(given_up.error_code(), grpc::StatusCode::CANCELLED);
  // The client returns from its cancelled call without waiting for the server to notice, so the
  // server's count needs a wait of its own.
  EXPECT_TRUE(server_->wait_for_cancelled_exchanges(1, kWait));

  // An answered exchange is not counted.
  EXPECT_TRUE(exchange_secret(channel_, "s").status.ok());
  EXPECT_EQ(server_->cancelled_exchange_count(), 1u);
}

// The counts (exchanges, cancelled exchanges, opens, operations) an observer saw each time
// it was told of a change.
class RecordChanges {
 public:
  using Counts = std::array<std::size_t, 4>;
  // Reads the four counts and stores them as one row under the lock, so rows from different server
  // threads cannot interleave. The waiter is woken after each row.
  void observe(const StoreServer& server) {
    std::lock_guard lock(mutex_);
    seen_.push_back(
        {server.exchange_count(), server.cancelled_exchange_count(), server.open_count(), server.operation_count()});
    changed_.notify_all();
  }
  // Everything seen, once there are `count` changes.
  std::vector<Counts> wait_for(std::size_t count) {
    // The predicate is tested before sleeping, so changes that came earlier are not missed. On
    // timeout the rows seen so far are returned, so callers must check the size or compare the
    // contents.
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, kWait, [&] { return seen_.size() >= count; });
    return seen_;
  }
  // Does not wait, so it suits checking that nothing more has arrived.
  std::size_t count() {
    std::lock_guard lock(mutex_);
    return seen_.size();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Counts> seen_;
};

TEST_F(StoreServerTest, RecordObserverIsToldOfEveryChangeOnceTheCountsShowIt) {
  RecordChanges changes;
  // The observer keeps a reference to the local recorder, which therefore has to outlive its
  // registration. It is removed further down, before the recorder goes out of scope.
  server_->on_record_change([&] { changes.observe(*server_); });
  server_->queue_exchange_answer(ExchangeAnswer::hold());
  auto stub = sorvik::v1::CredentialService::NewStub(channel_);
  grpc::ClientContext context;
  std::thread caller([&] {
    sorvik::v1::ExchangeClientCredentialsRequest request;
    sorvik::v1::AccessToken token;
    stub->ExchangeClientCredentials(&context, request, &token).IgnoreError();
  });
  // The first row shows that the held exchange has been recorded. Only then is the call cancelled,
  // so that the exchange and its cancellation arrive as two separate changes.
  ASSERT_EQ(changes.wait_for(1).size(), 1u);
  context.TryCancel();
  caller.join();
  ASSERT_EQ(changes.wait_for(2).size(), 2u);
  {
    // The inner scope ends the connection before the observer is removed; the destructor of
    // PlainConnection cancels the call because finish() was not called.
    PlainConnection connection(channel_, "Bearer t");
    ASSERT_TRUE(connection.write_operation(1, sorvik::v1::QueryRecordsRequest{}));
    // One count grows per row: the exchange, its cancellation, the opened stream, then the
    // operation. A notification sent before its count was updated would repeat the previous row.
    const std::vector<RecordChanges::Counts> expected{{1, 0, 0, 0}, {1, 1, 0, 0}, {1, 1, 1, 0}, {1, 1, 1, 1}};
    EXPECT_EQ(changes.wait_for(4), expected);
  }

  // Removed, it is told nothing more (an exchange is recorded before it is answered).
  server_->on_record_change(nullptr);
  EXPECT_TRUE(exchange_secret(channel_, "s").status.ok());
  EXPECT_EQ(server_->exchange_count(), 2u);
  EXPECT_EQ(changes.count(), 4u);
}

// The client sends no message and the server has no script, so the headers must arrive on their
// own for wait_for_headers() to return.
TEST_F(StoreServerTest, OpenRecordsAuthorizationAndSendsHeadersAtOnce) {
  PlainConnection connection(channel_, "Bearer tok-1");
  connection.wait_for_headers();
  ASSERT_TRUE(server_->wait_for_opens(1, kWait));
  auto stream = server_->wait_for_stream(0, kWait);
  ASSERT_TRUE(stream.has_value());
  EXPECT_EQ(stream->authorization(), "Bearer tok-1");
  EXPECT_EQ(stream->metadata().count("authorization"), 1u);
  EXPECT_EQ(server_->open_count(), 1u);
}

TEST_F(StoreServerTest, RequiredAuthorizationRefusesOtherTokensBeforeHeaders) {
  server_->require_authorization("Bearer good");
  {
    PlainConnection refused(channel_, "Bearer bad");
    refused.writes_done();
    auto status = refused.finish();
    EXPECT_EQ(status.error_code(), grpc::StatusCode::UNAUTHENTICATED);
    EXPECT_EQ(status.error_message(), "invalid access token");
    // Empty initial metadata shows that the refusal came as the final status alone, without an
    // accepted stream in front of it.
    EXPECT_TRUE(refused.context().GetServerInitialMetadata().empty());
  }
  {
    // An empty string makes PlainConnection leave the authorization header out altogether, which
    // is a different case from a wrong token.
    PlainConnection missing(channel_, "");
    missing.writes_done();
    EXPECT_EQ(missing.finish().error_code(), grpc::StatusCode::UNAUTHENTICATED);
  }
  PlainConnection accepted(channel_, "Bearer good");
  accepted.wait_for_headers();
  accepted.writes_done();
  // Index 2, because the two refused opens took indexes 0 and 1.
  auto stream = server_->wait_for_stream(2, kWait);
  ASSERT_TRUE(stream.has_value());
  EXPECT_TRUE(stream->wait_for_client_done(kWait));
  EXPECT_FALSE(stream->done());  // still open: only the client has half-closed
  EXPECT_EQ(server_->open_count(), 3u);
}

// Covers one refusal followed by one acceptance, with each queued answer used by a single open.
TEST_F(StoreServerTest, QueuedOpenAnswersRefuseThenAccept) {
  server_->queue_open_answer(OpenAnswer::refuse(grpc::Status(grpc::StatusCode::UNAVAILABLE, "not ready")));
  PlainConnection first(channel_, "Bearer t");
  first.writes_done();
  auto status = first.finish();
  EXPECT_EQ(status.error_code(), grpc::StatusCode::UNAVAILABLE);
  EXPECT_EQ(status.error_message(), "not ready");

  OpenAnswer greeting = OpenAnswer::accept();
  // The initial events play without any client message: the client reads the started event, then
  // the end of the stream with an OK status.
  greeting.initial_events.send(transaction_started_event(42)).close();
  server_->queue_open_answer(std::move(greeting));
  PlainConnection second(channel_, "Bearer t");
  sorvik::v1::ServerConnectionEvent event;
  ASSERT_TRUE(second.read(event));
  EXPECT_EQ(event.transaction_started().transaction_id(), 42u);
  EXPECT_FALSE(second.read(event));
  EXPECT_TRUE(second.finish().ok());
}

TEST_F(StoreServerTest, DelayedAndSilentOpens) {
  server_->queue_open_answer(OpenAnswer::silence());
  // With neither headers nor a status from the server, only the client's 300 ms deadline can end
  // this call.
  PlainConnection silent(channel_, "Bearer t", 300ms);
  silent.writes_done();
  EXPECT_EQ(silent.finish().error_code(), grpc::StatusCode::DEADLINE_EXCEEDED);

  // A silent open that the test lets through later: pushed events wait for the headers.
  server_->queue_open_answer(OpenAnswer::silence());
  PlainConnection released(channel_, "Bearer t");
  // The silent open above holds index 0, so this one is index 1.
  auto stream = server_->wait_for_stream(1, kWait);
  ASSERT_TRUE(stream.has_value());
  // Pushed before the headers on purpose: the event has to be kept and delivered after
  // send_headers(), not dropped.
  stream->push(operation_finished_event(5));
  stream->send_headers();
  released.wait_for_headers();
  sorvik::v1::ServerConnectionEvent event;
  ASSERT_TRUE(released.read(event));
  EXPECT_EQ(event.operation_finished().operation_id(), 5u);

  server_->queue_open_answer(OpenAnswer::accept().after(100ms));
  // Taken before the connection is opened, so the 100 ms delay falls entirely inside the measured
  // time.
  const auto started = std::chrono::steady_clock::now();
  PlainConnection delayed(channel_, "Bearer t");
  delayed.wait_for_headers();
  EXPECT_GE(std::chrono::steady_clock::now() - started, 100ms);
}

TEST_F(StoreServerTest, QueryRecordsAndBatchGetHandlersAnswerResultThenFinishedOrError) {
  // The handler returns either a response or an error. A response becomes a result event followed
  // by a finished event, while an error becomes a single operation_error event.
  server_->on_query_records([](std::uint64_t id, const sorvik::v1::QueryRecordsRequest& request) -> QueryRecordsAnswer {
    if (request.bucket() == "missing") return sorvik_error(1005, "NOT_FOUND", "no bucket");
    sorvik::v1::QueryRecordsResponse response;
    response.set_next_page_token("page-" + std::to_string(id));
    return response;
  });
  server_->on_batch_get([](std::uint64_t, const sorvik::v1::BatchGetRequest& request) -> BatchGetAnswer {
    sorvik::v1::BatchGetResponse response;
    // Adds one outcome per requested item, so the two items sent below must come back as two
    // outcomes.
    for (int i = 0; i < request.items_size(); ++i) response.add_outcomes()->set_index(static_cast<std::uint32_t>(i));
    return response;
  });

  PlainConnection connection(channel_, "Bearer t");
  sorvik::v1::QueryRecordsRequest query;
  query.set_bucket("logs");
  ASSERT_TRUE(connection.write_operation(1, query));
  sorvik::v1::ServerConnectionEvent event;
  ASSERT_TRUE(connection.read(event));
  EXPECT_EQ(event.operation_result().operation_id(), 1u);
  EXPECT_EQ(event.operation_result().query_records_response().next_page_token(), "page-1");
  ASSERT_TRUE(connection.read(event));
  EXPECT_EQ(event.operation_finished().operation_id(), 1u);

  query.set_bucket("missing");
  ASSERT_TRUE(connection.write_operation(2, query));
  ASSERT_TRUE(connection.read(event));
  ASSERT_TRUE(event.has_operation_error());
  EXPECT_EQ(event.operation_error().operation_id(), 2u);
  EXPECT_EQ(event.operation_error().error().code(), 1005u);

  sorvik::v1::BatchGetRequest batch;
  batch.add_items();
  batch.add_items();
  ASSERT_TRUE(connection.write_operation(3, batch));
  // This read also proves that nothing followed the error of operation 2: a stray finished event
  // would be read here and would show 0 outcomes instead of 2.
  ASSERT_TRUE(connection.read(event));
  EXPECT_EQ(event.operation_result().batch_get_response().outcomes_size(), 2);
  ASSERT_TRUE(connection.read(event));
  EXPECT_EQ(event.operation_finished().operation_id(), 3u);

  // The failed operation counts as well, since operations are recorded on arrival whatever their
  // answer.
  EXPECT_EQ(server_->operation_count(), 3u);
  auto stream = server_->wait_for_stream(0, kWait);
  ASSERT_TRUE(stream.has_value());
  auto operations = stream->operations();
  ASSERT_EQ(operations.size(), 3u);
  EXPECT_EQ(operations[0].query_records().bucket(), "logs");
  EXPECT_TRUE(operations[2].has_batch_get());
}

TEST_F(StoreServerTest, GeneralHandlerInterleavesDelayedAnswersOfSeveralOperations) {
  // Operation 1 answers late, operation 2 at once: the second's events overtake the first's.
  server_->on_operation([](ConnectionStream, const sorvik::v1::OperationRequest& request) {
    const auto id = request.operation_id();
    EventScript script;
    // Only operation 1 pauses. If scripts ran one after another on a stream, operation 2 would
    // have to wait behind it and the order checked below would change.
    if (id == 1) script.pause(200ms);
    script.result(id, sorvik::v1::QueryRecordsResponse{}).finished(id);
    return script;
  });
  PlainConnection connection(channel_, "Bearer t");
  ASSERT_TRUE(connection.write_operation(1, sorvik::v1::QueryRecordsRequest{}));
  ASSERT_TRUE(server_->wait_for_operations(1, kWait));
  ASSERT_TRUE(connection.write_operation(2, sorvik::v1::QueryRecordsRequest{}));

  std::vector<std::pair<std::uint64_t, bool>> seen;  // (id, finished)
  sorvik::v1::ServerConnectionEvent event;
  // Stops after four events or when the stream ends, so a lost event shows as a short list in the
  // comparison.
  for (int i = 0; i < 4 && connection.read(event); ++i) {
    if (event.has_operation_result()) seen.emplace_back(event.operation_result().operation_id(), false);
    if (event.has_operation_finished()) seen.emplace_back(event.operation_finished().operation_id(), true);
  }
  // Operation 2 comes out completely, result then finished, while operation 1 is still in its 200
  // ms pause. Within each operation the order is kept.
  const std::vector<std::pair<std::uint64_t, bool>> expected{{2, false}, {2, true}, {1, false}, {1, true}};
  EXPECT_EQ(seen, expected);
}

TEST_F(StoreServerTest, MessageHandlerAnswersTransactionsAndRecordsKeepAlive) {
  // Keep-alive messages match neither branch and return an empty script, so they are recorded
  // without an answer.
  server_->on_message([](ConnectionStream, const sorvik::v1::ClientConnectionMessage& message) {
    EventScript script;
    if (message.has_begin_transaction()) script.send(transaction_started_event(7));
    if (message.has_commit_transaction()) {
      script.send(transaction_failure_event(message.commit_transaction().transaction_id(), sorvik_error(5008)));
    }
    return script;
  });
  PlainConnection connection(channel_, "Bearer t");
  sorvik::v1::ClientConnectionMessage begin;
  begin.mutable_begin_transaction();
  ASSERT_TRUE(connection.write(begin));
  sorvik::v1::ServerConnectionEvent event;
  ASSERT_TRUE(connection.read(event));
  EXPECT_EQ(event.transaction_started().transaction_id(), 7u);

  sorvik::v1::ClientConnectionMessage keep_alive;
  keep_alive.mutable_keep_transactions_alive()->add_transaction_ids(3);
  keep_alive.mutable_keep_transactions_alive()->add_transaction_ids(12);
  ASSERT_TRUE(connection.write(keep_alive));
  sorvik::v1::ClientConnectionMessage commit;
  commit.mutable_commit_transaction()->set_transaction_id(7);
  ASSERT_TRUE(connection.write(commit));
  // The commit's failure must be the very next event, which also shows that the keep-alive sent
  // before it produced none.
  ASSERT_TRUE(connection.read(event));
  EXPECT_EQ(event.transaction_failure().transaction_id(), 7u);
  EXPECT_EQ(event.transaction_failure().error().code(), 5008u);

  auto stream = server_->wait_for_stream(0, kWait);
  ASSERT_TRUE(stream.has_value());
  ASSERT_TRUE(stream->wait_for_messages(3, kWait));
  auto messages = stream->messages();
  ASSERT_EQ(messages.size(), 3u);
  EXPECT_TRUE(messages[0].has_begin_transaction());
  ASSERT_TRUE(messages[1].has_keep_transactions_alive());
  // The repeated field is copied into a vector so that both ids and their order are compared in
  // one step.
  EXPECT_EQ(std::vector<std::uint64_t>(messages[1].keep_transactions_alive().transaction_ids().begin(),
                                       messages[1].keep_transactions_alive().transaction_ids().end()),
            (std::vector<std::uint64_t>{3, 12}));
  EXPECT_TRUE(messages[2].has_commit_transaction());
  // Transaction and keep-alive messages are counted as messages only; the operation count stays at
  // zero.
  EXPECT_EQ(server_->operation_count(), 0u);
}

TEST_F(StoreServerTest, ThrowingOperationHandlerFailsTheStream) {
  server_->on_operation([](ConnectionStream, const sorvik::v1::OperationRequest&) -> EventScript {
    throw std::runtime_error("bad script");
  });
  PlainConnection connection(channel_, "Bearer t");
  ASSERT_TRUE(connection.write_operation(1, sorvik::v1::QueryRecordsRequest{}));
  sorvik::v1::ServerConnectionEvent event;
  // The failing read comes first: it reports the end of the stream, and finish() then supplies the
  // status with the reason.
  EXPECT_FALSE(connection.read(event));
  auto status = connection.finish();
  EXPECT_EQ(status.error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_NE(status.error_message().find("bad script"), std::string::npos);
}

TEST_F(StoreServerTest, UnknownMethodIsUnimplemented) {
  // The generic stub takes the method path as text, so it can call a method for which no generated
  // client exists.
  grpc::GenericStub stub(channel_);
  grpc::ClientContext context;
  test::set_deadline(context);
  grpc::Slice empty_body("");
  grpc::ByteBuffer request(&empty_body, 1);
  grpc::ByteBuffer response;
  // Turns the callback into a blocking wait. The callback refers to this local promise, and the
  // get() below keeps the function from returning before the callback has delivered the status.
  std::promise<grpc::Status> done;
  stub.UnaryCall(&context, "/sorvik.v1.Other/Call", {}, &request, &response,
                 [&](grpc::Status status) { done.set_value(std::move(status)); });
  EXPECT_EQ(done.get_future().get().error_code(), grpc::StatusCode::UNIMPLEMENTED);
}

// Uses no fixture, because the server has to be destroyed in the middle of the test while its
// clients are still active.
TEST(StoreServerShutdownTest, DestructorEndsSilentExchangesAndOpenStreamsPromptly) {
  auto server = std::move(StoreServer::start().value());
  server->queue_exchange_answer(ExchangeAnswer::hold());
  server->on_operation([](ConnectionStream, const sorvik::v1::OperationRequest&) {
    // An hour is far beyond any deadline here, so a destructor that waited for scripts to finish
    // would fail the time check.
    return EventScript().pause(std::chrono::hours(1)).finished(1);
  });
  auto channel = test::channel_to(server->endpoint());

  test::ExchangeOutcome held;
  std::thread exchanger([&] { held = exchange_secret(channel, "s"); });
  PlainConnection connection(channel, "Bearer t");
  ASSERT_TRUE(connection.write_operation(1, sorvik::v1::QueryRecordsRequest{}));
  // Both waits must pass before the shutdown; otherwise the server could be gone before the held
  // exchange or the paused operation existed, and nothing would be tested.
  ASSERT_TRUE(server->wait_for_exchanges(1, kWait));
  ASSERT_TRUE(server->wait_for_operations(1, kWait));
  auto stream = server->wait_for_stream(0, kWait);
  ASSERT_TRUE(stream.has_value());

  const auto started = std::chrono::steady_clock::now();
  server.reset();
  // The limit of 3 seconds lies below the clients' 10 second deadlines, so calls that merely time
  // out cannot make the shutdown look prompt.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
  exchanger.join();
  EXPECT_FALSE(held.status.ok());
  sorvik::v1::ServerConnectionEvent event;
  EXPECT_FALSE(connection.read(event));
  EXPECT_FALSE(connection.finish().ok());
  // The handle outlives the server; pushing is then a no-op.
  EXPECT_TRUE(stream->done());
  stream->push(operation_finished_event(1));
  stream->close();
}

}  // namespace
}  // namespace testing::store
