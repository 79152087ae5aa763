/*
 * Drives get_store_connection against the test store and checks how the connection in a client's
 * slot is opened, shared, reused, replaced and evicted. The tests script the store's answers, run
 * calls on the fixture's runtime, and compare the exchange and open counts with what the slot
 * holds. Connection age is moved by hand through the fake clock, while held exchanges keep a call
 * in flight until a second one has arrived. The lease tests at the end destroy a ConnectionLease
 * with the slot's lock free or taken, inside and outside the running scheduler.
 */
#include "prax_sorvik/datasource_client.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <gtest/gtest.h>

#include "adapter_test_support.hpp"
#include "prax_sorvik/connection_lease.hpp"
#include <runtime/time_limit.hpp>

namespace prax::sorvik::test {
namespace {

using store_client::SorvikConnection;
using testing::store::ExchangeAnswer;
using testing::store::OpenAnswer;
using Connection = std::shared_ptr<SorvikConnection>;

// The expected values are the lifetime less 30 s, kept between 1 s and 86,400 s: 90 gives 60, 32
// gives 2, and 86,431 meets the cap. Lifetimes of 0 and 30 must give 1 rather than wrap below zero
// in unsigned arithmetic, and the largest 64-bit value must not turn negative in the signed
// result.
TEST(ConnectionTimeToLiveTest, FollowsTheTokenLifetimeLessItsMargin) {
  const struct {
    std::uint64_t expires_in;
    std::int64_t seconds;
  } cases[] = {{0, 1},
               {30, 1},
               {31, 1},
               {32, 2},
               {90, 60},
               {86'430, 86'400},
               {86'431, 86'400},
               {4'000'000'000, 86'400},
               {~std::uint64_t{0}, 86'400}};
  for (const auto& c : cases) {
    EXPECT_EQ(connection_time_to_live(c.expires_in).count(), c.seconds) << c.expires_in;
  }
}

// Adds two ways to ask for a connection: connect() runs the call to its end and turns an error
// into a test failure and a null pointer, while start_connecting() returns early so that several
// calls can be in flight together.
class StoreConnectionTest : public StoreFixture {
 protected:
  Connection connect(DatasourceClient& client) {
    auto connection = run_test(get_store_connection(client));
    EXPECT_TRUE(connection) << (connection ? "" : connection.error().message());
    return connection ? *connection : nullptr;
  }

  // Starts get_store_connection(client) on `executor` without waiting for it: the slot
  // holds its outcome once it has come, and eventually() hears of it.
  std::shared_ptr<std::optional<Result<Connection>>> start_connecting(DatasourceClient& client,
                                                                      asio::any_io_executor executor) {
    // Shared by the coroutine and the caller, so storing the outcome is valid even if the caller
    // has dropped its copy. The client is captured by reference and has to outlive the call.
    auto out = std::make_shared<std::optional<Result<Connection>>>();
    // The lambda is passed uncalled, so co_spawn keeps it and its captures alive until the
    // coroutine ends. Calling it here would leave the coroutine using a destroyed closure.
    asio::co_spawn(
        std::move(executor),
        [this, &client, out]() -> asio::awaitable<void> {
          out->emplace(co_await get_store_connection(client));
          // eventually() checks its condition again only on a signal, so without this one a test
          // waiting for the outcome could sit until its deadline.
          note_change();
        },
        asio::detached);
    return out;
  }
};

// Follows the credentials through: the secret from kSettings goes into the exchange, and the token
// that comes back has to show up on the opened stream behind "Bearer ".
TEST_F(StoreConnectionTest, OpensWithTheExchangedTokenAsBearer) {
  server_->accept_only_secret("secret-a");
  server_->queue_exchange_answer(ExchangeAnswer::token("tok-1", 3600));
  server_->require_authorization("Bearer tok-1");
  auto& client = make_client();
  const Connection connection = connect(client);
  ASSERT_TRUE(connection);
  EXPECT_EQ(server_->exchange_secrets(), std::vector<std::string>{"secret-a"});
  EXPECT_EQ(server_->open_count(), 1u);
  EXPECT_EQ(cached(client), connection);
  EXPECT_EQ(server_->wait_for_stream(0, kTestDeadline)->authorization(), "Bearer tok-1");
}

TEST_F(StoreConnectionTest, ConcurrentFirstCallsShareOneExchangeAndOneOpen) {
  // The exchange is held until both calls have started, so the second one arrives while
  // the first is still connecting.
  server_->queue_exchange_answer(ExchangeAnswer::hold());
  auto& client = make_client();
  // The closure is called on the spot, but its temporary lives until run_test returns, so the
  // captures stay valid while the coroutine is suspended.
  run_test([&]() -> asio::awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    auto first = start_connecting(client, executor);
    auto second = start_connecting(client, executor);
    EXPECT_TRUE(co_await eventually([&] { return server_->exchange_count() == 1; }));
    server_->release_held_exchanges();
    EXPECT_TRUE(co_await eventually([&] { return first->has_value() && second->has_value(); }));
    PRAX_CO_ASSERT(first->has_value() && **first && second->has_value() && **second);
    // The three dereferences pass through the shared holder, the optional and the Result, so this
    // compares the pointers: both calls got the same object.
    EXPECT_EQ(***first, ***second);
  }());
  EXPECT_EQ(server_->exchange_count(), 1u);
  EXPECT_EQ(server_->open_count(), 1u);
}

TEST_F(StoreConnectionTest, AbandonedOwnerLeavesItsExchangeToTheCallsStillWaiting) {
  server_->queue_exchange_answer(ExchangeAnswer::hold());
  auto& client = make_client();
  // The first call owns the exchange; it is abandoned (as a host deadline would) once a
  // second call waits for the same connection.
  asio::cancellation_signal abandon_owner;
  // The optional tells a call that has not ended from one that ended without an exception; a bare
  // null exception_ptr would look the same in both cases.
  std::optional<std::exception_ptr> owner_end;
  asio::co_spawn(io_, get_store_connection(client),
                 asio::bind_cancellation_slot(abandon_owner.slot(),
                                              [&](std::exception_ptr end, Result<Connection>) { owner_end = end; }));
  // The second call may start only after the store has seen the exchange, which settles that the
  // first call is its owner.
  ASSERT_TRUE(run_test(eventually([&] { return server_->exchange_count() == 1; })));
  std::optional<Result<Connection>> waiter;
  asio::co_spawn(io_, get_store_connection(client),
                 [&](std::exception_ptr, Result<Connection> connection) { waiter.emplace(std::move(connection)); });
  // An io_context that has run out of work stays stopped, and poll() would then run nothing until
  // restart() is called.
  io_.restart();
  io_.poll();  // the second call runs until it waits
  ASSERT_FALSE(waiter.has_value());

  // A coroutine started by co_spawn reacts by default to terminal cancellation only, so a weaker
  // type could be ignored.
  abandon_owner.emit(asio::cancellation_type::terminal);
  // The completion handler that sets owner_end sends no change signal, so eventually() could miss
  // it; run_until() checks again after each handler.
  ASSERT_TRUE(run_until([&] { return owner_end.has_value(); }));
  EXPECT_TRUE(*owner_end) << "the abandoned call must unwind as cancelled, not end with an error value";

  server_->release_held_exchanges();
  ASSERT_TRUE(run_until([&] { return waiter.has_value(); }));
  ASSERT_TRUE(*waiter) << waiter->error().message();
  EXPECT_EQ(server_->exchange_count(), 1u) << "the waiting call must not start a second exchange";
  // Zero shows that the exchange went on running after the call that began it was cancelled.
  EXPECT_EQ(server_->cancelled_exchange_count(), 0u);
  EXPECT_EQ(server_->open_count(), 1u);
  EXPECT_EQ(cached(client), **waiter);
}

TEST_F(StoreConnectionTest, LastCallerLeavingAbandonsTheExchange) {
  server_->queue_exchange_answer(ExchangeAnswer::hold());
  StoreTimings timings;
  timings.exchange_limit = 1h;  // only the abandonment may end the held exchange
  auto& client = make_client(timings);
  // abandon_when() returns nullopt only once the cancelled call has unwound, so the slot can be
  // examined straight afterwards.
  auto abandoned = run_test(abandon_when(get_store_connection(client), [&] { return server_->exchange_count() == 1; }));
  EXPECT_FALSE(abandoned);
  // cached() takes the lock with try_lock and fails the test if it is busy, so this also checks
  // that the abandoned call gave the lock back.
  EXPECT_EQ(cached(client), nullptr);
  // The store may learn of the cancellation later than the caller unwinds, so the count is awaited
  // instead of being read once.
  EXPECT_TRUE(run_test(eventually([&] { return server_->cancelled_exchange_count() == 1; })))
      << "the exchange nobody waits for must be abandoned";
  // The next call makes an exchange of its own at once.
  EXPECT_TRUE(connect(client));
  EXPECT_EQ(server_->exchange_count(), 2u);
  EXPECT_EQ(server_->open_count(), 1u);
}

TEST_F(StoreConnectionTest, CallsThatWaitedForAFailedExchangeEachMakeTheirOwn) {
  // The refusal is held back so that both calls depend on this exchange before it fails. It is the
  // only queued answer, so the second call's own exchange gets the store's default and succeeds,
  // which makes two exchanges but one open.
  server_->queue_exchange_answer(
      ExchangeAnswer::refuse(grpc::Status(grpc::StatusCode::UNAVAILABLE, "down")).held_until_released());
  auto& client = make_client();
  run_test([&]() -> asio::awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    auto first = start_connecting(client, executor);
    auto second = start_connecting(client, executor);
    EXPECT_TRUE(co_await eventually([&] { return server_->exchange_count() == 1; }));
    server_->release_held_exchanges();
    EXPECT_TRUE(co_await eventually([&] { return first->has_value() && second->has_value(); }));
    PRAX_CO_ASSERT(first->has_value() && second->has_value());
    // The call that made the refused exchange has its failure; the other made its own.
    EXPECT_FALSE(**first);
    EXPECT_TRUE(**second);
  }());
  EXPECT_EQ(server_->exchange_count(), 2u);
  EXPECT_EQ(server_->open_count(), 1u);
}

TEST_F(StoreConnectionTest, ReusedStrictlyBeforeTheDeadlineAndReplacedAtIt) {
  server_->set_default_token("tok", 90);  // 60 s to live
  auto& client = make_client();
  const Connection first = connect(client);
  // The token's 90 s less the 30 s margin leave 60 s. One nanosecond short of that the same
  // pointer must come back; one more makes the age equal to the limit, where reuse ends. Only a
  // clock moved by hand can hit this boundary exactly.
  clock_.advance(60s - 1ns);
  EXPECT_EQ(connect(client), first);
  EXPECT_EQ(server_->exchange_count(), 1u);

  clock_.advance(1ns);  // exactly at the deadline
  const Connection second = connect(client);
  ASSERT_TRUE(second);
  EXPECT_NE(second, first);
  EXPECT_EQ(server_->exchange_count(), 2u);
  EXPECT_EQ(server_->open_count(), 2u);
  EXPECT_EQ(cached(client), second);
}

TEST_F(StoreConnectionTest, ShortTokenLifetimeGivesOneSecond) {
  // 30 s less the margin leaves nothing, so the one-second floor applies: the connection is still
  // reused at 999 ms and replaced at 1,000 ms.
  server_->set_default_token("tok", 30);
  auto& client = make_client();
  const Connection first = connect(client);
  clock_.advance(999ms);
  EXPECT_EQ(connect(client), first);
  clock_.advance(1ms);
  EXPECT_NE(connect(client), first);
}

TEST_F(StoreConnectionTest, ClosedConnectionIsReplacedBeforeItsDeadline) {
  auto& client = make_client();
  const Connection first = connect(client);
  ASSERT_TRUE(first);
  server_->wait_for_stream(0, kTestDeadline)->close();
  // The client side notices the close only as the runtime's handlers run. Connecting before that
  // could still return the old connection. The fake clock has not moved, so the replacement below
  // cannot be due to age.
  ASSERT_TRUE(run_until([&] { return store_client::is_closed(*first); }));
  const Connection second = connect(client);
  EXPECT_NE(second, first);
  EXPECT_EQ(server_->exchange_count(), 2u);
  EXPECT_EQ(server_->open_count(), 2u);
}

TEST_F(StoreConnectionTest, FailedExchangeLeavesTheSlotEmptyAndIsRetriedAtOnce) {
  server_->queue_exchange_answer(ExchangeAnswer::refuse(grpc::Status(grpc::StatusCode::UNAUTHENTICATED, "no")));
  auto& client = make_client();
  auto failed = run_test(get_store_connection(client));
  ASSERT_FALSE(failed);
  // The store's own word, "no", stays out of the text meant for the user, and the failed exchange
  // carries no native query failure.
  EXPECT_EQ(user_error_text(failed.error()), "connection or query processing failed");
  EXPECT_EQ(failed.error().native_query_failure(), nullptr);
  EXPECT_EQ(cached(client), nullptr);
  EXPECT_EQ(server_->open_count(), 0u);

  // The clock has not moved since the failure, so the retry cannot depend on a waiting period.
  EXPECT_TRUE(connect(client));
  EXPECT_EQ(server_->exchange_count(), 2u);
}

TEST_F(StoreConnectionTest, ReplacementThatFailsLeavesTheSlotEmpty) {
  server_->set_default_token("tok", 90);
  auto& client = make_client();
  ASSERT_TRUE(connect(client));
  // This brings the first connection to its 60 s limit, so the next call must make a new exchange,
  // and that one is refused.
  clock_.advance(60s);
  server_->queue_exchange_answer(ExchangeAnswer::refuse(grpc::Status(grpc::StatusCode::UNAVAILABLE, "down")));
  EXPECT_FALSE(run_test(get_store_connection(client)));
  // The expired connection must not stay in the slot or return to it when its replacement fails.
  EXPECT_EQ(cached(client), nullptr);
}

TEST_F(StoreConnectionTest, ExchangeOverItsTimeLimitFailsWithTheElapsedError) {
  server_->queue_exchange_answer(ExchangeAnswer::hold());
  StoreTimings timings;
  // The fake clock is not advanced in this test, so this limit has to run out in real time.
  timings.exchange_limit = 100ms;  // stands in for the 15 s
  auto& client = make_client(timings);
  auto failed = run_test(get_store_connection(client));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), kElapsedText);
  EXPECT_EQ(cached(client), nullptr);
  EXPECT_EQ(server_->open_count(), 0u);
  server_->release_held_exchanges();
  EXPECT_TRUE(connect(client));  // the lock was released
}

