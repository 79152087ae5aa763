/*
 * Runs one io_context on a fixed set of named threads. The work guard made in the constructor
 * keeps run() from returning while idle; release() drops it so the workers finish what is queued,
 * whereas stop() also halts the context, and the destructor stops before joining.
 */
#include "runtime/worker_pool.hpp"

#include <charconv>
#include <cstdlib>
#include <cstring>
#include <string>

#include <pthread.h>

namespace platform::runtime {

namespace {

void name_current_thread(const char* name) {
  // pthread_setname_np refuses names longer than 15 bytes, so cut it first.
  const std::string truncated = std::string(name).substr(0, 15);
  pthread_setname_np(pthread_self(), truncated.c_str());
}

}  // namespace

WorkerPool::WorkerPool(std::size_t threads)
    : context_(static_cast<int>(threads == 0 ? default_worker_count() : threads)),
      work_(asio::make_work_guard(context_)) {
  const std::size_t count = threads == 0 ? default_worker_count() : threads;
  threads_.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    threads_.emplace_back([this] {
      name_current_thread(kThreadName);
      context_.run();
    });
  }
}

WorkerPool::~WorkerPool() {
  stop();
  join();
}

void WorkerPool::release() { work_.reset(); }

void WorkerPool::stop() {
  work_.reset();
  context_.stop();
}

void WorkerPool::join() {
  for (auto& thread : threads_) {
    // joinable() turns false after a join, so a repeated call skips threads already joined.
    if (thread.joinable() && thread.get_id() != std::this_thread::get_id()) thread.join();
  }
}

std::size_t WorkerPool::default_worker_count() {
  if (const char* value = std::getenv("PRAX_WORKER_THREADS")) {
    std::size_t parsed = 0;
    const char* end = value + std::strlen(value);
    auto [ptr, ec] = std::from_chars(value, end, parsed);
    // The whole string must parse: "8" gives 8, while "8x", "0" and "-1" fall through to the
    // hardware count.
    if (ec == std::errc() && ptr == end && parsed > 0) return parsed;
  }
  const unsigned hardware = std::thread::hardware_concurrency();
  return hardware == 0 ? 1 : hardware;
}

}  // namespace platform::runtime
