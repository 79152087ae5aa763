#include "detail/scheduler.hpp"

#include <exception>

namespace testing::store::detail {

Scheduler::Scheduler() : thread_([this] { run(); }) {}

Scheduler::~Scheduler() { stop(); }

void Scheduler::post_after(std::chrono::milliseconds delay, Task task) {
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return;  // dropped outside the lock, below
    tasks_.emplace(std::pair{Clock::now() + delay, next_sequence_++}, std::move(task));
  }
  wake_.notify_one();
}

void Scheduler::stop() {
  std::multimap<std::pair<Clock::time_point, std::uint64_t>, Task> dropped;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    dropped.swap(tasks_);
  }
  wake_.notify_one();
  if (thread_.joinable()) thread_.join();
  // `dropped` is destroyed here, without the lock: a task's captures may post again.
}

void Scheduler::run() {
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    if (tasks_.empty()) {
      wake_.wait(lock);
      continue;
    }
    const auto due = tasks_.begin()->first.first;
    if (Clock::now() < due) {
      wake_.wait_until(lock, due);
      continue;
    }
    Task task = std::move(tasks_.begin()->second);
    tasks_.erase(tasks_.begin());
    lock.unlock();
    try {
      task();
    } catch (...) {
      // A scripted step has nobody to report to; the test sees the missing answer.
    }
    task = nullptr;
    lock.lock();
  }
}

}  // namespace testing::store::detail
