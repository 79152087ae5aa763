#include "runtime/own_strand.hpp"

#include <chrono>
#include <future>

#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

#include "runtime/worker_pool.hpp"

namespace platform::runtime {
namespace {

using namespace std::chrono_literals;

// Only a broken test waits this long.
constexpr auto kBound = 10s;

TEST(OwnStrandTest, SchedulerOfUnwrapsEveryStrand) {
  asio::io_context io;
  const asio::any_io_executor plain = io.get_executor();
  EXPECT_EQ(scheduler_of(plain), plain);
  EXPECT_EQ(scheduler_of(asio::make_strand(plain)), plain);
  EXPECT_EQ(scheduler_of(asio::make_strand(asio::any_io_executor(asio::make_strand(plain)))), plain);
  EXPECT_EQ(scheduler_of(asio::make_strand(io.get_executor())), plain);
  EXPECT_EQ(own_strand(asio::make_strand(plain)).get_inner_executor(), plain);
}

// A strand made from a busy strand's executor runs while that strand is still busy.
TEST(OwnStrandTest, RunsWhileTheStarterStrandIsBusy) {
  WorkerPool pool(2);
  const asio::any_io_executor starter = asio::make_strand(pool.executor());
  std::promise<void> own_ran;
  std::promise<bool> starter_saw_it;
  asio::post(starter, [&] {
    asio::post(own_strand(starter), [&] { own_ran.set_value(); });
    // The starter's strand stays busy until the other strand has run, or the bound passes.
    starter_saw_it.set_value(own_ran.get_future().wait_for(kBound) == std::future_status::ready);
  });
  EXPECT_TRUE(starter_saw_it.get_future().get()) << "the new strand waited for the starter's";
}

}  // namespace
}  // namespace platform::runtime
