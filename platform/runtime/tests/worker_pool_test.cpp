#include "runtime/worker_pool.hpp"

#include <pthread.h>

#include <future>
#include <string>

#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

namespace platform::runtime {
namespace {

TEST(WorkerPool, RunsPostedWorkOnNamedWorkers) {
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

TEST(WorkerPool, WorkerCountComesFromTheEnvironment) {
  ::setenv("PRAX_WORKER_THREADS", "3", 1);
  EXPECT_EQ(WorkerPool::default_worker_count(), 3u);
  ::setenv("PRAX_WORKER_THREADS", "zero", 1);
  EXPECT_GE(WorkerPool::default_worker_count(), 1u);
  ::unsetenv("PRAX_WORKER_THREADS");
}

}  // namespace
}  // namespace platform::runtime