TEST_F(StoreConnectionTest, RefusedOpenFailsAndLeavesTheSlotEmpty) {
  server_->queue_open_answer(OpenAnswer::refuse(grpc::Status(grpc::StatusCode::PERMISSION_DENIED, "no")));
  auto& client = make_client();
  auto failed = run_test(get_store_connection(client));
  ASSERT_FALSE(failed);
  EXPECT_EQ(user_error_text(failed.error()), "connection or query processing failed");
  EXPECT_EQ(cached(client), nullptr);
  EXPECT_TRUE(connect(client));
  // The refused open is counted too, so the successful retry brings the count to two.
  EXPECT_EQ(server_->open_count(), 2u);
}

TEST_F(StoreConnectionTest, TokenThatCannotTravelAsMetadataFailsTheOpen) {
  // A newline is not allowed in a gRPC metadata value, so the exchange succeeds but the bearer
  // header cannot be sent. The call fails before any open reaches the store, hence the open count
  // of zero.
  server_->queue_exchange_answer(ExchangeAnswer::token("bad\ntoken", 3600));
  auto& client = make_client();
  auto failed = run_test(get_store_connection(client));
  ASSERT_FALSE(failed);
  EXPECT_EQ(cached(client), nullptr);
  EXPECT_EQ(server_->open_count(), 0u);
}

