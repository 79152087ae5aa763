// Releasing a lease never waits: it may run while an abandoned coroutine unwinds.

#include "prax_sorvik/connection_lease.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace prax::sorvik {

namespace {

// True when this thread is running the scheduler under the executor, i.e. the release
// happens inside the runtime rather than during its teardown. A strand (as a server call's
// scope arms its leases) counts as inside when its scheduler runs on this thread, whether
// or not the strand itself is executing here: the eviction task may queue on it either way.
// Executors that cannot tell are trusted.
bool inside_runtime(const asio::any_io_executor& executor) {
  if (!executor) return false;
  if (const auto* io = executor.target<asio::io_context::executor_type>()) return io->running_in_this_thread();
  if (const auto* strand = executor.target<asio::strand<asio::any_io_executor>>()) {
    return inside_runtime(strand->get_inner_executor());
  }
  if (const auto* strand = executor.target<asio::strand<asio::io_context::executor_type>>()) {
    return strand->get_inner_executor().running_in_this_thread();
  }
  return true;
}

}  // namespace

void release_connection_lease(ConnectionLease& lease) noexcept {
  if (!lease.connection_) return;
  auto connection = std::move(lease.connection_);
  lease.connection_.reset();
  const auto& slot = lease.client_.slot();
  if (auto lock = slot->mutex.try_lock()) {
    if (slot->cached && slot->cached->connection == connection) slot->cached.reset();
    return;
  }
  if (!inside_runtime(lease.executor_)) return;
  try {
    asio::co_spawn(lease.executor_, evict_connection_task(slot, connection), asio::detached);
  } catch (...) {
    // Only an allocation failure gets here; the connection then stays until its deadline
    // or its next failure, which is no worse than a release outside the runtime.
  }
}

asio::awaitable<void> evict_connection_task(std::shared_ptr<StoreConnectionSlot> slot,
                                            std::weak_ptr<store_client::SorvikConnection> connection) {
  auto lock = co_await slot->mutex.lock();
  if (!lock) co_return;
  if (auto alive = connection.lock()) {
    if (slot->cached && slot->cached->connection == alive) slot->cached.reset();
  }
}

}  // namespace prax::sorvik
