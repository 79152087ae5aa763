#include "runtime/unary_call.hpp"

#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/support/byte_buffer.h>
#include <gtest/gtest.h>

#include "coroutine_test_support.hpp"
#include "runtime/bounded_channel.hpp"
#include "runtime/select.hpp"
#include "runtime/worker_pool.hpp"
#include "test_service.hpp"

namespace platform::runtime {
namespace {

using namespace std::chrono_literals;
using runtime_test::EchoReply;
using runtime_test::EchoRequest;
using testing::run_on;
using testing::TestServer;

class UnaryCallTest : public ::testing::Test {
 protected:
  // The request fields steer the server: it waits delay_ms, then fails with fail_with_code unless
  // that is 0, in which case it echoes the text.
  static EchoRequest request(std::string text, int delay_ms = 0, int fail_with_code = 0) {
    EchoRequest r;
    r.set_text(std::move(text));
    r.set_delay_ms(delay_ms);
    r.set_fail_with_code(fail_with_code);
    return r;
  }

  // Returns the function that starts the call once the bridge has supplied the context, the
  // messages and the completion callback. It captures a raw stub pointer, so the fixture must
  // outlive the call.
  auto echo() {
    return [stub = stub_.get()](grpc::ClientContext* ctx, const EchoRequest* req, EchoReply* resp,
                                std::function<void(grpc::Status)> done) {
      stub->async()->Echo(ctx, req, resp, std::move(done));
    };
  }

  UnaryResult<EchoReply> call(EchoRequest r, std::unique_ptr<grpc::ClientContext> ctx = TestServer::context()) {
    return run_on(pool_.executor(), unary_call<EchoReply>(echo(), std::move(ctx), std::move(r)));
  }

  // Longer than any run of a test; a call held this long means the cancellation was lost.
  static constexpr std::chrono::seconds kUnanswered{60};
  static constexpr int kUnansweredMs = 60'000;

  // Declared first, so that it goes last: gRPC's threads may still hold an executor of its
  // io_context for a moment after a call's completion has been handed over.
  WorkerPool pool_{2};
  TestServer server_;
  std::unique_ptr<runtime_test::TestService::Stub> stub_ = runtime_test::TestService::NewStub(server_.channel());
};

TEST_F(UnaryCallTest, SuccessGivesTheResponse) {
  auto result = call(request("hello"));
  ASSERT_TRUE(result.has_value()) << result.error().error_message();
  EXPECT_EQ(result->text(), "echo: hello");
}

TEST_F(UnaryCallTest, FailedStatusComesBackUnchanged) {
  auto result = call(request("no such thing", 0, grpc::StatusCode::NOT_FOUND));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().error_code(), grpc::StatusCode::NOT_FOUND);
  EXPECT_EQ(result.error().error_message(), "no such thing");
}

TEST_F(UnaryCallTest, DeadlineEndsTheCall) {
  auto result = call(request("slow", 5000), TestServer::context(50ms));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().error_code(), grpc::StatusCode::DEADLINE_EXCEEDED);
}

// Abandoning the awaiting coroutine (here: a select gives up the call once the server has
// it) cancels the call on the wire, long before the server would answer by itself.
TEST_F(UnaryCallTest, CancellingTheAwaitCancelsTheCall) {
  auto [abandon_tx, abandon_rx] = make_bounded_channel<int>(pool_.executor(), 1);
  auto abandoned = [this](ChannelReceiver<int> abandon) -> asio::awaitable<UnaryResult<EchoReply>> {
    auto selection = co_await select_either(async_unary_call<EchoReply>(echo(), TestServer::context(kUnanswered),
                                                                        request("held", kUnansweredMs), asio::deferred),
                                            abandon.async_receive(asio::deferred));
    if (!selection.first) throw std::logic_error("the call's outcome was lost");
    co_return std::move(*selection.first);
  };
  auto outcome = asio::co_spawn(pool_.executor(), abandoned(std::move(abandon_rx)), asio::use_future);
  ASSERT_TRUE(server_.service().echo_started.wait_for());
  ASSERT_EQ(abandon_tx.try_send(0), TrySendResult::sent);
  ASSERT_EQ(outcome.wait_for(kUnanswered), std::future_status::ready);
  auto result = outcome.get();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().error_code(), grpc::StatusCode::CANCELLED);
  EXPECT_TRUE(server_.service().cancellation_seen.wait_for());
}

TEST_F(UnaryCallTest, CancelledCallCompletesWithCancelledStatus) {
  auto direct = [this]() -> asio::awaitable<UnaryResult<EchoReply>> {
    asio::cancellation_signal cancel;
    auto ex = co_await asio::this_coro::executor;
    asio::steady_timer soon(ex, 30ms);
    soon.async_wait([&](boost::system::error_code) { cancel.emit(asio::cancellation_type::terminal); });
    co_return co_await async_unary_call<EchoReply>(echo(), TestServer::context(), request("slow", 5000),
                                                   asio::bind_cancellation_slot(cancel.slot(), asio::use_awaitable));
  };
  auto result = run_on(pool_.executor(), direct());
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().error_code(), grpc::StatusCode::CANCELLED);
}

// The generic form with a raw-bytes response: the caller gets the wire bytes to check and
// decode itself.
TEST_F(UnaryCallTest, GenericStubWithRawBytesResponse) {
  grpc::TemplatedGenericStub<EchoRequest, grpc::ByteBuffer> generic(server_.channel());
  auto result = run_on(pool_.executor(), [&]() -> asio::awaitable<UnaryResult<grpc::ByteBuffer>> {
    co_return co_await async_generic_unary_call(generic, "/runtime_test.TestService/Echo", grpc::StubOptions(),
                                                TestServer::context(), request("bytes"), asio::use_awaitable);
  }());
  ASSERT_TRUE(result.has_value()) << result.error().error_message();
  grpc::Slice slice;
  ASSERT_TRUE(result->DumpToSingleSlice(&slice).ok());
  EchoReply reply;
  ASSERT_TRUE(reply.ParseFromArray(slice.begin(), static_cast<int>(slice.size())));
  EXPECT_EQ(reply.text(), "echo: bytes");

  auto missing = run_on(pool_.executor(), [&]() -> asio::awaitable<UnaryResult<grpc::ByteBuffer>> {
    co_return co_await async_generic_unary_call(generic, "/runtime_test.TestService/Nope", grpc::StubOptions(),
                                                TestServer::context(), request("x"), asio::use_awaitable);
  }());
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().error_code(), grpc::StatusCode::UNIMPLEMENTED);
}

// A pool may go as soon as a call on it has completed: gRPC's thread hands the completion
// over to the pool, and it must be done with the pool's scheduler before the completion can
// be seen. ThreadSanitizer reports the pool's destruction against that thread's post()
// when it is not.
TEST_F(UnaryCallTest, ThePoolCanGoOnceTheCallHasCompleted) {
  for (int round = 0; round < 8; ++round) {
    WorkerPool pool(4);
    auto result = run_on(pool.executor(), unary_call<EchoReply>(echo(), TestServer::context(), request("r")));
    ASSERT_TRUE(result.has_value()) << result.error().error_message();
    EXPECT_EQ(result->text(), "echo: r");
  }
}

}  // namespace
}  // namespace platform::runtime