TEST_F(StoreConnectionTest, AbandonedOpenReleasesTheLockAndLeavesTheSlotEmpty) {
  // With no answer to the open, the call stays suspended after its exchange has finished, a later
  // point than in the tests that hold the exchange.
  server_->queue_open_answer(OpenAnswer::silence());
  auto& client = make_client();
  // Abandoned once the store has the open.
  auto limited = run_test(abandon_when(get_store_connection(client), [&] { return server_->open_count() == 1; }));
  EXPECT_FALSE(limited);
  EXPECT_EQ(cached(client), nullptr);
  // If the abandoned call had kept the lock, this one would wait for it until the test deadline.
  EXPECT_TRUE(connect(client));
}

TEST_F(StoreConnectionTest, InvalidationComparesIdentity) {
  auto& client = make_client();
  const Connection first = connect(client);
  // An equal copy of the handle is not the cached object.
  run_test(invalidate_store_connection(client, std::make_shared<SorvikConnection>(*first)));
  EXPECT_EQ(cached(client), first);

  // This time the pointer is the cached object itself, so the slot is cleared and the next
  // connect() has to open a new connection.
  run_test(invalidate_store_connection(client, first));
  EXPECT_EQ(cached(client), nullptr);
  const Connection second = connect(client);
  // A stale caller cannot evict the newer connection.
  run_test(invalidate_store_connection(client, first));
  EXPECT_EQ(cached(client), second);
}

