// Exchanging credentials and opening the connection stream against the test store.

#include "store_client/connection.hpp"

#include <algorithm>
#include <chrono>
#include <future>
#include <string>

#include <gtest/gtest.h>

#include "client_test_support.hpp"
#include "store_client/wire_decode.hpp"
#include "testing_store/event_script.hpp"

namespace store_client::test {
namespace {

namespace v1 = sorvik::v1;

using ConnectionTest = StoreTest;

// ---- exchange_client_credentials --------------------------------------------------------

TEST_F(ConnectionTest, ExchangeSendsTheSecretAndReturnsTheToken) {
  // The store takes only this secret, so getting a token back already shows the secret arrived
  // unaltered.
  server_->accept_only_secret("s3cret");
  // An unusual token type and lifetime, so the checks below pass only if the client hands back
  // what the store sent and not a fixed "Bearer" or a default.
  server_->queue_exchange_answer(ts::ExchangeAnswer::token("the-token", 1234, "Weird"));
  const auto token = run(executor(), exchange_client_credentials(*client_, "s3cret"));
  ASSERT_TRUE(token) << token.error().error_message();
  EXPECT_EQ(token->access_token(), "the-token");
  EXPECT_EQ(token->token_type(), "Weird");
  EXPECT_EQ(token->expires_in_seconds(), 1234u);
  ASSERT_EQ(server_->exchange_count(), 1u);
  EXPECT_EQ(server_->exchange_secrets().front(), "s3cret");
  // The exchange runs before there is any token, so its call must carry no authorization entry.
  EXPECT_EQ(server_->exchanges().front().metadata.count("authorization"), 0u);
}

TEST_F(ConnectionTest, ExchangeRefusalComesBackUnchanged) {
  // Only the secret "bad" is refused. The checks compare both code and message, so wrapping or
  // rewording the status on the way back would fail them.
  server_->refuse_secret("bad", grpc::Status(grpc::StatusCode::UNAUTHENTICATED, "no such secret"));
  const auto token = run(executor(), exchange_client_credentials(*client_, "bad"));
  ASSERT_FALSE(token);
  EXPECT_EQ(token.error().error_code(), grpc::StatusCode::UNAUTHENTICATED);
  EXPECT_EQ(token.error().error_message(), "no such secret");
}

// The gRPC call itself succeeds here. The failure arises afterwards, when the client decodes the
// reply bytes, and has to come back as a status and not as a half-filled token.
TEST_F(ConnectionTest, ExchangeAnswerThatDoesNotDecodeIsInternal) {
  // access_token (tag 1) holding bytes that are not UTF-8.
  server_->queue_exchange_answer(ts::ExchangeAnswer::raw(std::string("\x0a\x02\xff\xfe", 4)));
  const auto token = run(executor(), exchange_client_credentials(*client_, "s"));
  ASSERT_FALSE(token);
  EXPECT_EQ(token.error().error_code(), grpc::StatusCode::INTERNAL);
}

// UNIMPLEMENTED is the code the gRPC client library itself gives a unary call that ends OK without
// a message. The test expects it to be passed on as it is.
TEST_F(ConnectionTest, ExchangeAnswerWithoutMessageFailsWithTheGrpcClientsStatus) {
  server_->queue_exchange_answer(ts::ExchangeAnswer::no_message());
  const auto token = run(executor(), exchange_client_credentials(*client_, "s"));
  ASSERT_FALSE(token);
  EXPECT_EQ(token.error().error_code(), grpc::StatusCode::UNIMPLEMENTED);
}

// ---- open_connection --------------------------------------------------------------------

TEST_F(ConnectionTest, OpenSendsTheBearerTokenAndWaitsForTheHeaders) {
  // Any other authorization value is refused, so a successful open already depends on the "Bearer
  // " prefix being added to the bare token.
  server_->require_authorization("Bearer tok");
  // The store sends the headers only when the test says so.
  server_->queue_open_answer(ts::OpenAnswer::silence());
  // Started in the background, because the open cannot finish until send_headers() below. Waiting
  // for it here would block the test.
  auto opening = start(executor(), open_connection(*client_, "tok"));
  // Waiting for the stream first means the check below looks at a call the store has already
  // received, not at one that has yet to go out.
  auto stream = server_->wait_for_stream(0, kDeadline);
  ASSERT_TRUE(stream);
  // A zero wait only looks at the present state, so a slow machine cannot make this check fail
  // wrongly.
  EXPECT_FALSE(opening.ready_within(0ms)) << "returned before the response headers";
  stream->send_headers();
  auto opened = opening.get();
  ASSERT_TRUE(opened) << opened.error().error_message();
  EXPECT_FALSE(is_closed(*opened));
  EXPECT_EQ(stream->authorization(), "Bearer tok");
  EXPECT_EQ(stream->message_count(), 0u) << "nothing is sent before an operation";
}

TEST_F(ConnectionTest, TokenThatCannotTravelAsMetadataFailsBeforeAnythingIsSent) {
  // The last token needs its explicit length: built from the literal alone it would stop at the
  // NUL and become the valid token "t".
  for (const std::string& token :
       {std::string("to\nken"), std::string("to\rken"), std::string("tok\x7f"), std::string("t\0k", 3)}) {
    const auto opened = run(executor(), open_connection(*client_, token));
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().error_code(), grpc::StatusCode::INVALID_ARGUMENT);
    EXPECT_EQ(opened.error().error_message(), "failed to parse metadata value");
    EXPECT_TRUE(opened.error().error_details().empty());
  }
  // A good token opens afterwards: it is the store's first call, so none came before it.
  SorvikConnection connection = open();
  auto stream = server_->wait_for_stream(0, kDeadline);
  ASSERT_TRUE(stream);
  EXPECT_EQ(stream->authorization(), "Bearer tok");
}

TEST_F(ConnectionTest, TokenWithATabOrANonAsciiByteIsRefusedRatherThanCrashingGrpc) {
  // gRPC aborts the process when asked to send such a value, so it never gets that far.
  for (const std::string& token : {std::string("to\tken"), std::string("t\xc3\xa9ken")}) {
    const auto opened = run(executor(), open_connection(*client_, token));
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().error_code(), grpc::StatusCode::INVALID_ARGUMENT);
    EXPECT_EQ(opened.error().error_message(), "failed to parse metadata value");
  }
  // The store saw no open at all, so both refusals were made by the client itself.
  EXPECT_EQ(server_->open_count(), 0u);
}

