#pragma once

#include <cstddef>
#include <thread>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/execution/relationship.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/prefer.hpp>

namespace platform::runtime {

namespace asio = boost::asio;

// The process's multi-threaded scheduler: one io_context run by a fixed set of worker
// threads. Every coroutine of the plugin runs here.
class WorkerPool {
 public:
  // Thread name of every worker; Linux keeps only the first 15 bytes of it.
  static constexpr const char* kThreadName = "grafana-plugin-worker-thread";

  // Starts `threads` workers; 0 means default_worker_count().
  explicit WorkerPool(std::size_t threads = 0);
  ~WorkerPool();  // stop() and join()

  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  asio::io_context& context() noexcept { return context_; }
  // The executor every coroutine runs on. Work it hands on from a worker (a channel's
  // completion, a resumed coroutine, a strand's next handler) is marked a continuation: it
  // runs on the same worker once the current handler returns, instead of waking a sleeping
  // worker for it. Waking one costs tens of microseconds on a VM and most hand-overs are
  // followed by the handing worker going idle, so this keeps a call on one thread. When
  // more than one handler is ready, the worker that takes one still wakes another for the
  // rest, and work handed in from outside the pool (gRPC's threads) wakes a worker as usual.
  asio::any_io_executor executor() noexcept {
    return asio::prefer(context_.get_executor(), asio::execution::relationship.continuation);
  }
  std::size_t size() const noexcept { return threads_.size(); }

  // Lets the workers return once no work is left (pending handlers still run).
  void release();
  // Stops the scheduler at once; unfinished coroutines are left suspended.
  void stop();
  // Waits for every worker to return. Called from a worker, it skips that worker (a thread
  // cannot join itself), which then still has to be joined from outside the pool before
  // the pool is destroyed.
  void join();

  // The worker count: the environment variable PRAX_WORKER_THREADS when it holds a
  // positive number, otherwise the machine's hardware concurrency (at least 1).
  static std::size_t default_worker_count();

 private:
  asio::io_context context_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
};

}  // namespace platform::runtime