TEST_F(StoreConnectionTest, CopiesShareTheSlot) {
  auto& client = make_client();
  DatasourceClient copy = client;
  const Connection first = connect(client);
  EXPECT_EQ(connect(copy), first);
  EXPECT_EQ(copy.slot(), client.slot());
  // Comparing addresses shows that the copy refers to the very same settings object, not merely to
  // equal settings.
  EXPECT_EQ(&copy.settings(), &client.settings());
}

// ---- Leases -------------------------------------------------------------------------------

TEST_F(StoreConnectionTest, DisarmedLeaseLeavesTheConnection) {
  auto& client = make_client();
  const Connection first = connect(client);
  {
    // The inner scope makes the lease's destructor run before the check below; the destructor is
    // where an armed lease evicts.
    ConnectionLease lease(client);
    lease.arm(first, io_.get_executor());
    lease.disarm();
  }
  EXPECT_EQ(cached(client), first);
}

TEST_F(StoreConnectionTest, ArmedLeaseWithTheLockFreeEvictsAtOnce) {
  auto& client = make_client();
  const Connection first = connect(client);
  {
    ConnectionLease lease(client);
    lease.arm(first, io_.get_executor());
  }
  EXPECT_EQ(cached(client), nullptr);  // nothing had to run in between
}

TEST_F(StoreConnectionTest, ArmedLeaseWithTheLockBusyEvictsOnceTheLockIsFree) {
  auto& client = make_client();
  const Connection first = connect(client);
  run_test([&]() -> asio::awaitable<void> {
    // While this coroutine holds the lock, the lease's destructor cannot clear the slot on the
    // spot and has to leave the eviction to a task on the executor it was armed with.
    auto held = co_await client.slot()->mutex.lock();
    {
      ConnectionLease lease(client);
      lease.arm(first, co_await asio::this_coro::executor);
    }
    // Let the eviction task start and queue for the lock, then hand the lock over.
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    // Still cached, because the eviction task cannot get past the lock held here.
    EXPECT_TRUE(client.slot()->cached.has_value());
    held->unlock();
    auto after = co_await client.slot()->mutex.lock();  // served after the eviction task
    EXPECT_FALSE(client.slot()->cached.has_value());
  }());
}

