/*
 * Tells whether the calling thread is currently running the io_context behind an executor, looking
 * through a strand to the executor it wraps.
 */
#include "runtime/inside_runtime.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

namespace platform::runtime {

namespace asio = boost::asio;

bool inside_runtime(const asio::any_io_executor& executor) {
  if (!executor) return false;
  if (const auto* io = executor.target<asio::io_context::executor_type>()) return io->running_in_this_thread();
  if (const auto* strand = executor.target<asio::strand<asio::any_io_executor>>()) {
    return inside_runtime(strand->get_inner_executor());
  }
  if (const auto* strand = executor.target<asio::strand<asio::io_context::executor_type>>()) {
    return strand->get_inner_executor().running_in_this_thread();
  }
  // An executor of any other type counts as inside, so true alone does not prove it.
  return true;
}

}  // namespace platform::runtime
