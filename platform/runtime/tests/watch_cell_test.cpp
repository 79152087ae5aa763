#include "runtime/watch_cell.hpp"

#include <exception>
#include <memory>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "coroutine_test_support.hpp"

namespace platform::runtime {
namespace {

using boost::system::error_code;
using testing::run_until_done;

TEST(WatchCellTest, SetAndModifyAreSeenByGetAndRead) {
  asio::io_context context;
  WatchCell<std::set<int>> cell(context.get_executor(), {});
  cell.modify([](std::set<int>& ids) {
    ids.insert(12);
    ids.insert(3);
  });
  EXPECT_EQ(cell.get(), (std::set<int>{3, 12}));
  auto ordered = cell.read([](const std::set<int>& ids) { return std::vector<int>(ids.begin(), ids.end()); });
  EXPECT_EQ(ordered, (std::vector<int>{3, 12}));
  cell.set({7});
  EXPECT_EQ(cell.get(), (std::set<int>{7}));
}

TEST(WatchCellTest, ChangesBeforeTheWaitAreFoldedIntoOneSignal) {
  asio::io_context context;
  WatchCell<int> cell(context.get_executor(), 0);
  cell.set(1);
  cell.set(2);
  EXPECT_EQ(run_until_done(context, cell.changed()), error_code{});
  EXPECT_EQ(cell.get(), 2);
  // No further change: the next wait stays pending.
  std::optional<error_code> outcome;
  cell.async_wait_changed([&](error_code ec) { outcome = ec; });
  context.restart();
  context.poll();
  EXPECT_FALSE(outcome.has_value());
  cell.set(3);
  context.restart();
  context.poll();
  ASSERT_TRUE(outcome.has_value());
  EXPECT_FALSE(*outcome);
}

TEST(WatchCellTest, ClosingWakesTheWaiterWithClosed) {
  asio::io_context context;
  auto cell = std::make_shared<WatchCell<int>>(context.get_executor(), 0);
  std::optional<error_code> outcome;
  cell->async_wait_changed([&](error_code ec) { outcome = ec; });
  context.poll();
  { WatchWriter<int> writer(cell); }  // the writer goes away
  context.restart();
  context.poll();
  ASSERT_TRUE(outcome.has_value());
  EXPECT_EQ(*outcome, asio::experimental::error::channel_closed);
  EXPECT_EQ(run_until_done(context, cell->changed()), asio::experimental::error::channel_closed);
}

// The writer's departure outranks a change it signalled before leaving.
TEST(WatchCellTest, ClosingWinsOverAPendingChange) {
  asio::io_context context;
  WatchCell<int> cell(context.get_executor(), 0);
  cell.set(1);
  cell.close();
  EXPECT_TRUE(cell.is_closed());
  EXPECT_EQ(run_until_done(context, cell.changed()), asio::experimental::error::channel_closed);
  EXPECT_EQ(cell.get(), 1);
}

// A cancelled wait must not swallow the next change, even when the cancellation arrives
// after the wait has already been woken.
TEST(WatchCellTest, CancelledWaitsLoseNoChange) {
  asio::io_context context;
  WatchCell<int> cell(context.get_executor(), 0);
  for (int round = 0; round < 3; ++round) {
    asio::cancellation_signal cancel;
    std::optional<error_code> outcome;
    cell.async_wait_changed(asio::bind_cancellation_slot(cancel.slot(), [&](error_code ec) { outcome = ec; }));
    context.restart();
    context.poll();
    if (round == 2) cell.set(100);  // woken and cancelled in the same instant
    cancel.emit(asio::cancellation_type::terminal);
    context.restart();
    context.poll();
    ASSERT_TRUE(outcome.has_value());
  }
  cell.set(5);
  EXPECT_EQ(run_until_done(context, cell.changed()), error_code{});
  EXPECT_EQ(cell.get(), 5);
}

TEST(WatchCellTest, WriterOnAnotherThreadWakesTheWaiter) {
  asio::io_context context;
  WatchCell<int> cell(context.get_executor(), 0);
  std::optional<error_code> changed;
  asio::co_spawn(context, cell.changed(), [&](std::exception_ptr, error_code ec) { changed = ec; });
  context.poll();  // the waiter is waiting now
  ASSERT_FALSE(changed.has_value());
  std::thread writer([&] { cell.modify([](int& v) { v = 42; }); });
  // The waiting keeps the context busy: run_one blocks until the writer's change arrives.
  context.restart();
  while (!changed.has_value() && context.run_one_for(testing::kHangGuard) > 0) {
  }
  writer.join();
  ASSERT_TRUE(changed.has_value());
  EXPECT_EQ(*changed, error_code{});
  EXPECT_EQ(cell.get(), 42);
}

// The coroutine form reports its cancellation as a value, as the channels' forms do, and
// the change that follows is still seen.
TEST(WatchCellTest, CancelledCoroutineWaitCompletesWithAbortedAsAValue) {
  asio::io_context context;
  WatchCell<int> cell(context.get_executor(), 0);
  asio::cancellation_signal cancel;
  std::exception_ptr failure;
  std::optional<error_code> outcome;
  asio::co_spawn(context, cell.changed(),
                 asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e, error_code ec) {
                   failure = e;
                   outcome = ec;
                 }));
  context.poll();
  ASSERT_FALSE(outcome.has_value());
  cancel.emit(asio::cancellation_type::terminal);
  context.restart();
  context.poll();
  EXPECT_FALSE(failure);
  ASSERT_TRUE(outcome.has_value());
  EXPECT_EQ(*outcome, asio::error::operation_aborted);
  cell.set(1);
  EXPECT_EQ(run_until_done(context, cell.changed()), error_code{});
}

}  // namespace
}  // namespace platform::runtime
