#pragma once

// Hand-overs through gRPC, told to ThreadSanitizer.
//
// gRPC, its Abseil and its completion queues are not instrumented. When a thread of ours
// starts an operation (StartCall, StartRead, StartWrite, Finish, a unary call) and gRPC
// later runs a reaction on one of its own threads, the order between the two is kept
// inside gRPC, where ThreadSanitizer cannot see it, and every access of the reaction to
// memory the starting thread wrote would be reported as a race. So the bridges say it
// themselves:
//   - hand_to_grpc(object, start) around each call that starts an operation: everything
//     this thread did before is released at `object`, and what gRPC itself does inside the
//     call on this thread (filling its operation sets, serialising the message) is not
//     recorded, since its other side (gRPC's completion of the operation) runs in gRPC's
//     own code, with which no annotation of ours can pair it;
//   - acquire_from_grpc(object) first thing in each reaction on that object, and
//     release_to_grpc(object) as it returns when it started nothing, so that OnDone's
//     acquire covers every reaction (and what gRPC read on its thread before it);
//   - an object gRPC calls into (a reactor) is constructed unrecorded(): gRPC's threads
//     read its virtual table (and gRPC's part of it) before the first reaction can acquire
//     it, and its construction is ordered before those reads by the hand-over that follows.
//     A reactor that gRPC's OnDone deletes is deleted unrecorded() for the same reason at
//     the other end: gRPC reads it on its threads up to OnDone, ordered by gRPC alone.
// Everything here is a no-op in builds without ThreadSanitizer.
//
// The other direction, a reaction handing a value to the Asio workers, needs nothing: it
// goes through our channels, Asio's queues and std::mutex, all instrumented.

#include <utility>

#if defined(__SANITIZE_THREAD__)
#define PLATFORM_RUNTIME_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define PLATFORM_RUNTIME_TSAN 1
#endif
#endif

#if defined(PLATFORM_RUNTIME_TSAN)
#include <sanitizer/tsan_interface.h>

// ThreadSanitizer's dynamic annotations (the ones Abseil's ABSL_ANNOTATE_IGNORE_* use).
extern "C" void AnnotateIgnoreReadsBegin(const char* file, int line);
extern "C" void AnnotateIgnoreReadsEnd(const char* file, int line);
extern "C" void AnnotateIgnoreWritesBegin(const char* file, int line);
extern "C" void AnnotateIgnoreWritesEnd(const char* file, int line);
#endif

namespace platform::runtime::detail {

// Everything this thread did so far happens before whatever follows a later
// acquire_from_grpc(object) on any thread. Call it while `object` is still alive.
inline void release_to_grpc([[maybe_unused]] const void* object) noexcept {
#if defined(PLATFORM_RUNTIME_TSAN)
  __tsan_release(const_cast<void*>(object));
#endif
}

// Takes over what every release_to_grpc(object) before it published.
inline void acquire_from_grpc([[maybe_unused]] const void* object) noexcept {
#if defined(PLATFORM_RUNTIME_TSAN)
  __tsan_acquire(const_cast<void*>(object));
#endif
}

// Runs `f` and gives back its result, with ThreadSanitizer recording none of the memory
// accesses this thread makes inside it (synchronisation still counts).
template <typename F>
decltype(auto) unrecorded(F&& f) {
#if defined(PLATFORM_RUNTIME_TSAN)
  struct Scope {
    Scope() {
      AnnotateIgnoreReadsBegin(__FILE__, __LINE__);
      AnnotateIgnoreWritesBegin(__FILE__, __LINE__);
    }
    ~Scope() {
      AnnotateIgnoreWritesEnd(__FILE__, __LINE__);
      AnnotateIgnoreReadsEnd(__FILE__, __LINE__);
    }
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;
  } scope;
#endif
  return std::forward<F>(f)();
}

// Runs `start`, a call into gRPC that starts an operation on `object` (which must be
// alive), as the header comment describes.
template <typename Start>
void hand_to_grpc(const void* object, Start&& start) {
  release_to_grpc(object);
  unrecorded(std::forward<Start>(start));
}

}  // namespace platform::runtime::detail
