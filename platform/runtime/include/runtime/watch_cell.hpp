#pragma once

#include <memory>
#include <mutex>
#include <shared_mutex>
#include <utility>
#include <variant>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

#include "runtime/detail/completion.hpp"
#include "runtime/detail/wait_queue.hpp"

namespace platform::runtime {

namespace asio = boost::asio;

// A value shared between one writer and one waiting reader. Readers copy or inspect it
// under a shared lock; the writer replaces or edits it under the exclusive lock and then
// signals a change. Changes made while nobody waits are folded into one pending signal
// (a queue with room for one signal, offered without waiting), so the writer never waits.
// Thread-safe; meant for one waiter at a time.
template <typename T>
class WatchCell {
 public:
  WatchCell(asio::any_io_executor executor, T initial)
      : value_(std::move(initial)),
        changes_(std::make_shared<detail::WaitQueue<std::monostate>>(std::move(executor), 1)) {}

  WatchCell(const WatchCell&) = delete;
  WatchCell& operator=(const WatchCell&) = delete;

  void set(T value) {
    {
      std::unique_lock lock(mutex_);
      value_ = std::move(value);
    }
    notify();
  }

  // Edits the value in place under the exclusive lock, then signals a change. `edit` must
  // not touch this cell.
  template <typename Edit>
  void modify(Edit&& edit) {
    {
      std::unique_lock lock(mutex_);
      std::forward<Edit>(edit)(value_);
    }
    notify();
  }

  T get() const {
    std::shared_lock lock(mutex_);
    return value_;
  }

  // Calls `inspect(const T&)` under the shared lock and returns what it returns; keep it
  // short, the writer waits for it.
  template <typename Inspect>
  auto read(Inspect&& inspect) const {
    std::shared_lock lock(mutex_);
    return std::forward<Inspect>(inspect)(std::as_const(value_));
  }

  // Waits for a change. A change signalled since the previous wait completes it at once.
  // Completes with success on a change, channel_closed once the cell is closed (the writer
  // is gone), operation_aborted when cancelled (a pending change signal is kept).
  // Signature: void(boost::system::error_code).
  // Executors and cancellation as for a channel's receive (see make_bounded_channel): the
  // completion runs on the handler's executor, or on the cell's for a handler without one,
  // and the wait may be cancelled from any thread; race it with select_either.
  template <typename CompletionToken>
  auto async_wait_changed(CompletionToken&& token) {
    return asio::async_initiate<CompletionToken, void(boost::system::error_code)>(
        [](auto handler, std::shared_ptr<detail::WaitQueue<std::monostate>> changes) {
          auto fallback = changes->executor();
          changes->async_receive(detail::forward_associations(
              std::move(handler), fallback, [](auto& handler, Received<std::monostate> change) {
                std::move(handler)(change ? boost::system::error_code{} : change.error());
              }));
        },
        token, changes_);
  }

  // Coroutine form of async_wait_changed: completes with the same error code (never
  // throws), as the channels' coroutine forms do.
  asio::awaitable<boost::system::error_code> changed() {
    auto [ec] = co_await async_wait_changed(asio::as_tuple(asio::use_awaitable));
    co_return ec;
  }

  // Marks the writer gone: the waiter (now and later) sees channel_closed, even when a
  // change is pending. The value can still be read.
  void close() noexcept { changes_->close(); }
  bool is_closed() const noexcept { return changes_->ended(); }

 private:
  void notify() {
    std::monostate signal;
    changes_->offer(signal);  // full: a change is pending already
  }

  mutable std::shared_mutex mutex_;
  T value_;
  std::shared_ptr<detail::WaitQueue<std::monostate>> changes_;
};
// The writer's handle on a shared cell: closes the cell when destroyed, so the reader
// learns that the writer is gone. Move-only.
template <typename T>
class WatchWriter {
 public:
  WatchWriter() = default;
  explicit WatchWriter(std::shared_ptr<WatchCell<T>> cell) : cell_(std::move(cell)) {}
  WatchWriter(WatchWriter&&) noexcept = default;
  WatchWriter& operator=(WatchWriter&& other) noexcept {
    if (this != &other) {
      if (cell_) cell_->close();
      cell_ = std::move(other.cell_);
    }
    return *this;
  }
  ~WatchWriter() {
    if (cell_) cell_->close();
  }

  WatchCell<T>& operator*() const noexcept { return *cell_; }
  WatchCell<T>* operator->() const noexcept { return cell_.get(); }

 private:
  std::shared_ptr<WatchCell<T>> cell_;
};

}  // namespace platform::runtime
