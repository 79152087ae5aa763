#pragma once

// One open of a data source's connection (the credential exchange, then the stream open),
// shared by every call that waits for that connection. It runs as a task of its own rather
// than on the coroutine of the call that started it: a call that gives up (its time limit,
// the host's deadline or Shutdown) then takes only itself away, and the open goes on for the
// calls still waiting. Only when the last of them has left is the open abandoned.

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/strand.hpp>

#include "prax_sorvik/datasource_client.hpp"
#include "prax_sorvik/error.hpp"
#include <runtime/one_shot.hpp>
#include <store_client/connection.hpp>

namespace prax::sorvik::detail {

using ConnectionOutcome = Result<std::shared_ptr<store_client::SorvikConnection>>;

// The exchange under the exchange limit, then the open; no slot is touched. Completes with
// the new connection and its deadline, or with the exchange's status, the elapsed-time-limit
// error or the open's status. Cancelling it abandons the running call.
asio::awaitable<Result<StoreConnection>> open_store_connection(const DatasourceClient& client);

class SharedOpen : public std::enable_shared_from_this<SharedOpen> {
 public:
  // One call waiting for the open. Leaves it when destroyed before the outcome was taken.
  class Waiter {
   public:
    Waiter(Waiter&& other) noexcept
        : open_(std::move(other.open_)), outcome_(std::move(other.outcome_)), taken_(other.taken_) {}
    Waiter& operator=(Waiter&&) = delete;
    ~Waiter();

    // Completes with the open's outcome (copies of one outcome go to every waiter), or
    // with an error value when the open ended without one. Cancelling it throws
    // operation_aborted into the caller; the waiter then leaves once destroyed.
    asio::awaitable<ConnectionOutcome> outcome();

   private:
    friend class SharedOpen;
    Waiter(std::shared_ptr<SharedOpen> open, platform::runtime::OneShotReceiver<ConnectionOutcome> outcome)
        : open_(std::move(open)), outcome_(std::move(outcome)) {}

    std::shared_ptr<SharedOpen> open_;
    platform::runtime::OneShotReceiver<ConnectionOutcome> outcome_;
    bool taken_ = false;
  };

  // Starts the open of `client`'s connection on a strand of its own on the scheduler beneath
  // `executor`, with the caller as its first waiter. On success the open stores the new
  // connection in the slot, and forgets itself there, before any waiter hears of it. The
  // caller holds the slot's lock and records the open as the slot's `opening`.
  static std::pair<std::shared_ptr<SharedOpen>, Waiter> start(DatasourceClient client,
                                                              const asio::any_io_executor& executor);

  // One more waiter; none once the open has ended or been abandoned (the caller then
  // starts a new one). `executor` serves the waiter's completion.
  std::optional<Waiter> join(const asio::any_io_executor& executor);

 private:
  explicit SharedOpen(asio::strand<asio::any_io_executor> strand) : strand_(std::move(strand)) {}

  Waiter add_waiter(const asio::any_io_executor& executor);  // mutex_ held
  void leave();
  // Ends the open: hands a copy of `outcome` to every waiter still there.
  void publish(const ConnectionOutcome& outcome);
  bool abandoned();

  static asio::awaitable<void> run(std::shared_ptr<SharedOpen> self, DatasourceClient client);

  const asio::strand<asio::any_io_executor> strand_;
  // Emitted only on strand_: the task's cancellation, once every waiter has left.
  asio::cancellation_signal abandon_;

  std::mutex mutex_;
  std::vector<platform::runtime::OneShotSender<ConnectionOutcome>> waiters_;  // guarded by mutex_
  std::size_t waiting_ = 0;                                                   // guarded by mutex_
  bool ended_ = false;                                                        // guarded by mutex_
  bool abandoned_ = false;                                                    // guarded by mutex_
};

}  // namespace prax::sorvik::detail
