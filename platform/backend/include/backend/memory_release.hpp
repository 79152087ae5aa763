#pragma once

// How the plugin process hands the memory of large answers back to the system.
//
// glibc's allocator keeps what a thread frees in that thread's arena, one arena per busy
// thread, and raises its threshold for mapping large blocks each time one is freed, after
// which large blocks too stay in the arenas. The plugin has some forty threads (the worker
// pool and gRPC's own), and successive large answers land on different ones, so every
// arena keeps the high-water mark of the largest answer it saw: hundreds of MiB after a
// few minutes of a dashboard of large panels. Measured against jemalloc and mimalloc
// (bench/large_answers_bench.cpp), the cheapest policy that stays bounded is glibc's own,
// set up as follows:
//   - two arenas instead of one per thread;
//   - blocks from 128 KiB up mapped on their own, so they go back when freed;
//   - after an answer of at least kLargeAnswerBytes, the free memory of every arena
//     handed back (malloc_trim).
// Under the sanitizers, whose allocators replace glibc's, none of this applies.

#include <cstddef>

namespace platform::backend {

inline constexpr std::size_t kLargeAnswerBytes = std::size_t{1} << 20;

// Sets the allocator up as above; called at start-up, before the process starts its
// threads. False when the policy does not apply (a sanitizer build) and nothing was done.
bool set_up_memory_release();

// After an answer of `answer_bytes` went out and was released: hands the free memory
// back when the answer was large and set_up_memory_release() took effect. True when it did.
bool release_memory_after_answer(std::size_t answer_bytes);

}  // namespace platform::backend
