#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace platform::runtime::testing {

// Counts something that happens on another thread (a server's, a worker's), so that a test
// waits for it to have happened instead of for time to pass. Thread-safe.
class HappeningCount {
 public:
  void mark() {
    std::lock_guard lock(mutex_);
    ++count_;
    changed_.notify_all();
  }

  int count() const {
    std::lock_guard lock(mutex_);
    return count_;
  }

  // Waits until it has happened at least `times` times. False when that has not come after
  // `guard`, which only a hang reaches: the guard is no time the test expects to pass.
  bool wait_for(int times = 1, std::chrono::seconds guard = std::chrono::seconds(60)) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, guard, [&] { return count_ >= times; });
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  int count_ = 0;  // guarded by mutex_
};

}  // namespace platform::runtime::testing
