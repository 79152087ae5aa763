// Store connections: the per-data-source slot, its reuse rule and its replacement.

#include "prax_sorvik/datasource_client.hpp"

#include <algorithm>
#include <utility>

#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <fmt/format.h>

#include "detail/shared_open.hpp"

namespace prax::sorvik {

namespace {

using store_client::SorvikConnection;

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

DatasourceClient::DatasourceClient(store_client::SorvikClient client, DatasourceSettings settings,
                                   asio::any_io_executor executor, StoreTimings timings)
    : client_(std::move(client)),
      settings_(std::make_shared<const DatasourceSettings>(std::move(settings))),
      slot_(std::make_shared<StoreConnectionSlot>(std::move(executor))),
      timings_(std::make_shared<const StoreTimings>(std::move(timings))) {}

std::chrono::seconds connection_time_to_live(std::uint64_t expires_in_seconds) noexcept {
  if (expires_in_seconds <= kTokenMarginSeconds) return std::chrono::seconds(1);
  const std::uint64_t seconds = std::min(expires_in_seconds - kTokenMarginSeconds, kLongestTimeToLiveSeconds);
  return std::chrono::seconds(static_cast<std::int64_t>(seconds));
}

Error elapsed_time_limit_error() { return Error(std::string(kElapsedText)); }

Error store_status_error(const grpc::Status& status) {
  return Error(fmt::format("status: {}, message: \"{}\"", grpc_code_name(status.error_code()), status.error_message()));
}

asio::awaitable<Result<std::shared_ptr<SorvikConnection>>> get_store_connection(DatasourceClient client) {
  StoreConnectionSlot& slot = *client.slot();
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  for (;;) {
    std::optional<detail::SharedOpen::Waiter> waiter;
    bool own_open = false;
    {
      auto lock = co_await lock_slot(slot);
      if (slot.cached) {
        if (client.timings().now() < slot.cached->deadline && !store_client::is_closed(*slot.cached->connection)) {
          co_return slot.cached->connection;
        }
        // Past its deadline or closed: the slot stays empty until a new open succeeds.
        slot.cached.reset();
      }
      if (slot.opening) {
        if (auto joined = slot.opening->join(executor)) waiter.emplace(std::move(*joined));
      }
      if (!waiter) {
        auto [opening, first] = detail::SharedOpen::start(client, executor);
        slot.opening = std::move(opening);
        waiter.emplace(std::move(first));
        own_open = true;
      }
    }
    auto outcome = co_await waiter->outcome();
    // A failed open is the answer only of the call that started it; each call that merely
    // waited for it makes an attempt of its own, as if it had found the slot empty.
    if (outcome || own_open) co_return outcome;
  }
}

asio::awaitable<void> invalidate_store_connection(DatasourceClient client,
                                                  std::shared_ptr<SorvikConnection> connection) {
  StoreConnectionSlot& slot = *client.slot();
  auto lock = co_await lock_slot(slot);
  if (slot.cached && slot.cached->connection == connection) slot.cached.reset();
}

}  // namespace prax::sorvik
