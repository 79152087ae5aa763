/*
 * Tests start coroutines that wait on a latch, then open it and check how each wait ended. The
 * first three tests run an io_context by hand on the test thread, so they decide what has happened
 * before each step: poll() runs whatever is ready, and restart() lets a context that ran out of
 * work run again. The last test uses real threads, and there only the promises and joins set the
 * order.
 */
#include "runtime/latch.hpp"

#include <atomic>
#include <future>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <gtest/gtest.h>

#include "coroutine_test_support.hpp"
#include "runtime/worker_pool.hpp"

namespace platform::runtime {
namespace {

using testing::kHangGuard;
using testing::run_until_done;

TEST(LatchTest, EveryWaitBeforeTheOpeningCompletesWhenItOpens) {
  asio::io_context context;
  Latch latch(context.get_executor());
  // An empty optional means the wait has not completed, which an error code alone could not tell
  // from success. The handlers hold references to the elements, so the vector must not grow.
  std::vector<std::optional<boost::system::error_code>> outcomes(3);
  for (auto& outcome : outcomes) {
    asio::co_spawn(context, latch.wait(),
                   [&outcome](std::exception_ptr, boost::system::error_code ec) { outcome = ec; });
  }
  // Lets all three coroutines start and suspend; without it the latch would open before any wait
  // had begun.
  context.poll();
  for (const auto& outcome : outcomes) EXPECT_FALSE(outcome.has_value());
  latch.open();
  context.restart();
  context.poll();
  for (const auto& outcome : outcomes) {
    ASSERT_TRUE(outcome.has_value());
    EXPECT_FALSE(*outcome);
  }
}

TEST(LatchTest, WaitAfterTheOpeningCompletesAtOnceAndOpeningTwiceIsHarmless) {
  asio::io_context context;
  Latch latch(context.get_executor());
  latch.open();
  latch.open();
  EXPECT_TRUE(latch.is_open());
  EXPECT_FALSE(run_until_done(context, latch.wait()));
  EXPECT_FALSE(run_until_done(context, latch.wait()));
}

TEST(LatchTest, CancellingOneWaitStopsOnlyThatWait) {
  asio::io_context context;
  Latch latch(context.get_executor());
  asio::cancellation_signal cancel;
  std::optional<boost::system::error_code> cancelled;
  std::optional<boost::system::error_code> kept;
  asio::co_spawn(context, latch.wait(),
                 asio::bind_cancellation_slot(
                     cancel.slot(), [&](std::exception_ptr, boost::system::error_code ec) { cancelled = ec; }));
  asio::co_spawn(context, latch.wait(), [&](std::exception_ptr, boost::system::error_code ec) { kept = ec; });
  context.poll();
  // Emitted between two polls, so no handler runs at the same time. The wait reports the
  // cancellation as an error code, not as an exception.
  cancel.emit(asio::cancellation_type::terminal);
  context.restart();
  context.poll();
  ASSERT_TRUE(cancelled.has_value());
  EXPECT_EQ(*cancelled, asio::error::operation_aborted);
  EXPECT_FALSE(kept.has_value());
  latch.open();
  context.restart();
  context.poll();
  ASSERT_TRUE(kept.has_value());
  EXPECT_FALSE(*kept);
}

// Waits start on a worker pool while threads outside it open the latch at the same time:
// each wait, whether it began before, during or after an opening, completes once.
TEST(LatchTest, OpeningFromSeveralThreadsWhileWaitsBeginCompletesEveryWaitOnce) {
  WorkerPool pool(4);
  Latch latch(pool.executor());
  constexpr int kWaits = 64;
  std::atomic<int> succeeded{0};
  std::atomic<int> completions{0};
  std::promise<void> all_completed;
  std::promise<void> go;
  // Shared, because every opener waits on its own copy.
  std::shared_future<void> start = go.get_future().share();
  for (int wait = 0; wait < kWaits; ++wait) {
    asio::co_spawn(asio::make_strand(pool.executor()), latch.wait(),
                   [&](std::exception_ptr, boost::system::error_code ec) {
                     if (!ec) ++succeeded;
                     // The increment is atomic, so just one handler sees 64 and sets the promise;
                     // a repeated completion would show in the final count.
                     if (++completions == kWaits) all_completed.set_value();
                   });
  }
  std::vector<std::jthread> openers;
  for (int opener = 0; opener < 3; ++opener) {
    openers.emplace_back([&latch, start] {
      start.wait();
      latch.open();
    });
  }
  go.set_value();
  const bool all_in_time = all_completed.get_future().wait_for(kHangGuard) == std::future_status::ready;
  // Joins the openers, which refer to the latch.
  openers.clear();
  // A wait that never completed stays queued: stopping the pool drops it unrun.
  if (!all_in_time) pool.stop();
  pool.release();
  // The handlers refer to locals, and the last may still be running after it set the promise, so
  // the workers are joined before any assertion can return.
  pool.join();
  ASSERT_TRUE(all_in_time) << "a wait never completed";
  EXPECT_EQ(succeeded.load(), kWaits);
  EXPECT_EQ(completions.load(), kWaits);
  EXPECT_TRUE(latch.is_open());
}

}  // namespace
}  // namespace platform::runtime