TEST_F(ConnectionTest, TokenOfEveryVisibleAsciiByteIsSent) {
  std::string token;
  // Covers 0x20 to 0x7E, 95 bytes in all. The loop stops when byte reaches 0x7F, which still fits
  // a signed char, so the counter does not overflow. 0x7F itself is among the refused bytes above.
  for (char byte = 0x20; byte < 0x7F; ++byte) token.push_back(byte);
  const auto opened = run(executor(), open_connection(*client_, token));
  ASSERT_TRUE(opened) << opened.error().error_message();
  auto stream = server_->wait_for_stream(0, kDeadline);
  ASSERT_TRUE(stream);
  EXPECT_EQ(stream->authorization(), "Bearer " + token);
}

TEST_F(ConnectionTest, RefusedOpenReturnsTheStoresStatus) {
  // The second argument is the status given to a call with any other token, and it is what the
  // client must return.
  server_->require_authorization("Bearer right",
                                 grpc::Status(grpc::StatusCode::UNAUTHENTICATED, "invalid access token"));
  const auto opened = run(executor(), open_connection(*client_, "wrong"));
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().error_code(), grpc::StatusCode::UNAUTHENTICATED);
  EXPECT_EQ(opened.error().error_message(), "invalid access token");
  // A refused open still reaches the store as a stream. It has to finish, and without a message
  // having been sent on it.
  auto stream = server_->wait_for_stream(0, kDeadline);
  ASSERT_TRUE(stream);
  EXPECT_TRUE(stream->wait_until_done(kDeadline));
  EXPECT_EQ(stream->message_count(), 0u);
}

