#pragma once

// Strands for tasks that must not share their starter's strand. A task started from inside
// a host call (the store connection's driver, say) would otherwise queue behind every piece
// of that call's CPU work, and the call behind the task's.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

namespace platform::runtime {

namespace asio = boost::asio;

// The scheduler beneath `executor`: the executor itself, or, for a strand (however deeply
// nested), the executor the innermost strand runs on.
inline asio::any_io_executor scheduler_of(asio::any_io_executor executor) {
  for (;;) {
    if (const auto* strand = executor.target<asio::strand<asio::any_io_executor>>()) {
      // A copy first: assigning to `executor` destroys the strand the reference points into.
      asio::any_io_executor inner = strand->get_inner_executor();
      executor = std::move(inner);
      continue;
    }
    if (const auto* strand = executor.target<asio::strand<asio::io_context::executor_type>>()) {
      return strand->get_inner_executor();
    }
    return executor;
  }
}

// A new strand directly on the scheduler beneath `executor`: serialised with nothing but
// what is posted to it, whichever strand the caller runs on.
inline asio::strand<asio::any_io_executor> own_strand(const asio::any_io_executor& executor) {
  return asio::make_strand(scheduler_of(executor));
}

}  // namespace platform::runtime
