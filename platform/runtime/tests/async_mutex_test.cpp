/*
 * Checks AsyncMutex through try_lock, async_lock with a callback and the coroutine form lock().
 * The io_context tests poll by hand, so a waiter's handler runs only inside poll() and the state
 * between two steps can be checked. The last test uses a real thread pool and counts overlapping
 * holders instead.
 */
#include "runtime/async_mutex.hpp"

#include <atomic>
#include <future>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "coroutine_test_support.hpp"

namespace platform::runtime {
namespace {

using LockResult = std::expected<AsyncMutexLock, boost::system::error_code>;

TEST(AsyncMutexTest, TryLockFailsWhileHeldAndSucceedsAfterRelease) {
  asio::io_context context;
  AsyncMutex mutex(context.get_executor());
  auto first = mutex.try_lock();
  ASSERT_TRUE(first.has_value());
  EXPECT_TRUE(first->owns_lock());
  EXPECT_FALSE(mutex.try_lock().has_value());
  first.reset();
  EXPECT_TRUE(mutex.try_lock().has_value());
}

TEST(AsyncMutexTest, WaiterGetsTheLockWhenTheHolderReleasesFromAnotherThread) {
  asio::io_context context;
  AsyncMutex mutex(context.get_executor());
  auto held = mutex.try_lock();
  ASSERT_TRUE(held);
  std::optional<LockResult> waiter;
  mutex.async_lock([&](LockResult r) { waiter.emplace(std::move(r)); });
  context.poll();
  EXPECT_FALSE(waiter.has_value());
  std::thread releaser([lock = std::move(*held)]() mutable { lock.unlock(); });
  // Joining before the next poll() ensures the release has finished, so an empty result afterwards
  // means the lock was not handed on.
  releaser.join();
  // A poll() that runs out of work leaves the context stopped, and a stopped context runs no
  // handlers until restart().
  context.restart();
  context.poll();
  ASSERT_TRUE(waiter.has_value());
  ASSERT_TRUE(waiter->has_value());
  EXPECT_FALSE(mutex.try_lock().has_value());  // the waiter holds it now
}

TEST(AsyncMutexTest, CancelledWaitDoesNotTakeTheMutex) {
  asio::io_context context;
  AsyncMutex mutex(context.get_executor());
  auto held = mutex.try_lock();
  asio::cancellation_signal cancel;
  std::optional<LockResult> waiter;
  mutex.async_lock(asio::bind_cancellation_slot(cancel.slot(), [&](LockResult r) { waiter.emplace(std::move(r)); }));
  context.poll();
  cancel.emit(asio::cancellation_type::terminal);
  context.restart();
  context.poll();
  ASSERT_TRUE(waiter.has_value());
  ASSERT_FALSE(waiter->has_value());
  EXPECT_EQ(waiter->error(), asio::error::operation_aborted);
  // The cancelled waiter must be out of line by now: had it kept its place, this release would
  // pass the lock to it and the try_lock below would fail.
  held.reset();
  EXPECT_TRUE(mutex.try_lock().has_value());
}

// A cancelled waiter leaves the line: the lock passes over it to the next waiter.
TEST(AsyncMutexTest, ReleasePassesOverACancelledWaiterToTheNextOne) {
  asio::io_context context;
  AsyncMutex mutex(context.get_executor());
  auto held = mutex.try_lock();
  ASSERT_TRUE(held);
  asio::cancellation_signal cancel;
  std::optional<LockResult> cancelled;
  std::optional<LockResult> next;
  mutex.async_lock(asio::bind_cancellation_slot(cancel.slot(), [&](LockResult r) { cancelled.emplace(std::move(r)); }));
  mutex.async_lock([&](LockResult r) { next.emplace(std::move(r)); });
  context.poll();
  cancel.emit(asio::cancellation_type::terminal);
  // Released before the context runs again, so the cancelled waiter's handler has not run yet; the
  // lock must still go to the second waiter.
  held.reset();
  context.restart();
  context.poll();
  ASSERT_TRUE(cancelled.has_value());
  EXPECT_EQ(cancelled->error(), asio::error::operation_aborted);
  ASSERT_TRUE(next.has_value());
  ASSERT_TRUE(next->has_value());
  EXPECT_FALSE(mutex.try_lock().has_value());
  next.reset();  // the lock goes with it
  EXPECT_TRUE(mutex.try_lock().has_value());
}

// Coroutines on several threads hold the lock across a suspension; no two are ever inside.
TEST(AsyncMutexTest, HeldAcrossSuspensionsExcludesOthers) {
  asio::thread_pool pool(4);
  AsyncMutex mutex(pool.get_executor());
  std::atomic<int> inside{0};
  std::atomic<int> overlaps{0};
  std::atomic<int> entries{0};
  auto worker = [&]() -> asio::awaitable<void> {
    for (int i = 0; i < 50; ++i) {
      auto lock = co_await mutex.lock();
      if (!lock) co_return;
      if (inside.fetch_add(1) != 0) ++overlaps;
      asio::steady_timer pause(co_await asio::this_coro::executor, std::chrono::microseconds(50));
      co_await pause.async_wait(asio::use_awaitable);
      // Counted out before `lock` is destroyed at the end of the iteration; the other way round,
      // the next holder could still see 1 and report a false overlap.
      inside.fetch_sub(1);
      ++entries;
    }
  };
  std::vector<std::future<void>> done;
  for (int w = 0; w < 4; ++w) done.push_back(asio::co_spawn(pool, worker(), asio::use_future));
  // The bounded wait turns a lost hand-over into a failed assertion here instead of an endless
  // wait.
  for (auto& d : done) ASSERT_EQ(d.wait_for(testing::kHangGuard), std::future_status::ready);
  EXPECT_EQ(overlaps.load(), 0);
  // 4 workers times 50 rounds; a worker that left early on a failed lock would make it less.
  EXPECT_EQ(entries.load(), 200);
  pool.join();
}

}  // namespace
}  // namespace platform::runtime