TEST_F(StoreConnectionTest, EvictionAfterAnOpenInProgressKeepsTheNewConnection) {
  server_->set_default_token("tok", 90);
  auto& client = make_client();
  const Connection first = connect(client);
  clock_.advance(60s);
  server_->queue_exchange_answer(ExchangeAnswer::hold());

  run_test([&]() -> asio::awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    auto replacement = start_connecting(client, executor);
    // The count is two because the first connect() already made one exchange; the second belongs
    // to the replacement, which is now held midway.
    EXPECT_TRUE(co_await eventually([&] { return server_->exchange_count() == 2; }));
    {
      ConnectionLease lease(client);  // released while the open is in flight
      lease.arm(first, executor);
    }
    // Gives an eviction task started by the lease a turn before the exchange is released, so that
    // it is already pending while the replacement finishes.
    co_await asio::post(executor, asio::use_awaitable);
    server_->release_held_exchanges();
    EXPECT_TRUE(co_await eventually([&] { return replacement->has_value(); }));
    PRAX_CO_ASSERT(replacement->has_value() && **replacement);
    const Connection second = ***replacement;
    EXPECT_NE(second, first);
    // Any eviction the lease started has run by the time this call has the lock.
    auto again = co_await get_store_connection(client);
    PRAX_CO_ASSERT(again);
    EXPECT_EQ(*again, second);
  }());
  // One exchange and one open belong to the first connection and one of each to its replacement.
  // The last call added none, so it was served from the slot.
  EXPECT_EQ(server_->exchange_count(), 2u);
  EXPECT_EQ(server_->open_count(), 2u);
}

