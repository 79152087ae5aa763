/*
 * Tests pass a single value from a sender to a receiver and check what each side learns when the
 * other goes away. A receive ends in a Received, which holds either the value or an error:
 * channel_closed when nothing can come any more, operation_aborted when the wait was cancelled.
 * Receives run on an io_context that the test thread drives, while the sender may be used from any
 * point in the test, once from another thread.
 */
#include "runtime/one_shot.hpp"

#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "coroutine_test_support.hpp"

namespace platform::runtime {
namespace {

using testing::run_until_done;
namespace channel_error = asio::experimental::error;

TEST(OneShotTest, ReceiverGetsTheValueSetFromAnotherThread) {
  asio::io_context context;
  auto [tx, rx] = make_one_shot<std::unique_ptr<std::string>>(context.get_executor());
  // The thread owns the sender, and the payload can only be moved, so the value must pass through
  // without a copy. The send may come before or after the receive begins.
  std::thread setter([tx = std::move(tx)]() mutable { EXPECT_TRUE(tx.send(std::make_unique<std::string>("reply"))); });
  auto received = run_until_done(context, rx.receive());
  setter.join();
  ASSERT_TRUE(received.has_value());
  EXPECT_EQ(**received, "reply");
  // The one reply has been taken: a second wait reports closed instead of hanging.
  EXPECT_EQ(run_until_done(context, rx.receive()).error(), channel_error::channel_closed);
}

TEST(OneShotTest, SenderDroppedWithoutValueIsSeenAsClosed) {
  asio::io_context context;
  auto [tx, rx] = make_one_shot<int>(context.get_executor());
  std::optional<Received<int>> outcome;
  rx.async_receive([&](Received<int> r) { outcome = r; });
  // Puts the wait in place first, so that dropping the sender has to end a wait already pending.
  context.poll();
  EXPECT_FALSE(outcome.has_value());
  { auto gone = std::move(tx); }
  context.restart();
  context.poll();
  ASSERT_TRUE(outcome.has_value());
  EXPECT_EQ(outcome->error(), channel_error::channel_closed);
}

TEST(OneShotTest, SendAfterTheReceiverIsGoneFailsAndSecondSendFails) {
  asio::io_context context;
  {
    auto [tx, rx] = make_one_shot<int>(context.get_executor());
    rx.close();
    // The sender sees the closing at once, without the context having run.
    EXPECT_TRUE(tx.is_closed());
    EXPECT_FALSE(tx.send(1));
  }
  auto [tx, rx] = make_one_shot<int>(context.get_executor());
  EXPECT_TRUE(tx.send(1));
  EXPECT_FALSE(tx.send(2));
  // The first value was kept until a receive asked for it, and the refused 2 did not replace it.
  EXPECT_EQ(run_until_done(context, rx.receive()).value(), 1);
}

TEST(OneShotTest, CancelledWaitStillLetsTheLaterReplyThrough) {
  asio::io_context context;
  auto [tx, rx] = make_one_shot<int>(context.get_executor());
  asio::cancellation_signal cancel;
  std::optional<Received<int>> outcome;
  rx.async_receive(asio::bind_cancellation_slot(cancel.slot(), [&](Received<int> r) { outcome = r; }));
  context.poll();
  cancel.emit(asio::cancellation_type::terminal);
  context.restart();
  context.poll();
  ASSERT_TRUE(outcome.has_value());
  EXPECT_EQ(outcome->error(), asio::error::operation_aborted);
  // The cancelled wait neither closed the channel nor used up its one value, so the send is
  // accepted and the next receive gets 5.
  EXPECT_TRUE(tx.send(5));
  context.restart();
  EXPECT_EQ(run_until_done(context, rx.receive()).value(), 5);
}

TEST(OneShotTest, DefaultConstructedReceiverReportsClosed) {
  asio::io_context context;
  // It has no sender, so a receive must end at once instead of waiting for one.
  OneShotReceiver<int> rx;
  EXPECT_EQ(run_until_done(context, rx.receive()).error(), channel_error::channel_closed);
}

}  // namespace
}  // namespace platform::runtime
