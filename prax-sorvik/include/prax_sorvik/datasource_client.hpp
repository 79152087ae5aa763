#pragma once

// The per-data-source handle on the store and its cached connection: one authenticated
// connection stream per data source, opened lazily, reused until its token-derived
// deadline, and replaced when it closes or is invalidated.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "prax_sorvik/error.hpp"
#include <runtime/async_mutex.hpp>
#include <store_client/client.hpp>
#include <store_client/connection.hpp>

namespace prax::sorvik {

namespace asio = boost::asio;

// The limits and the clock of the store road. Production uses the defaults; tests shorten
// the limits and drive the clock by hand so that long waits cost milliseconds.
struct StoreTimings {
  // Covers the whole credential exchange (channel readiness, request, answer).
  std::chrono::steady_clock::duration exchange_limit = std::chrono::seconds(15);
  // Covers one whole native query: lock, open, operation, invalidation and retry.
  std::chrono::steady_clock::duration native_query_limit = std::chrono::seconds(60);
  // The monotonic clock that connection deadlines are measured on; empty = steady_clock.
  std::function<std::chrono::steady_clock::time_point()> clock;
  // Handed to every connection opened (the keep-alive period).
  store_client::ConnectionTimings connection;

  std::chrono::steady_clock::time_point now() const { return clock ? clock() : std::chrono::steady_clock::now(); }
};

// The data source's settings as they were when its handle was built. Immutable.
struct DatasourceSettings {
  std::string endpoint;
  std::string tenant;
  std::string bucket;
  std::string client_secret;
};

// The cached connection: reused only strictly before `deadline`.
struct StoreConnection {
  std::shared_ptr<store_client::SorvikConnection> connection;
  std::chrono::steady_clock::time_point deadline;
};

namespace detail {
class SharedOpen;
}

// At most one cached connection, and at most one open of a new one in flight, behind an
// async mutex. The open runs as a task of its own that every concurrent caller joins, so
// concurrent first calls cause a single open and reuse its connection, and a caller that
// gives up mid-way leaves the open to those still waiting.
// `cached` and `opening` may only be read or changed while `mutex` is held.
class StoreConnectionSlot {
 public:
  explicit StoreConnectionSlot(asio::any_io_executor executor) : mutex(std::move(executor)) {}

  platform::runtime::AsyncMutex mutex;
  std::optional<StoreConnection> cached;
  // The open in flight while `cached` is empty; it clears itself when it ends (an open
  // abandoned by all its callers may stay until the next call replaces it).
  std::shared_ptr<detail::SharedOpen> opening;
};

// The handle on the store for one data source. Copies share the gRPC channel, the
// settings record and the slot; nothing here changes after construction.
class DatasourceClient {
 public:
  // `executor` serves the slot's mutex; any executor of the runtime will do.
  DatasourceClient(store_client::SorvikClient client, DatasourceSettings settings, asio::any_io_executor executor,
                   StoreTimings timings = {});

  const store_client::SorvikClient& client() const noexcept { return client_; }
  const DatasourceSettings& settings() const noexcept { return *settings_; }
  const std::shared_ptr<StoreConnectionSlot>& slot() const noexcept { return slot_; }
  const StoreTimings& timings() const noexcept { return *timings_; }

 private:
  store_client::SorvikClient client_;
  std::shared_ptr<const DatasourceSettings> settings_;
  std::shared_ptr<StoreConnectionSlot> slot_;
  std::shared_ptr<const StoreTimings> timings_;
};

// How long a connection opened with a token of `expires_in_seconds` may be reused: one
// second for lifetimes up to 31 s, else the lifetime less 30 s, at most one day. The 30 s
// margin keeps a connection from outliving its token mid-operation.
std::chrono::seconds connection_time_to_live(std::uint64_t expires_in_seconds) noexcept;

// The text of the runtime's elapsed-time-limit error.
// Outward text: keep byte for byte.
inline constexpr std::string_view kElapsedText = "deadline has elapsed";
Error elapsed_time_limit_error();

// The error value carrying a failed store call's status (code and message).
Error store_status_error(const grpc::Status& status);

// Hands out the data source's connection: the cached one when it is still before its
// deadline and not closed, otherwise a new one (credential exchange under the exchange
// limit, then the stream open), which is cached for the next callers. A call that finds an
// open in flight waits for that one instead of starting its own.
// Completes with a shared reference to the connection, or with the exchange's status, the
// elapsed-time-limit error, or the open's status, unchanged, of the open this call started
// (a call that waited for another's failed open makes its own attempt); the slot is empty
// after any failure. Cancelling it throws operation_aborted into the caller and changes
// nothing for the other callers: an open in flight goes on for those still waiting, and is
// abandoned (leaving the slot empty) only when its last waiter has left.
asio::awaitable<Result<std::shared_ptr<store_client::SorvikConnection>>> get_store_connection(DatasourceClient client);

// Forgets `connection` if, and only if, the slot still holds that very object; a newer
// connection stored by another caller stays. Completes once done; cancelling it while it
// waits for the lock changes nothing.
asio::awaitable<void> invalidate_store_connection(DatasourceClient client,
                                                  std::shared_ptr<store_client::SorvikConnection> connection);

}  // namespace prax::sorvik
