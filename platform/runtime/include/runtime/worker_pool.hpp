#pragma once

#include <cstddef>
#include <thread>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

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
  asio::any_io_executor executor() noexcept { return context_.get_executor(); }
  std::size_t size() const noexcept { return threads_.size(); }

  // Lets the workers return once no work is left (pending handlers still run).
  void release();
  // Stops the scheduler at once; unfinished coroutines are left suspended.
  void stop();
  // Waits for every worker to return. Never call it from a worker.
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