TEST_F(ConnectionTest, DroppingEveryCopyEndsTheTasksAndTheStreamWithoutSendingAnything) {
  {
    // The short period makes keep-alive ticks likely while the connection exists. No transaction
    // is open, so none of them may write a message.
    SorvikConnection connection = open(ConnectionTimings{std::chrono::milliseconds(20), {}});
    // A copy shares the same connection. Both are destroyed at the end of this block, and only
    // when the last one goes may the tasks end.
    SorvikConnection copy = connection;
    EXPECT_FALSE(is_closed(copy));
  }
  auto stream = server_->wait_for_stream(0, kDeadline);
  ASSERT_TRUE(stream);
  // Two separate steps: first the client finishes its sending side, then the whole call ends at
  // the store.
  EXPECT_TRUE(stream->wait_for_client_done(kDeadline));
  EXPECT_TRUE(stream->wait_until_done(kDeadline));
  EXPECT_EQ(stream->message_count(), 0u);
  // Both tasks have ended: with every worker released, the pool runs out of work.
  drain(pool_);
}

TEST_F(ConnectionTest, StoreEndingTheStreamClosesTheConnection) {
  // Declared before the connection, so it is destroyed after it and the observer's target is still
  // there while the connection shuts down.
  ConnectionEnd end;
  SorvikConnection connection = open(ConnectionTimings{.end_observer = end.observer()});
  auto stream = server_->wait_for_stream(0, kDeadline);
  ASSERT_TRUE(stream);
  EXPECT_FALSE(is_closed(connection));
  stream->close();
  // The store's close reaches the driver some time later. Checking is_closed() without this wait
  // would race with it.
  ASSERT_TRUE(end.wait()) << "the driver did not end";
  EXPECT_TRUE(is_closed(connection));
  v1::OperationRequest request;
  request.mutable_query_records();
  // An operation on a closed connection must fail promptly with a status and not wait for an
  // answer that cannot come.
  const auto late = run(executor(), execute_operation(connection, request));
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().error_code(), grpc::StatusCode::UNAVAILABLE);
  EXPECT_EQ(late.error().error_message(), "Sorvik connection closed");
}

