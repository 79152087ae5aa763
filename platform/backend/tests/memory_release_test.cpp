// The allocator set-up of the plugin process: what a large answer leaves behind in the
// arenas goes back to the system after it, and a small answer costs nothing.

#include "backend/memory_release.hpp"

#include <algorithm>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace platform::backend {
namespace {

std::size_t resident_bytes() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stoull(line.substr(line.find(':') + 1)) * 1024;
  }
  return 0;
}

// Blocks below the own-mapping size, written and freed on several threads, each thread
// leaving one more block after them that outlives the rest (in `kept`), as a long-lived
// allocation does: the freed run then sits below it and the allocator cannot simply
// shorten its heap. That is what the decoding of a large answer leaves in the arenas.
void allocate_and_free_on_threads(std::size_t total_bytes, std::vector<std::unique_ptr<char[]>>& kept) {
  constexpr std::size_t kBlock = 64 * 1024;
  constexpr int kThreads = 4;
  kept.resize(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([total_bytes, &pin = kept[t]] {
      std::vector<std::unique_ptr<char[]>> blocks;
      for (std::size_t done = 0; done < total_bytes / kThreads; done += kBlock) {
        blocks.emplace_back(new char[kBlock]);
        std::fill_n(blocks.back().get(), kBlock, 'x');
      }
      pin.reset(new char[kBlock]);  // as large as a block, so it comes from past them
    });
  }
  for (auto& thread : threads) thread.join();
}

TEST(MemoryReleaseTest, ALargeAnswerHandsTheFreedMemoryBack) {
  if (!set_up_memory_release()) {
    EXPECT_FALSE(release_memory_after_answer(kLargeAnswerBytes));
    GTEST_SKIP() << "the sanitizers' allocator is in charge";
  }
  constexpr std::size_t kFreed = 96u << 20;
  std::vector<std::unique_ptr<char[]>> kept;
  allocate_and_free_on_threads(kFreed, kept);
  const std::size_t before = resident_bytes();
  EXPECT_FALSE(release_memory_after_answer(kLargeAnswerBytes - 1));
  EXPECT_TRUE(release_memory_after_answer(kLargeAnswerBytes));
  const std::size_t after = resident_bytes();
  EXPECT_LT(after + kFreed / 2, before) << "before " << before << ", after " << after;
}

}  // namespace
}  // namespace platform::backend
