#pragma once

// The test store's clock: one thread that runs tasks once their time has come (scripted
// pauses, delayed answers). Stopping drops every task not yet run, so nothing scripted can
// outlive the server.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

namespace testing::store::detail {

class Scheduler {
 public:
  using Clock = std::chrono::steady_clock;
  using Task = std::function<void()>;

  Scheduler();
  ~Scheduler();
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  // Runs `task` on the scheduler's thread after `delay`; tasks due at the same instant run
  // in the order they were posted. After stop() the task is dropped at once.
  void post_after(std::chrono::milliseconds delay, Task task);
  // Ends the thread and drops pending tasks (idempotent; not from a task).
  void stop();

 private:
  void run();

  std::mutex mutex_;
  std::condition_variable wake_;
  std::multimap<std::pair<Clock::time_point, std::uint64_t>, Task> tasks_;
  std::uint64_t next_sequence_ = 0;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace testing::store::detail
