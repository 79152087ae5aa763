// Serving inside the test process: the server's lifetime, its shutdown on cancellation and
// services that are not provided.

#include <future>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>
#include <signal.h>

#include "backend/serve.hpp"
#include "host/host_client.hpp"
#include "host/host_records.hpp"
#include "runtime/worker_pool.hpp"

namespace platform::backend {
namespace {

namespace host = ::testing::host;

// Runs a real server on a worker pool inside the test process and checks how serving begins,
// answers and ends. A listener is bound first, then `serve` is spawned on the pool, and its
// completion handler reports the outcome through a promise the test waits on. Calls go through a
// host client to the listener's address, as they would from outside. Serving is ended in three
// ways: a cancellation signal, the client's shutdown call and a SIGTERM. Promises carry each event
// from the pool's threads to the test thread, so each one may be set only once.
struct PlainModel {
  struct Settings {};
  struct Secrets {};
  struct Query {};
  static std::expected<Settings, std::string> read_settings(std::string_view) { return Settings{}; }
  static std::expected<Secrets, std::string> read_secrets(std::string_view) { return Secrets{}; }
  static std::expected<Query, std::string> read_query(std::string_view) { return Query{}; }
};

// Blocks every query for a minute; tells the test when a handler started and unwound.
class BlockingData final : public DataService<PlainModel> {
 public:
  asio::awaitable<QueryDataResponse> query_data(QueryDataRequest<PlainModel>) override {
    // Its destructor runs however the coroutine is left, by return, by exception or by destruction
    // of its frame. It is declared before `started` is set, so a test that has seen the handler
    // start can count on `unwound` following.
    struct Unwind {
      std::promise<void>* unwound;
      ~Unwind() { unwound->set_value(); }
    } unwind{&unwound};
    started.set_value();
    asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::minutes(1));
    // With use_awaitable a cancelled wait throws, so the response below is reached only if the
    // full minute passes.
    co_await timer.async_wait(asio::use_awaitable);
    co_return QueryDataResponse{};
  }
  std::promise<void> started;
  std::promise<void> unwound;
};

class ServeInProcessTest : public ::testing::Test {
 protected:
  // Serves `services` on a fresh listener; the signal cancels serving.
  void serve_services(Services<PlainModel> services, const ServeOptions& options = {}) {
    auto listener = bind_listener(pool_.executor(), options);
    ASSERT_TRUE(listener.has_value()) << listener.error();
    // Read before the listener is moved into serve_on; clients connect to this address.
    address_ = listener->address();
    serve_on(std::move(*listener), std::move(services));
  }

  // Kept apart from binding so that a test can talk to a bound listener before serving begins.
  // Call it once per test, because the completion handler sets `served_`.
  void serve_on(Listener listener, Services<PlainModel> services) {
    asio::co_spawn(pool_.executor(), serve(std::move(listener), std::move(services)),
                   asio::bind_cancellation_slot(
                       stop_.slot(), [this](std::exception_ptr error, std::expected<void, std::string> result) {
                         // Both checks are needed: after an exception the result is merely
                         // default-constructed, and a default std::expected<void, std::string>
                         // holds success.
                         served_.set_value(!error && result.has_value());
                       }));
  }

  // Only queues the emission and returns at once; wait on `served_` to learn that serving has
  // ended.
  void stop_serving() {
    // The signal belongs to the coroutine's executor: emit it there.
    asio::post(pool_.executor(), [this] { stop_.emit(asio::cancellation_type::terminal); });
  }

