// Store connections: the per-data-source slot, its reuse rule and its replacement.

#include <algorithm>
#include <utility>

#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <fmt/format.h>

#include <runtime/time_limit.hpp>

#include "prax_sorvik/datasource_client.hpp"

namespace prax::sorvik {

namespace {

using store_client::SorvikConnection;

// Seconds taken off a token's lifetime, so that a cached connection is replaced before its token
// runs out.
constexpr std::uint64_t kTokenMarginSeconds = 30;
constexpr std::uint64_t kLongestTimeToLiveSeconds = 86'400;

// A lock wait that completes with an error was cancelled: keep unwinding the abandoned
// coroutine as Asio does for every other cancelled wait.
asio::awaitable<platform::runtime::AsyncMutexLock> lock_slot(StoreConnectionSlot& slot) {
  auto lock = co_await slot.mutex.lock();
  if (!lock) throw boost::system::system_error(lock.error());
  co_return std::move(*lock);
}

}  // namespace

// Settings, slot and timings sit behind shared pointers, so copies of a client passed into
// coroutines use the same cached connection and the same lock.
DatasourceClient::DatasourceClient(store_client::SorvikClient client, DatasourceSettings settings,
                                   asio::any_io_executor executor, StoreTimings timings)
    : client_(std::move(client)),
      settings_(std::make_shared<const DatasourceSettings>(std::move(settings))),
      slot_(std::make_shared<StoreConnectionSlot>(std::move(executor))),
      timings_(std::make_shared<const StoreTimings>(std::move(timings))) {}

// A token of 3600 seconds gives 3570, one of 100'000 gives the ceiling of 86'400, and one of 30 or
// less gives 1. The early return also keeps the unsigned subtraction from wrapping around.
std::chrono::seconds connection_time_to_live(std::uint64_t expires_in_seconds) noexcept {
  if (expires_in_seconds <= kTokenMarginSeconds) return std::chrono::seconds(1);
  const std::uint64_t seconds = std::min(expires_in_seconds - kTokenMarginSeconds, kLongestTimeToLiveSeconds);
  return std::chrono::seconds(static_cast<std::int64_t>(seconds));
}

Error elapsed_time_limit_error() { return Error(std::string(kElapsedText)); }

Error store_status_error(const grpc::Status& status) {
  return Error(fmt::format("status: {}, message: \"{}\"", grpc_code_name(status.error_code()),
                           status.error_message()));
}

// The slot's lock is held through the token exchange and the open, so callers arriving together
// wait for one open and then find its connection cached. The client is taken by value, which keeps
// the slot alive while this coroutine is suspended.
asio::awaitable<Result<std::shared_ptr<SorvikConnection>>> get_store_connection(DatasourceClient client) {
  using Answer = Result<std::shared_ptr<SorvikConnection>>;
  StoreConnectionSlot& slot = *client.slot();
  auto lock = co_await lock_slot(slot);

  if (slot.cached) {
    if (client.timings().now() < slot.cached->deadline && !store_client::is_closed(*slot.cached->connection)) {
      co_return slot.cached->connection;
    }
    // Past its deadline or closed: the slot stays empty until a new open succeeds.
    slot.cached.reset();
  }

  auto token = co_await platform::runtime::with_time_limit(
      client.timings().exchange_limit,
      store_client::exchange_client_credentials(client.client(), client.settings().client_secret));
  // Two results are nested here: the outer one is empty when the time limit ran out, the inner one
  // carries the store's status. The outer must be checked before the inner is read.
  if (!token) co_return Answer(std::unexpect, elapsed_time_limit_error());
  if (!*token) co_return Answer(std::unexpect, store_status_error(token->error()));
  const auto time_to_live = connection_time_to_live((*token)->expires_in_seconds());

  auto opened = co_await store_client::open_connection(client.client(), std::move(*(*token)->mutable_access_token()),
                                                       client.timings().connection);
  if (!opened) co_return Answer(std::unexpect, store_status_error(opened.error()));

  auto connection = std::make_shared<SorvikConnection>(std::move(*opened));
  // The deadline counts from the end of the open, so the time spent opening draws on the token
  // margin.
  slot.cached = StoreConnection{connection, client.timings().now() + time_to_live};
  co_return connection;
}

asio::awaitable<void> invalidate_store_connection(DatasourceClient client,
                                                  std::shared_ptr<SorvikConnection> connection) {
  StoreConnectionSlot& slot = *client.slot();
  auto lock = co_await lock_slot(slot);
  // Another caller may have replaced the connection while this one waited for the lock; comparing
  // pointers keeps a late report from dropping the newer connection. Holders of the old one keep
  // it through their shared pointers.
  if (slot.cached && slot.cached->connection == connection) slot.cached.reset();
}

}  // namespace prax::sorvik