TEST_F(ConnectionTest, KeepAliveListsOpenTransactionsInAscendingOrder) {
  // Each BeginTransaction is answered with the next id of 12, 3.
  std::atomic<int> begins{0};
  server_->on_message([&begins](ts::ConnectionStream, const v1::ClientConnectionMessage& message) {
    ts::EventScript script;
    if (message.has_begin_transaction()) {
      // The first begin finds begins at 0 and gets 12, the second finds 1 and gets 3. Opening the
      // larger id first makes the order of opening (12, 3) differ from the ascending order (3, 12)
      // under test.
      script.send(ts::transaction_started_event(begins++ == 0 ? 12 : 3));
    }
    return script;
  });
  KeepAliveTicks ticks;
  SorvikConnection connection = open(ConnectionTimings{std::chrono::milliseconds(5), ticks.observer()});
  // Each round waits for its reply before the next begin is sent, so the first reply is surely 12
  // and the second 3.
  for (std::uint64_t expected : {12u, 3u}) {
    auto [reply, answer] = platform::runtime::make_one_shot<TransactionStartReply>(executor());
    // send() gives a value that tests true on failure, hence ASSERT_FALSE for a command that was
    // queued.
    ASSERT_FALSE(run(executor(), connection.commands.send(
                                     ConnectionCommand{ConnectionCommand::BeginTransaction{std::move(reply)}})));
    auto id = run(executor(), answer.receive());
    // Two levels: id says whether a reply arrived at all, *id whether the begin succeeded. The
    // number itself is **id.
    ASSERT_TRUE(id && *id);
    EXPECT_EQ(**id, expected);
  }
  auto stream = server_->wait_for_stream(0, kDeadline);
  ASSERT_TRUE(stream);
  // Ticks before the first begin list nothing, one between the begins lists 12 alone;
  // wait for the tick that lists both.
  std::vector<std::size_t> listed;
  // Each entry is the number of ids one tick listed. Asking for one more tick each round goes on
  // until the latest entry is 2, for instance 0, 0, 1, 2.
  for (std::size_t count = 1; listed.empty() || listed.back() != 2; ++count) listed = ticks.wait_for(count);
  // Ticks with no ids write nothing, so only the others have a message at the store. For 0, 0, 1,
  // 2 that makes 2.
  const auto written_ticks =
      static_cast<std::size_t>(std::count_if(listed.begin(), listed.end(), [](std::size_t ids) { return ids > 0; }));
  // The observer reports on the client's side, so the messages may still be on their way. Two
  // begins and two written ticks, as in the example, make 4 messages to wait for.
  ASSERT_TRUE(stream->wait_for_messages(2 + written_ticks, kDeadline));
  const auto messages = stream->messages();
  EXPECT_TRUE(messages[0].has_begin_transaction());
  EXPECT_EQ(std::count_if(messages.begin(), messages.end(),
                          [](const auto& message) { return message.has_begin_transaction(); }),
            2);
  std::vector<std::vector<std::uint64_t>> alive;
  for (const auto& message : messages) {
    if (!message.has_keep_transactions_alive()) continue;
    const auto& ids = message.keep_transactions_alive().transaction_ids();
    alive.emplace_back(ids.begin(), ids.end());
  }
  // More may have arrived than were counted, because the task keeps ticking while the test reads
  // the messages.
  ASSERT_GE(alive.size(), written_ticks);
  // A tick between the begins is possible but not certain, so either list is accepted at any
  // place. {12, 3} or {3} alone would fail.
  for (const auto& ids : alive) {
    EXPECT_TRUE(ids == std::vector<std::uint64_t>{12} || ids == (std::vector<std::uint64_t>{3, 12}))
        << "12 alone before the second begin, then 3 and 12 in ascending order";
  }
  // The last counted tick listed two ids, so the message at that index must be the one with both.
  // In the example it is index 1.
  EXPECT_EQ(alive[written_ticks - 1], (std::vector<std::uint64_t>{3, 12}));
}

TEST_F(ConnectionTest, KeepAliveWritesNothingWhileNoTransactionIsOpen) {
  server_->on_message([](ts::ConnectionStream, const v1::ClientConnectionMessage& message) {
    ts::EventScript script;
    if (message.has_begin_transaction()) script.send(ts::transaction_started_event(1));
    return script;
  });
  KeepAliveTicks ticks;
  SorvikConnection connection = open(ConnectionTimings{std::chrono::milliseconds(1), ticks.observer()});
  auto stream = server_->wait_for_stream(0, kDeadline);
  ASSERT_TRUE(stream);
  const auto listed = ticks.wait_for(20);
  // Every entry must be 0. The cast gives size() a signed type to match what std::count returns.
  EXPECT_EQ(std::count(listed.begin(), listed.end(), 0u), static_cast<long>(listed.size())) << "no tick wrote anything";
  // The begin goes out behind those ticks: it is the first message the store sees.
  auto [reply, answer] = platform::runtime::make_one_shot<TransactionStartReply>(executor());
  ASSERT_FALSE(run(executor(),
                   connection.commands.send(ConnectionCommand{ConnectionCommand::BeginTransaction{std::move(reply)}})));
  ASSERT_TRUE(run(executor(), answer.receive()));
  // No wait is needed here: the store answers a begin only after receiving it, so once the reply
  // is in, the begin is among the messages.
  const auto messages = stream->messages();
  ASSERT_FALSE(messages.empty());
  EXPECT_TRUE(messages[0].has_begin_transaction()) << "nothing came before the begin";
}

// ---- the connection's tasks and the opening caller's strand ---------------------------------

// The opening call of the tests below: opens the connection on the strand it runs on (as a
// host call does on its own), runs one operation of its own, tells the test the connection,
// then keeps its strand busy after its answer (as building a large frame would) until the
// test releases it. Completes with false when the release did not come within the deadline.
class BusyOpener {
 public:
  explicit BusyOpener(std::shared_future<void> release) : release_(std::move(release)) {}