  runtime::WorkerPool pool_{2};
  asio::cancellation_signal stop_;
  // True when serve returned success, false when it threw or returned an error.
  std::promise<bool> served_;
  // Filled by serve_services only; a test that calls serve_on directly takes the address from its
  // listener.
  std::string address_;
};

TEST_F(ServeInProcessTest, BindsTheLoopbackAddressOnAChosenPort) {
  auto listener = bind_listener(pool_.executor());
  ASSERT_TRUE(listener.has_value()) << listener.error();
  EXPECT_GT(listener->port(), 0);
  EXPECT_EQ(listener->address(), "127.0.0.1:" + std::to_string(listener->port()));
}

TEST_F(ServeInProcessTest, AnUnresolvableAddressIsAnError) {
  ServeOptions options;
  // The host part is a valid numeric address, so it is the service name that cannot be resolved.
  // The error must quote the whole address.
  options.bind_address = "127.0.0.1:no-such-service";
  auto listener = bind_listener(pool_.executor(), options);
  ASSERT_FALSE(listener.has_value());
  EXPECT_NE(listener.error().find("127.0.0.1:no-such-service"), std::string::npos);
}

TEST_F(ServeInProcessTest, ServicesNotProvidedAnswerUnimplemented) {
  serve_services({});
  host::HostClient client(address_);
  auto query = client.query_data(host::query_data_request({}, {{}}), std::chrono::seconds(60));
  ASSERT_FALSE(query.has_value());
  // The code is checked as well as the failure, since a call that never reached the server would
  // fail too, but with a different code.
  EXPECT_EQ(query.error().code, static_cast<int>(grpc::StatusCode::UNIMPLEMENTED));
  auto health = client.check_health(host::check_health_request({}), std::chrono::seconds(60));
  ASSERT_FALSE(health.has_value());
  EXPECT_EQ(health.error().code, static_cast<int>(grpc::StatusCode::UNIMPLEMENTED));
  auto resource = client.call_resource(host::call_resource_request({}, "GET", "x"), std::chrono::seconds(60));
  ASSERT_FALSE(resource.has_value());
  EXPECT_EQ(resource.error().code, static_cast<int>(grpc::StatusCode::UNIMPLEMENTED));
  stop_serving();
  auto served = served_.get_future();
  ASSERT_EQ(served.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_TRUE(served.get());
}

TEST_F(ServeInProcessTest, CancellingServeShutsDownAndAbandonsCallsInProgress) {
  // The test keeps its own reference, so the promises are still there to wait on after the server
  // has dropped its share.
  auto data = std::make_shared<BlockingData>();
  serve_services({data, nullptr, nullptr});
  host::HostClient client(address_);
  // Starts the call without waiting for its answer, which the blocking handler would hold back.
  auto pending = client.start_query_data(host::query_data_request({}, {{}}), std::chrono::seconds(60));
  // Makes sure the call is inside the handler before serving is cancelled; otherwise the test
  // could pass without any call in progress.
  ASSERT_EQ(data->started.get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready);

  stop_serving();
  auto served = served_.get_future();
  ASSERT_EQ(served.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  // Ending by cancellation counts as success: serve neither throws nor returns an error.
  EXPECT_TRUE(served.get());
  EXPECT_EQ(data->unwound.get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready);
  auto result = pending.wait();
  EXPECT_FALSE(result.has_value());

  // The port is closed: a new call fails.
  host::HostClient late(address_);
  EXPECT_FALSE(late.check_plugin_health(std::chrono::milliseconds(500)).has_value());
}

// Shorter than the blocking timer on purpose. After a handler has started, the waits for `served`
// and `unwound` take at most 20 + 20 = 40 seconds together, less than the timer's 60, so an
// expired timer is not easily mistaken for a cancellation.
constexpr auto kEventBound = std::chrono::seconds(20);

TEST_F(ServeInProcessTest, TheHostsShutdownIsAnsweredThenServingEndsAndCancelsCallsInProgress) {
  auto data = std::make_shared<BlockingData>();
  serve_services({data, nullptr, nullptr});
  host::HostClient client(address_);
  auto pending = client.start_query_data(host::query_data_request({}, {{}}), std::chrono::seconds(60));
  ASSERT_EQ(data->started.get_future().wait_for(kEventBound), std::future_status::ready);

  // The shutdown call must get its own answer although it ends the server that gives it. Nothing
  // here calls stop_serving, so the shutdown alone has to end serving.
  auto answered = client.shutdown();
  EXPECT_TRUE(answered.has_value()) << answered.error().message;
  auto served = served_.get_future();
  ASSERT_EQ(served.wait_for(kEventBound), std::future_status::ready);
  EXPECT_TRUE(served.get());
  EXPECT_EQ(data->unwound.get_future().wait_for(kEventBound), std::future_status::ready);
  // The handler unwound as on a host cancellation; the host itself sees the server's
  // "Cancelling all calls".
  EXPECT_FALSE(pending.wait().has_value());

  // A new client, so the check does not depend on the state of the first one's connection.
  host::HostClient late(address_);
  EXPECT_FALSE(late.check_plugin_health(std::chrono::milliseconds(500)).has_value());
}

TEST_F(ServeInProcessTest, AShutdownBeforeServingBeganIsKept) {
  auto listener = bind_listener(pool_.executor());
  ASSERT_TRUE(listener.has_value()) << listener.error();
  host::HostClient client(listener->address());
  // The bound listener already answers this call although serve has not been spawned yet.
  ASSERT_TRUE(client.shutdown().has_value());
  // No later event would end serving, so a forgotten shutdown would show up as the wait below
  // running out after 20 seconds.
  serve_on(std::move(*listener), {std::make_shared<BlockingData>(), nullptr, nullptr});
  auto served = served_.get_future();
  ASSERT_EQ(served.wait_for(kEventBound), std::future_status::ready);
  EXPECT_TRUE(served.get());
}

TEST_F(ServeInProcessTest, WatchingTheHostSigtermEndsServingInsteadOfTheProcess) {
  ServeOptions options;
  // Must be set before binding, because bind_listener is what puts the watch in place.
  options.watch_host_exit = true;
  serve_services({std::make_shared<BlockingData>(), nullptr, nullptr}, options);
  // The watch is in place once the listener is bound: the signal is ours to handle now.
  ASSERT_EQ(::raise(SIGTERM), 0);
  auto served = served_.get_future();
  ASSERT_EQ(served.wait_for(kEventBound), std::future_status::ready);
  EXPECT_TRUE(served.get());
}

// Once serving has ended and everything of the server, its watch included, is gone with
// the pool, the process may still be winding down (its telemetry release): a SIGTERM then
// must find a handler, not the default action that would kill the process.
TEST(ServeWatchingTheHostTest, SigtermStaysCaughtAfterServingAndTheWatchAreGone) {
  {
    std::promise<bool> served;  // outlives the pool, which may still complete it
    // Local instead of a fixture member, so that the closing brace destroys the pool before the
    // signal's disposition is examined.
    runtime::WorkerPool pool(2);
    ServeOptions options;
    options.watch_host_exit = true;
    auto listener = bind_listener(pool.executor(), options);
    ASSERT_TRUE(listener.has_value()) << listener.error();
    host::HostClient client(listener->address());
    asio::co_spawn(
        pool.executor(),
        serve(std::move(*listener), Services<PlainModel>{std::make_shared<BlockingData>(), nullptr, nullptr}),
        [&served](std::exception_ptr error, std::expected<void, std::string> result) {
          served.set_value(!error && result.has_value());
        });
    // May arrive before or after serve has begun to run on the pool; serving has to end in either
    // case.
    ASSERT_TRUE(client.shutdown().has_value());
    auto outcome = served.get_future();
    ASSERT_EQ(outcome.wait_for(kEventBound), std::future_status::ready);
    EXPECT_TRUE(outcome.get());
  }
  struct sigaction current {};
  // With a null new action, sigaction only reads the current disposition and changes nothing, so
  // the check needs no real signal.
  ASSERT_EQ(::sigaction(SIGTERM, nullptr, &current), 0);
  EXPECT_NE(current.sa_handler, SIG_DFL) << "a SIGTERM now would kill the process";
}

}  // namespace
}  // namespace platform::backend
