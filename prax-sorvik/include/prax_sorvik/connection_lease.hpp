#pragma once

// The guard held while one operation runs on a data source's connection. An operation
// abandoned half-way (its coroutine cancelled) may leave traffic on the stream, so a lease
// destroyed while armed evicts its connection from the slot.

#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "prax_sorvik/datasource_client.hpp"
#include <store_client/connection.hpp>

namespace prax::sorvik {

class ConnectionLease {
 public:
  // Disarmed.
  explicit ConnectionLease(DatasourceClient client) : client_(std::move(client)) {}
  ~ConnectionLease() { release_connection_lease(*this); }

  ConnectionLease(const ConnectionLease&) = delete;
  ConnectionLease& operator=(const ConnectionLease&) = delete;

  // Arms the lease on `connection`; `executor` is where an eviction that cannot take the
  // slot's lock at once is started.
  void arm(std::shared_ptr<store_client::SorvikConnection> connection, asio::any_io_executor executor) {
    connection_ = std::move(connection);
    executor_ = std::move(executor);
  }
  // The operation has returned, whatever its outcome: nothing to evict any more.
  void disarm() noexcept { connection_.reset(); }
  bool armed() const noexcept { return connection_ != nullptr; }

 private:
  friend void release_connection_lease(ConnectionLease& lease) noexcept;

  DatasourceClient client_;
  std::shared_ptr<store_client::SorvikConnection> connection_;
  asio::any_io_executor executor_;
};

// What destroying a lease does; never waits. Disarmed: nothing. Armed: when the slot's
// lock is free, the leased connection is removed from the slot (if it is still there);
// when the lock is busy, evict_connection_task is started detached on the lease's executor,
// provided this thread is running the scheduler under that executor (for a strand: the
// scheduler the strand runs on). A release on any other thread, as during the runtime's own
// teardown, does nothing. The lease is disarmed afterwards.
void release_connection_lease(ConnectionLease& lease) noexcept;

// Waits for the slot's lock and removes `connection` from the slot if it still exists and
// is the very connection the slot holds. Completes when done; nobody waits for it.
asio::awaitable<void> evict_connection_task(std::shared_ptr<StoreConnectionSlot> slot,
                                            std::weak_ptr<store_client::SorvikConnection> connection);

}  // namespace prax::sorvik
