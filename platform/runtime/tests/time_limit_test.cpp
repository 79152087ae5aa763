/*
 * Checks with_time_limit, which runs an awaitable against a deadline and gives back its result, or
 * an empty result when time runs out. The shared helper sleeps on a timer and sets a flag when its
 * frame unwinds, so a test can see whether the work was really torn down. Exceptions from the work
 * must reach the caller.
 */
#include "runtime/time_limit.hpp"

#include <chrono>
#include <stdexcept>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <gtest/gtest.h>

#include "coroutine_test_support.hpp"

namespace platform::runtime {
namespace {

using namespace std::chrono_literals;
using testing::run_until_done;

// Records whether the guarded scope was left, by any path.
struct Guard {
  // Keeps a reference because the guard dies with the coroutine while the flag is read afterwards
  // by the test.
  explicit Guard(bool& released) : released_(released) {}
  ~Guard() { released_ = true; }
  bool& released_;
};

asio::awaitable<std::string> answer_after(std::chrono::milliseconds delay, bool& released) {
  Guard guard(released);
  asio::steady_timer timer(co_await asio::this_coro::executor, delay);
  co_await timer.async_wait(asio::use_awaitable);
  co_return "answer";
}

TEST(TimeLimit, WorkFinishingInTimeGivesItsResult) {
  asio::io_context context;
  bool released = false;
  auto result = run_until_done(context, with_time_limit(200ms, answer_after(1ms, released)));
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(*result, "answer");
  EXPECT_TRUE(released);
}

TEST(TimeLimit, TimeOutAbandonsTheWorkAndRunsItsGuardsBeforeCompleting) {
  asio::io_context context;
  bool released = false;
  const auto started = std::chrono::steady_clock::now();
  auto check = [&]() -> asio::awaitable<bool> {
    auto result = co_await with_time_limit(20ms, answer_after(10s, released));
    EXPECT_FALSE(result.has_value());
    // Already unwound when the time-out is reported, not later.
    co_return released;
  };
  EXPECT_TRUE(run_until_done(context, check()));
  // Two seconds is far below the 10 s of work, so passing proves that the work was not waited for.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
}

TEST(TimeLimit, VoidWorkAndExceptionsPassThrough) {
  asio::io_context context;
  auto quick = []() -> asio::awaitable<void> { co_return; };
  EXPECT_TRUE(run_until_done(context, with_time_limit(100ms, quick())).has_value());
  auto failing = []() -> asio::awaitable<int> {
    throw std::runtime_error("broken");
    // Never reached, but it makes the lambda a coroutine. Without it the throw would happen in the
    // call failing() itself, before with_time_limit was involved.
    co_return 0;
  };
  EXPECT_THROW(run_until_done(context, with_time_limit(100ms, failing())), std::runtime_error);
}

}  // namespace
}  // namespace platform::runtime
