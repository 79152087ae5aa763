// The server bridge against real loopback gRPC: a callback Echo service whose calls are
// answered by coroutines on a worker pool.

#include "runtime/server_call.hpp"

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <stdexcept>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <pthread.h>

#include "happening.hpp"
#include "runtime/detail/tsan.hpp"
#include "runtime/worker_pool.hpp"
#include "runtime_test.grpc.pb.h"

namespace platform::runtime {
namespace {

// Longer than any run of a test: only a hang reaches it.
constexpr std::chrono::seconds kGuard{60};

std::string current_thread_name() {
  // Linux thread names have at most 15 characters and a terminator, so 32 bytes are enough. The
  // zero fill leaves an empty string if the call fails.
  char name[32] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  return name;
}

// Echo answered by a coroutine: waits delay_ms on a timer (cancellable), fails with
// fail_with_code, throws for the text "throw".
class CoroutineEcho final : public runtime_test::TestService::CallbackService {
 public:
  explicit CoroutineEcho(asio::any_io_executor pool) : pool_(std::move(pool)) {}

  // Every call that enters the coroutine marks started, then one of the other two when it ends, so
  // a test can wait for either ending.
  testing::HappeningCount started;
  testing::HappeningCount abandoned;
  testing::HappeningCount finished;
  // The name of the thread the handler ran on. The test reads it after the call, ordered
  // only through gRPC (which ThreadSanitizer cannot see), so it is guarded.
  std::string handler_thread() {
    std::lock_guard lock(thread_mutex_);
    return handler_thread_;
  }

  // Given to every call from then on as its after-answer hook.
  void set_after_answer(std::function<void(std::size_t)> hook) {
    std::lock_guard lock(thread_mutex_);
    after_answer_ = std::move(hook);
  }

  grpc::ServerUnaryReactor* Echo(grpc::CallbackServerContext* context, const runtime_test::EchoRequest* request,
                                 runtime_test::EchoReply* reply) override {
    std::function<void(std::size_t)> after_answer;
    {
      std::lock_guard lock(thread_mutex_);
      // Copied under the lock and handed to the call, so a later change of hook does not touch
      // calls under way and the hook runs without this lock.
      after_answer = after_answer_;
    }
    // The coroutine reads the request by reference even after its timer wait, so it relies on the
    // message, which gRPC owns, staying valid until the call is finished.
    return serve_unary_call(
        context, reply, pool_, [this, request]() { return answer(*request); }, std::move(after_answer));
  }

 private:
  asio::awaitable<CallOutcome<runtime_test::EchoReply>> answer(const runtime_test::EchoRequest& request) {
    started.mark();
    struct Guard {
      CoroutineEcho* owner;
      bool done = false;
      // Runs on every way out of the coroutine. A cancelled timer wait throws before done is set,
      // so that call counts as abandoned.
      ~Guard() { (done ? owner->finished : owner->abandoned).mark(); }
    } guard{this};
    {
      // Locked in a block of its own so that the mutex is released before the co_await below: the
      // coroutine may resume on another worker, and a mutex must be unlocked by the thread that
      // locked it.
      std::lock_guard lock(thread_mutex_);
      handler_thread_ = current_thread_name();
    }
    if (request.delay_ms() > 0) {
      asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(request.delay_ms()));
      co_await timer.async_wait(asio::use_awaitable);
    }
    // Set before the failures below, so a call that throws or returns an error status still counts
    // as finished; only one stopped during the wait is abandoned.
    guard.done = true;
    if (request.text() == "throw") throw std::runtime_error("boom");
    if (request.fail_with_code() != 0) {
      co_return std::unexpected(grpc::Status(static_cast<grpc::StatusCode>(request.fail_with_code()), request.text()));
    }
    runtime_test::EchoReply reply;
    reply.set_text("echo: " + request.text());
    co_return reply;
  }

  asio::any_io_executor pool_;
  std::mutex thread_mutex_;
  std::string handler_thread_;
  std::function<void(std::size_t)> after_answer_;
};

// Gives each test its own pool, service, server and client stub, joined over loopback, so counters
// and hooks start fresh.
class ServerCallTest : public ::testing::Test {
 protected:
  ServerCallTest() : service_(pool_.executor()) {
    grpc::ServerBuilder builder;
    int port = 0;
    // Port 0 lets the system choose a free port. The number is known only after BuildAndStart(),
    // so the channel is created after it.
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
    builder.RegisterService(&service_);
    server_ = builder.BuildAndStart();
    stub_ = runtime_test::TestService::NewStub(
        grpc::CreateChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials()));
  }
  ~ServerCallTest() override {
    // A deadline of now cancels the calls still open instead of waiting for them. It comes before
    // the pool is released, so that no new call reaches workers that are ending.
    server_->Shutdown(std::chrono::system_clock::now());
    // The workers finish the calls' coroutines (their guards mark the service's counters)
    // and return before the service goes; joining them orders those marks before its end.
    pool_.release();
    pool_.join();
  }

