/*
 * Tunes glibc's allocator once and, after a large answer, hands free heap memory back to the
 * system. The trim depends on set_up, which is true only when both settings were accepted.
 */
#include "backend/memory_release.hpp"

#include <atomic>

#include <malloc.h>

namespace platform::backend {
namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

constexpr int kArenas = 2;
constexpr int kOwnMappingBytes = 128 * 1024;

std::atomic<bool> set_up{false};

}  // namespace

bool set_up_memory_release() {
  if constexpr (kSanitized) return false;
  // mallopt answers 1 on success; a refused setting leaves glibc's default in force.
  const bool arenas = mallopt(M_ARENA_MAX, kArenas) == 1;
  // Setting the threshold also stops glibc from raising it by itself, so blocks of 128 KiB and
  // more keep getting their own mapping, which is unmapped on free.
  const bool mapping = mallopt(M_MMAP_THRESHOLD, kOwnMappingBytes) == 1;
  set_up.store(arenas && mapping, std::memory_order_relaxed);
  return set_up.load(std::memory_order_relaxed);
}

bool release_memory_after_answer(std::size_t answer_bytes) {
  if (answer_bytes < kLargeAnswerBytes || !set_up.load(std::memory_order_relaxed)) return false;
  malloc_trim(0);
  return true;
}

}  // namespace platform::backend
