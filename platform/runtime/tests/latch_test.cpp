#include "runtime/detail/latch.hpp"

#include <optional>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "coroutine_test_support.hpp"

namespace platform::runtime {
namespace {

using testing::run_until_done;

TEST(Latch, EveryWaitBeforeTheOpeningCompletesWhenItOpens) {
  asio::io_context context;
  detail::Latch latch(context.get_executor());
  std::vector<std::optional<boost::system::error_code>> outcomes(3);
  for (auto& outcome : outcomes) {
    asio::co_spawn(context, latch.wait(),
                   [&outcome](std::exception_ptr, boost::system::error_code ec) { outcome = ec; });
  }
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

TEST(Latch, WaitAfterTheOpeningCompletesAtOnceAndOpeningTwiceIsHarmless) {
  asio::io_context context;
  detail::Latch latch(context.get_executor());
  latch.open();
  latch.open();
  EXPECT_TRUE(latch.is_open());
  EXPECT_FALSE(run_until_done(context, latch.wait()));
  EXPECT_FALSE(run_until_done(context, latch.wait()));
}

TEST(Latch, CancellingOneWaitStopsOnlyThatWait) {
  asio::io_context context;
  detail::Latch latch(context.get_executor());
  asio::cancellation_signal cancel;
  std::optional<boost::system::error_code> cancelled;
  std::optional<boost::system::error_code> kept;
  asio::co_spawn(context, latch.wait(),
                 asio::bind_cancellation_slot(
                     cancel.slot(), [&](std::exception_ptr, boost::system::error_code ec) { cancelled = ec; }));
  asio::co_spawn(context, latch.wait(), [&](std::exception_ptr, boost::system::error_code ec) { kept = ec; });
  context.poll();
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

}  // namespace
}  // namespace platform::runtime
