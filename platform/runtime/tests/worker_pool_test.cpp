#include "runtime/worker_pool.hpp"

#include <functional>
#include <future>
#include <string>

#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>
#include <gtest/gtest.h>
#include <pthread.h>

namespace platform::runtime {
namespace {

TEST(WorkerPoolTest, RunsPostedWorkOnNamedWorkers) {
  WorkerPool pool(2);
  EXPECT_EQ(pool.size(), 2u);
  std::promise<std::string> name;
  asio::post(pool.executor(), [&] {
    char buffer[32] = {};
    pthread_getname_np(pthread_self(), buffer, sizeof buffer);
    name.set_value(buffer);
  });
  // The 15-byte prefix Linux keeps of "grafana-plugin-worker-thread".
  EXPECT_EQ(name.get_future().get(), "grafana-plugin-");
}

// Hand-overs from a worker stay on it (no wake-up of another worker) unless the code asks
// for a fork explicitly, as asio::post does.
TEST(WorkerPoolTest, HandOversFromAWorkerAreContinuations) {
  WorkerPool pool(2);
  const auto executor = pool.executor();
  EXPECT_EQ(asio::query(executor, asio::execution::relationship), asio::execution::relationship.continuation);
  const auto forked = asio::prefer(executor, asio::execution::relationship.fork);
  EXPECT_EQ(asio::query(forked, asio::execution::relationship), asio::execution::relationship.fork);

  // A chain of hand-overs, each started from the previous one on a worker, all completes.
  std::promise<int> done;
  std::function<void(int)> step = [&](int left) {
    if (left == 0) {
      done.set_value(0);
      return;
    }
    executor.execute([&step, left] { step(left - 1); });
  };
  asio::post(executor, [&] { step(1000); });
  EXPECT_EQ(done.get_future().get(), 0);
}

TEST(WorkerPoolTest, WorkerCountComesFromTheEnvironment) {
  ::setenv("PRAX_WORKER_THREADS", "3", 1);
  EXPECT_EQ(WorkerPool::default_worker_count(), 3u);
  ::setenv("PRAX_WORKER_THREADS", "zero", 1);
  EXPECT_GE(WorkerPool::default_worker_count(), 1u);
  ::unsetenv("PRAX_WORKER_THREADS");
}

}  // namespace
}  // namespace platform::runtime
