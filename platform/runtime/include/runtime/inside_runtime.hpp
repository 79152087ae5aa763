#pragma once

#include <boost/asio/any_io_executor.hpp>

namespace platform::runtime {

// True when this thread is running the scheduler under `executor`, i.e. work started now
// happens inside the runtime rather than during its teardown. A strand counts as inside
// when its scheduler runs on this thread, whether or not the strand itself is executing
// here: work may queue on it either way. Executors that cannot tell are trusted; an empty
// executor is never inside.
bool inside_runtime(const boost::asio::any_io_executor& executor);

}  // namespace platform::runtime