  grpc::Status echo(const runtime_test::EchoRequest& request, runtime_test::EchoReply& reply,
                    std::chrono::milliseconds deadline = kGuard) {
    grpc::ClientContext context;
    // With a deadline on every call, a server that never answers gives DEADLINE_EXCEEDED instead
    // of blocking the test thread for good.
    context.set_deadline(std::chrono::system_clock::now() + deadline);
    return stub_->Echo(&context, request, &reply);
  }

  // Declared before the service, which takes its executor on construction. Members are destroyed
  // in reverse, so the service would go while workers still ran if the destructor did not join
  // them first.
  WorkerPool pool_{2};
  CoroutineEcho service_;
  std::unique_ptr<grpc::Server> server_;
  std::unique_ptr<runtime_test::TestService::Stub> stub_;
};

TEST_F(ServerCallTest, AnswersWithTheCoroutinesResponseFromAWorkerThread) {
  runtime_test::EchoRequest request;
  request.set_text("hi");
  // Makes the coroutine suspend once, so the answer is sent after a resumption and not straight
  // from the first run.
  request.set_delay_ms(5);
  runtime_test::EchoReply reply;
  const grpc::Status status = echo(request, reply);
  ASSERT_TRUE(status.ok()) << status.error_message();
  EXPECT_EQ(reply.text(), "echo: hi");
  // Only the first 15 characters are compared, since the system keeps no more of a thread's name.
  EXPECT_EQ(service_.handler_thread(), std::string(WorkerPool::kThreadName).substr(0, 15));
}

// The hook runs once per call, after the answer went out, with the answer's encoded size
// (nothing went out for a failed call).
TEST_F(ServerCallTest, TheAfterAnswerHookSeesTheSizeOfWhatWentOut) {
  struct Case {
    std::string text;
    int fail_with_code;
  };
  for (const Case& c : {Case{"a longer text than most", 0}, Case{"hi", 0}, Case{"refused", 5}}) {
    std::promise<std::size_t> seen;
    service_.set_after_answer([&seen](std::size_t bytes) { seen.set_value(bytes); });
    runtime_test::EchoRequest request;
    request.set_text(c.text);
    request.set_fail_with_code(c.fail_with_code);
    runtime_test::EchoReply reply;
    const grpc::Status status = echo(request, reply);
    auto hook = seen.get_future();
    // The client can have its status before the hook has run on the server, so the test waits for
    // the hook.
    ASSERT_EQ(hook.wait_for(std::chrono::seconds(5)), std::future_status::ready) << c.text;
    if (c.fail_with_code == 0) {
      ASSERT_TRUE(status.ok()) << status.error_message();
      EXPECT_EQ(hook.get(), reply.ByteSizeLong()) << c.text;
      // The reply adds a prefix to the text: for "hi" it carries "echo: hi", 8 characters against
      // 2, so a hook given the request's size would not pass.
      EXPECT_GT(reply.ByteSizeLong(), c.text.size());
    } else {
      EXPECT_EQ(status.error_code(), c.fail_with_code);
      EXPECT_EQ(hook.get(), 0u);
    }
  }
  // The last hook refers to a promise that ended with its round, so it is removed before another
  // call could run it.
  service_.set_after_answer({});
}

TEST_F(ServerCallTest, AFailedOutcomeIsTheCallsStatus) {
  runtime_test::EchoRequest request;
  request.set_text("not here");
  request.set_fail_with_code(static_cast<int>(grpc::StatusCode::NOT_FOUND));
  runtime_test::EchoReply reply;
  const grpc::Status status = echo(request, reply);
  EXPECT_EQ(status.error_code(), grpc::StatusCode::NOT_FOUND);
  EXPECT_EQ(status.error_message(), "not here");
}

TEST_F(ServerCallTest, AnEscapingExceptionBecomesInternal) {
  runtime_test::EchoRequest request;
  request.set_text("throw");
  runtime_test::EchoReply reply;
  const grpc::Status status = echo(request, reply);
  EXPECT_EQ(status.error_code(), grpc::StatusCode::INTERNAL);
  // The exception's own text reaches the client within the status message.
  EXPECT_NE(status.error_message().find("boom"), std::string::npos);
}

