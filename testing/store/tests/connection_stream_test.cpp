#include "testing_store/connection_stream.hpp"

#include <chrono>

#include <gtest/gtest.h>

#include "plain_store_client.hpp"
#include "testing_store/store_server.hpp"

namespace testing::store {
namespace {

using namespace std::chrono_literals;
using test::PlainConnection;

// Upper limit for waits that are expected to succeed. Checks that expect nothing to happen pass
// 200ms instead, since they are meant to run out.
constexpr auto kWait = 5s;

class ConnectionStreamTest : public ::testing::Test {
 protected:
  // A failed ASSERT here makes GoogleTest skip the test body, so tests may dereference stream_
  // without checking it. Index 0 is the first connection this fresh server sees.
  void SetUp() override {
    auto started = StoreServer::start();
    ASSERT_TRUE(started.has_value()) << started.error();
    server_ = std::move(*started);
    connection_ = std::make_unique<PlainConnection>(test::channel_to(server_->endpoint()), "Bearer t");
    connection_->wait_for_headers();
    auto stream = server_->wait_for_stream(0, kWait);
    ASSERT_TRUE(stream.has_value());
    stream_.emplace(*stream);
  }

  // Members are destroyed in reverse order: first the stream handle, then the client, whose
  // destructor cancels and finishes an unfinished call, and the server last, while nothing is
  // using it any more.
  std::unique_ptr<StoreServer> server_;
  std::unique_ptr<PlainConnection> connection_;
  std::optional<ConnectionStream> stream_;
};

TEST_F(ConnectionStreamTest, PushedEventsArriveInOrderIncludingUnknownIdsAndTransactions) {
  const std::vector<sorvik::v1::ServerConnectionEvent> events{
      operation_result_event(99, sorvik::v1::BatchGetResponse{}),  // an id nobody asked for
      transaction_committed_event(5),
      transaction_rolled_back_event(6),
      transaction_start_failure_event(sorvik_error(5008)),
      transaction_expired_event(8),
      empty_operation_result_event(1),
      operation_error_event(1, std::nullopt),
  };
  // Everything is pushed before the first read, so order has to survive queueing. Comparing
  // serialized bytes checks the event kind as well as its fields.
  for (const auto& event : events) stream_->push(event);
  for (const auto& expected : events) {
    sorvik::v1::ServerConnectionEvent event;
    ASSERT_TRUE(connection_->read(event));
    EXPECT_EQ(event.SerializeAsString(), expected.SerializeAsString());
  }
}

TEST_F(ConnectionStreamTest, RawBytesGoOutUnchanged) {
  // An OperationFinished for id 3, then an unknown field 100 (varint 1) the generated
  // parser keeps: what arrives re-encodes to exactly these bytes.
  const std::string bytes("\x5a\x02\x08\x03\xa0\x06\x01", 7);
  stream_->push_raw(bytes);
  sorvik::v1::ServerConnectionEvent event;
  ASSERT_TRUE(connection_->read(event));
  EXPECT_EQ(event.operation_finished().operation_id(), 3u);
  EXPECT_EQ(event.SerializeAsString(), bytes);
}

TEST_F(ConnectionStreamTest, UnparsableRawBytesFailTheClientRead) {
  stream_->push_raw(std::string("\xff\xff\xff", 3));
  sorvik::v1::ServerConnectionEvent event;
  EXPECT_FALSE(connection_->read(event));
  // The generated client leaves the call open after a message it cannot parse; end it here.
  connection_->context().TryCancel();
  EXPECT_FALSE(connection_->finish().ok());
}

TEST_F(ConnectionStreamTest, CloseEndsTheStreamOkAfterQueuedEvents) {
  stream_->push(operation_finished_event(1));
  stream_->close();
  stream_->push(operation_finished_event(2));  // after the end: dropped
  sorvik::v1::ServerConnectionEvent event;
  ASSERT_TRUE(connection_->read(event));
  EXPECT_EQ(event.operation_finished().operation_id(), 1u);
  EXPECT_FALSE(connection_->read(event));
  EXPECT_TRUE(connection_->finish().ok());
  // The client may have its status before the server has noted the end of the call, hence a wait
  // instead of an immediate check.
  EXPECT_TRUE(stream_->wait_until_done(kWait));
  EXPECT_FALSE(stream_->cancelled());
}

TEST_F(ConnectionStreamTest, FailEndsTheStreamWithTheStatus) {
  stream_->fail(grpc::Status(grpc::StatusCode::UNAVAILABLE, "store restarting"));
  sorvik::v1::ServerConnectionEvent event;
  EXPECT_FALSE(connection_->read(event));
  auto status = connection_->finish();
  EXPECT_EQ(status.error_code(), grpc::StatusCode::UNAVAILABLE);
  EXPECT_EQ(status.error_message(), "store restarting");
}

TEST_F(ConnectionStreamTest, ScriptPausesAndEndsWhereItSays) {
  // silence() ends this script without ending the stream: finished(3) is never sent, and the
  // stream stays open for the second script to fail it after its own pause.
  stream_->play(EventScript().finished(1).pause(100ms).finished(2).silence().finished(3));
  stream_->play(EventScript().pause(300ms).fail(grpc::Status(grpc::StatusCode::ABORTED, "end")));
  const auto started = std::chrono::steady_clock::now();
  std::vector<std::uint64_t> ids;
  sorvik::v1::ServerConnectionEvent event;
  while (connection_->read(event)) ids.push_back(event.operation_finished().operation_id());
  // The clock starts after play(), when part of the 300ms pause may already be over, so the bound
  // is the looser 250ms.
  EXPECT_GE(std::chrono::steady_clock::now() - started, 250ms);
  EXPECT_EQ(ids, (std::vector<std::uint64_t>{1, 2}));
  EXPECT_EQ(connection_->finish().error_code(), grpc::StatusCode::ABORTED);
}

TEST_F(ConnectionStreamTest, ClientCancelIsSeenAndPushingAfterwardsIsHarmless) {
  connection_->context().TryCancel();
  EXPECT_TRUE(stream_->wait_until_done(kWait));
  EXPECT_TRUE(stream_->cancelled());
  EXPECT_TRUE(stream_->client_done());
  stream_->push(operation_finished_event(1));
  EXPECT_EQ(stream_->pending_writes(), 0u);
}

TEST_F(ConnectionStreamTest, PausedReadingHoldsClientMessagesBack) {
  stream_->pause_reading();
  // Let the read already in flight take the first message; later ones must wait.
  sorvik::v1::QueryRecordsRequest big;
  big.set_bucket(std::string(256 * 1024, 'b'));
  ASSERT_TRUE(connection_->write_operation(1, big));
  ASSERT_TRUE(stream_->wait_for_messages(1, kWait));
  // Five more messages of 256 KiB make 1.25 MiB. A synchronous write can block once flow control
  // stops it, so the writes need their own thread while this one checks and later resumes reading.
  std::thread writer([&] {
    for (std::uint64_t id = 2; id <= 6; ++id) {
      if (!connection_->write_operation(id, big)) break;
    }
    connection_->writes_done();
  });
  // Counts are totals for the stream: the first message is already in, so waiting for 2 asks for
  // one more. Up to the join below, a check that returned early would destroy a joinable thread
  // and terminate the process, so these stay EXPECT.
  EXPECT_FALSE(stream_->wait_for_messages(2, 200ms));
  stream_->resume_reading();
  EXPECT_TRUE(stream_->wait_for_messages(6, kWait));
  writer.join();
  EXPECT_TRUE(stream_->wait_for_client_done(kWait));
  EXPECT_EQ(stream_->operations().back().operation_id(), 6u);
}

TEST_F(ConnectionStreamTest, PendingWritesGrowWhileTheClientDoesNotRead) {
  // A client whose HTTP/2 window stays at its initial 64 KiB (no bandwidth probing), so
  // gRPC cannot absorb the pushed events on its own.
  grpc::ChannelArguments arguments;
  arguments.SetInt(GRPC_ARG_HTTP2_BDP_PROBE, 0);
  // The new connection is opened before the fixture's old one is destroyed and cancelled. It is
  // the second open on this server, so its stream has index 1.
  connection_ = std::make_unique<PlainConnection>(test::channel_to(server_->endpoint(), arguments), "Bearer t");
  connection_->wait_for_headers();
  auto stream = server_->wait_for_stream(1, kWait);
  ASSERT_TRUE(stream.has_value());
  stream_.emplace(*stream);

  sorvik::v1::QueryRecordsResponse big;
  big.set_next_page_token(std::string(512 * 1024, 'x'));
  for (std::uint64_t id = 1; id <= 8; ++id) stream_->push(operation_result_event(id, big));
  // 4 MiB cannot fit in the default HTTP/2 windows, so writes stay queued until the client reads.
  EXPECT_FALSE(stream_->wait_for_writes_drained(200ms));
  EXPECT_GT(stream_->pending_writes(), 0u);
  sorvik::v1::ServerConnectionEvent event;
  for (std::uint64_t id = 1; id <= 8; ++id) {
    ASSERT_TRUE(connection_->read(event));
    EXPECT_EQ(event.operation_result().operation_id(), id);
  }
  EXPECT_TRUE(stream_->wait_for_writes_drained(kWait));
  EXPECT_EQ(stream_->pending_writes(), 0u);
}

}  // namespace
}  // namespace testing::store
