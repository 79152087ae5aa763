// Releasing a lease never waits: it may run while an abandoned coroutine unwinds.

#include "prax_sorvik/connection_lease.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <runtime/inside_runtime.hpp>

namespace prax::sorvik {

void release_connection_lease(ConnectionLease& lease) noexcept {
  if (!lease.connection_) return;
  auto connection = std::move(lease.connection_);
  lease.connection_.reset();
  const auto& slot = lease.client_.slot();
  if (auto lock = slot->mutex.try_lock()) {
    if (slot->cached && slot->cached->connection == connection) slot->cached.reset();
    return;
  }
  // A strand (as a server call's scope arms its leases) counts as inside when its
  // scheduler runs here: the eviction task may queue on it either way.
  if (!platform::runtime::inside_runtime(lease.executor_)) return;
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