TEST_F(StoreConnectionTest, EvictionOfAConnectionNobodyHoldsChangesNothing) {
  auto& client = make_client();
  Connection first = connect(client);
  // A weak pointer does not keep the connection alive, and unlike a raw address it cannot be
  // mistaken for a later object placed in the same memory.
  const std::weak_ptr<SorvikConnection> gone = first;
  // Invalidation drops the slot's reference and reset() the test's own, so the connection is
  // destroyed and the weak pointer expires.
  run_test(invalidate_store_connection(client, first));
  first.reset();
  ASSERT_TRUE(gone.expired());  // the slot's own former connection, held by nobody now
  const Connection second = connect(client);

  // With an expired pointer there is nothing the slot's connection could match, so the newer one
  // must stay.
  run_test(evict_connection_task(client.slot(), gone));
  EXPECT_EQ(cached(client), second);
  // The same task for the connection the slot holds does evict it.
  run_test(evict_connection_task(client.slot(), second));
  EXPECT_EQ(cached(client), nullptr);
}

// How the runtime arms a lease: on the scheduler itself, or on a strand over it as each
// server call's scope does.
struct LeaseExecutor {
  const char* name;
  // A plain function pointer, so the lambdas in the table below must not capture anything.
  asio::any_io_executor (*make)(asio::io_context&);
};
const LeaseExecutor kLeaseExecutors[] = {
    {"scheduler", [](asio::io_context& io) -> asio::any_io_executor { return io.get_executor(); }},
    {"strand",
     [](asio::io_context& io) -> asio::any_io_executor {
       return asio::make_strand(asio::any_io_executor(io.get_executor()));
     }},
};

// A release on a thread that is not running the scheduler (the test thread, between runs)
// is outside the runtime, on a strand as much as on the scheduler itself: it starts nothing.
TEST_F(StoreConnectionTest, ArmedLeaseReleasedOutsideTheRuntimeWithTheLockBusyDoesNothing) {
  for (const LeaseExecutor& executor : kLeaseExecutors) {
    // Each pass makes its own client and connection, so the scheduler case leaves nothing behind
    // that the strand case could trip over.
    auto& client = make_client();
    const Connection first = connect(client);
    auto held = client.slot()->mutex.try_lock();
    ASSERT_TRUE(held) << executor.name;
    {
      ConnectionLease lease(client);
      lease.arm(first, executor.make(io_));
    }
    // Freeing the lock and polling would let a deferred eviction finish if one had been queued, so
    // finding the connection still cached shows that none was started.
    held->unlock();
    io_.restart();
    io_.poll();
    EXPECT_EQ(cached(client), first) << executor.name;
  }
}

// Inside the runtime, on a strand as on the scheduler, the deferred eviction runs once the
// lock is free.
TEST_F(StoreConnectionTest, ArmedLeaseReleasedInsideTheRuntimeWithTheLockBusyEvictsLater) {
  for (const LeaseExecutor& executor : kLeaseExecutors) {
    auto& client = make_client();
    const Connection first = connect(client);
    auto held = client.slot()->mutex.try_lock();
    ASSERT_TRUE(held) << executor.name;
    // Made once and used both to post the handler and to arm the lease, so the release happens on
    // the same strand the lease knows. Calling make twice would give two separate strands.
    const asio::any_io_executor lease_executor = executor.make(io_);
    bool released = false;
    // The handler runs inside poll(), on a thread that is then running the scheduler, while the
    // lock is still held. The lease is destroyed as the handler returns, so the eviction has to be
    // deferred. Capturing by reference works because poll() is called before these locals go away.
    asio::post(lease_executor, [&] {
      ConnectionLease lease(client);
      lease.arm(first, lease_executor);
      released = true;
    });
    io_.restart();
    // Runs the handler and then whatever became ready through it; poll() returns without blocking
    // while the eviction waits for the lock.
    io_.poll();
    ASSERT_TRUE(released) << executor.name;
    EXPECT_TRUE(client.slot()->cached.has_value()) << executor.name;  // waiting for the lock
    held->unlock();
    io_.restart();
    // The unlock makes the waiting task ready, and this second poll() carries it through to
    // clearing the slot.
    io_.poll();
    EXPECT_EQ(cached(client), nullptr) << executor.name;
  }
}

}  // namespace
}  // namespace prax::sorvik::test