TEST_F(ServerCallTest, ClientCancellationAbandonsTheCoroutine) {
  runtime_test::EchoRequest request;
  // A minute's delay, so that within the test only the cancellation can end the coroutine's wait.
  request.set_delay_ms(60'000);
  runtime_test::EchoReply reply;
  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() + kGuard);
  std::promise<grpc::Status> done;
  // A raw gRPC call: the test tells ThreadSanitizer of the hand-over itself, as the bridges do.
  detail::hand_to_grpc(&done, [&] {
    // The call returns at once, and gRPC goes on using the context, request and reply until the
    // callback, so these locals must stay until the status has arrived.
    stub_->async()->Echo(&context, &request, &reply, [&](grpc::Status s) {
      detail::acquire_from_grpc(&done);
      done.set_value(s);
    });
  });
  // Cancelling earlier could stop the call before its coroutine existed, and then nothing would be
  // there to abandon.
  ASSERT_TRUE(service_.started.wait_for(1));
  context.TryCancel();
  auto result = done.get_future();
  ASSERT_EQ(result.wait_for(kGuard), std::future_status::ready);
  EXPECT_EQ(result.get().error_code(), grpc::StatusCode::CANCELLED);
  // The client learns of its own cancellation without waiting for the server's coroutine, so the
  // mark may come later than the status.
  EXPECT_TRUE(service_.abandoned.wait_for(1));
  EXPECT_EQ(service_.finished.count(), 0);
}

TEST_F(ServerCallTest, AnExpiredDeadlineAbandonsTheCoroutine) {
  runtime_test::EchoRequest request;
  request.set_delay_ms(60'000);
  runtime_test::EchoReply reply;
  // The deadline of 100 ms passes long before the delay of 60,000 ms, so the call ends while the
  // coroutine is still in its timer wait.
  EXPECT_EQ(echo(request, reply, std::chrono::milliseconds(100)).error_code(), grpc::StatusCode::DEADLINE_EXCEEDED);
  EXPECT_TRUE(service_.abandoned.wait_for(1));
}

TEST(ServerCallScopeTest, ACancelledCallThatHasNotStartedNeverRuns) {
  WorkerPool pool(1);
  auto scope = ServerCallScope::create(pool.executor());
  std::atomic<bool> ran{false};
  std::promise<CallOutcome<int>> outcome;
  // Hold the strand so that cancel() is queued before the start.
  std::promise<void> release;
  // A strand runs its handlers one at a time in the order they were posted, so while this one
  // blocks, the cancel and then the start queue up behind it.
  asio::post(scope->strand(), [&] { release.get_future().wait(); });
  scope->cancel();
  scope->start<int>(
      [&]() -> asio::awaitable<CallOutcome<int>> {
        ran = true;
        co_return 1;
      },
      [&](CallOutcome<int> result) { outcome.set_value(std::move(result)); });
  release.set_value();
  auto result = outcome.get_future();
  ASSERT_EQ(result.wait_for(kGuard), std::future_status::ready);
  const auto value = result.get();
  // The completion handler is still called for a call that never ran, with a CANCELLED status in
  // place of a value, so whoever waits for the outcome is not left hanging.
  ASSERT_FALSE(value.has_value());
  EXPECT_EQ(value.error().error_code(), grpc::StatusCode::CANCELLED);
  EXPECT_FALSE(ran);
}

TEST(ServerCallScopeTest, ACancelAfterCompletionChangesNothing) {
  WorkerPool pool(1);
  auto scope = ServerCallScope::create(pool.executor());
  std::promise<CallOutcome<int>> outcome;
  scope->start<int>([]() -> asio::awaitable<CallOutcome<int>> { co_return 7; },
                    [&](CallOutcome<int> result) { outcome.set_value(std::move(result)); });
  auto result = outcome.get_future();
  ASSERT_EQ(result.wait_for(kGuard), std::future_status::ready);
  // The outcome has already been delivered, so the cancel finds a finished call; it must neither
  // crash nor complete the call again, which would set the promise twice.
  scope->cancel();
  EXPECT_EQ(result.get().value(), 7);
  std::promise<void> drained;
  // Posted behind whatever the cancel queued on the strand, so once this runs, that work is done
  // and the test does not end ahead of it.
  asio::post(scope->strand(), [&] { drained.set_value(); });
  EXPECT_EQ(drained.get_future().wait_for(kGuard), std::future_status::ready);
}

TEST(StatusFromExceptionTest, MapsAbortsToCancelledAndTheRestToInternal) {
  auto status_of = [](auto exception) { return status_from_exception(std::make_exception_ptr(exception)); };
  EXPECT_EQ(status_of(boost::system::system_error(asio::error::operation_aborted)).error_code(),
            grpc::StatusCode::CANCELLED);
  // The same exception type as above with another code, so the code and not the type decides
  // between CANCELLED and INTERNAL.
  EXPECT_EQ(status_of(boost::system::system_error(asio::error::connection_reset)).error_code(),
            grpc::StatusCode::INTERNAL);
  EXPECT_EQ(status_of(std::logic_error("x")).error_code(), grpc::StatusCode::INTERNAL);
  // An int is no std::exception and has no message, so this takes the path for exceptions of
  // unknown type.
  EXPECT_EQ(status_of(42).error_code(), grpc::StatusCode::INTERNAL);
}

}  // namespace
}  // namespace platform::runtime