  // A coroutine that uses this object's members throughout, so the BusyOpener must outlive it. The
  // tests declare the opener first and fetch the result before leaving.
  asio::awaitable<bool> run(SorvikClient client, ConnectionTimings timings) {
    auto connection = co_await open_connection(std::move(client), "tok", std::move(timings));
    if (!connection) co_return false;
    v1::OperationRequest request;
    request.mutable_query_records();
    // The connection is handed over only after an operation on it was answered, so the test starts
    // from a connection known to work.
    if (!co_await execute_operation(*connection, std::move(request))) co_return false;
    opened_.set_value(*connection);
    // Blocks this strand's thread on purpose: nothing posted to the strand runs meanwhile.
    co_return release_.wait_for(kDeadline) == std::future_status::ready;
  }

  // Gives nothing if the opener did not get that far within the deadline, including when it gave
  // up early without setting the promise. It can succeed once only, since get() uses up the
  // future.
  std::optional<SorvikConnection> busy_with_connection() {
    if (opened_future_.wait_for(kDeadline) != std::future_status::ready) return std::nullopt;
    return opened_future_.get();
  }

 private:
  std::shared_future<void> release_;
  std::promise<SorvikConnection> opened_;
  // Must stay below opened_: members are initialised in the order they are declared, and this one
  // takes its future from that promise.
  std::future<SorvikConnection> opened_future_ = opened_.get_future();
};

TEST_F(ConnectionTest, AnotherCallersAnswerDoesNotWaitForTheOpeningCallsBusyStrand) {
  server_->on_query_records(
      [](std::uint64_t, const v1::QueryRecordsRequest&) { return ts::QueryRecordsAnswer(v1::QueryRecordsResponse{}); });
  std::promise<void> release;
  BusyOpener opener(release.get_future().share());
  auto opening = start(executor(), opener.run(*client_, {}));
  auto connection = opener.busy_with_connection();
  ASSERT_TRUE(connection) << "the opening call did not get its answer";

  v1::OperationRequest request;
  request.mutable_query_records();
  auto other = start(executor(), execute_operation(*connection, std::move(request)));
  // Kept in a variable and judged after the release, so a failure does not leave the opener
  // blocking its thread while the test unwinds.
  const bool answered_while_busy = other.ready_within(kDeadline);
  release.set_value();
  EXPECT_TRUE(answered_while_busy) << "the other caller's answer waited for the opening call's strand";
  const auto answer = other.get();
  EXPECT_TRUE(answer) << answer.error().error_message();
  // True means the release came while the opener was still waiting, so its strand was indeed held
  // when the other caller was answered.
  EXPECT_TRUE(opening.get());
}

TEST_F(ConnectionTest, KeepAliveTicksWhileTheOpeningCallsStrandIsBusy) {
  server_->on_query_records(
      [](std::uint64_t, const v1::QueryRecordsRequest&) { return ts::QueryRecordsAnswer(v1::QueryRecordsResponse{}); });
  KeepAliveTicks ticks;
  std::promise<void> release;
  BusyOpener opener(release.get_future().share());
  auto opening =
      start(executor(), opener.run(*client_, ConnectionTimings{std::chrono::milliseconds(1), ticks.observer()}));
  ASSERT_TRUE(opener.busy_with_connection()) << "the opening call did not get its answer";

  // Ticks that come after the opening call went busy.
  const std::size_t before = ticks.wait_for(0).size();
  bool ticked_while_busy = false;
  // wait_for throws when the ticks do not come. Catching it lets the test still release the opener
  // below, and the failure is then reported by the EXPECT.
  try {
    ticks.wait_for(before + 2);
    ticked_while_busy = true;
  } catch (const std::runtime_error&) {
  }
  release.set_value();
  EXPECT_TRUE(ticked_while_busy) << "the keep-alive task waited for the opening call's strand";
  EXPECT_TRUE(opening.get());
}

}  // namespace
}  // namespace store_client::test
