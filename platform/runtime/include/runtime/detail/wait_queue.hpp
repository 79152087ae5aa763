#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/channel_error.hpp>
#include <boost/system/error_code.hpp>

#include "runtime/detail/completion.hpp"

namespace platform::runtime {

namespace asio = boost::asio;

// What a receive completes with: the next value, or an error code that is one of
//   asio::experimental::error::channel_closed: no value will ever come (every sender is
//     gone and every value sent before that has been received);
//   asio::error::operation_aborted: the receive was cancelled; no value was taken.
template <typename T>
using Received = std::expected<T, boost::system::error_code>;

enum class TrySendResult { sent, full, closed };

namespace detail {

inline const boost::system::error_code kClosed = asio::experimental::error::channel_closed;
inline const boost::system::error_code kAborted = asio::error::operation_aborted;

// One waiting operation, whatever its handler: the handler, work on the handler's executor
// so that the executor stays alive while the operation waits, and the number by which the
// registration in the handler's cancellation slot (made by the queue that owns the waiter)
// names it.
template <typename Result>
class Waiter {
 public:
  explicit Waiter(std::uint64_t id) : id_(id) {}
  virtual ~Waiter() = default;

  std::uint64_t id() const noexcept { return id_; }

  // Posts the handler with `result` onto its executor; the waiter goes with it.
  static void complete(std::unique_ptr<Waiter> waiter, Result result) {
    Waiter& self = *waiter;
    self.post(std::move(waiter), std::move(result));
  }

 private:
  virtual void post(std::unique_ptr<Waiter> self, Result result) = 0;

  const std::uint64_t id_;
};

template <typename Result, typename Handler>
class WaiterFor final : public Waiter<Result> {
 public:
  WaiterFor(std::uint64_t id, Handler handler, const asio::any_io_executor& fallback)
      : Waiter<Result>(id), handler_(std::move(handler)), work_(asio::make_work_guard(handler_, fallback)) {}

 private:
  void post(std::unique_ptr<Waiter<Result>> self, Result result) override {
    auto executor = work_.get_executor();
    execute_later(executor, [self = std::move(self), result = std::move(result)]() mutable {
      auto& waiter = static_cast<WaiterFor&>(*self);
      // The slot is left as it is. Clearing it here would destroy the registration while
      // the slot's owner may be emitting into it on another thread: a handler without an
      // executor of its own (a raw parallel group's, say) completes on the queue's
      // executor, not where its cancellation comes from. The registration stays until the
      // owner reuses or clears the slot, and a cancellation that reaches it from now on
      // finds no waiter with its number and does nothing.
      auto handler = std::move(waiter.handler_);
      self.reset();
      std::move(handler)(std::move(result));
    });
  }

  Handler handler_;
  asio::executor_work_guard<asio::associated_executor_t<Handler, asio::any_io_executor>> work_;
};

// The waiting core under the runtime's channels: a buffer of at most `capacity` values (0:
// a value passes only from a waiting sender to a waiting receiver), at most one waiting
// receiver and a first-come-first-served line of senders waiting for room.
//
// Every completion is posted onto its handler's executor (the queue's own executor for a
// handler without one) after the mutex is released; nothing runs inside send, receive or
// close. A waiting operation is cancelled through its handler's cancellation slot: it is
// taken out of the queue under the mutex, so that exactly one of "cancelled" and
// "completed" happens to it, and a cancelled send's value is dropped. The queue touches
// the slot only while it starts the wait, so the cancellation may be emitted on any
// thread, whichever executor the completion runs on. The queue is always owned by a
// shared_ptr (a slot registration holds it).
//
// Two ways to end it: close_sending() (no value will come any more: the receiver gets what
// is buffered and what waiting senders hold, then channel_closed) and close() (nobody
// receives any more: buffered values are destroyed at once, every waiting and later
// operation completes with channel_closed).
template <typename T>
class WaitQueue : public std::enable_shared_from_this<WaitQueue<T>> {
 public:
  WaitQueue(asio::any_io_executor executor, std::size_t capacity)
      : executor_(std::move(executor)), capacity_(capacity) {}

  WaitQueue(const WaitQueue&) = delete;
  WaitQueue& operator=(const WaitQueue&) = delete;

  const asio::any_io_executor& executor() const noexcept { return executor_; }

  // Completes with success once the value is buffered or handed to the receiver,
  // channel_closed when the queue has ended, operation_aborted when cancelled while waiting.
  template <typename Handler>
  void async_send(T value, Handler handler) {
    std::unique_lock lock(mutex_);
    switch (place_unlocking_if_sent(lock, value)) {
      case TrySendResult::full:
        senders_.push_back(
            PendingSend{std::move(value), wait<SendResult>(std::move(handler), &WaitQueue::cancel_send)});
        return;
      case TrySendResult::closed:
        lock.unlock();
        post_completion(std::move(handler), executor_, kClosed);
        return;
      case TrySendResult::sent: post_completion(std::move(handler), executor_, SendResult{}); return;
    }
  }

  // Never waits. `value` is left with the caller unless it was sent (as ChannelSender's
  // offer, not its try_send, which drops it).
  TrySendResult offer(T& value) {
    std::unique_lock lock(mutex_);
    return place_unlocking_if_sent(lock, value);
  }

  // Completes with the next value, channel_closed once the queue has ended and holds
  // nothing, operation_aborted when cancelled while waiting. One receive at a time: a
  // second one while the first waits fails with already_started.
  template <typename Handler>
  void async_receive(Handler handler) {
    std::unique_lock lock(mutex_);
    if (receiver_) {
      lock.unlock();
      post_completion(std::move(handler), executor_, Received<T>(std::unexpect, asio::error::already_started));
      return;
    }
    Taken taken = take_locked();
    if (!taken.result) {
      receiver_ = wait<Received<T>>(std::move(handler), &WaitQueue::cancel_receive);
      return;
    }
    lock.unlock();
    finish(taken);
    post_completion(std::move(handler), executor_, std::move(*taken.result));
  }

  // Never waits: the next value, channel_closed once the queue has ended and holds
  // nothing, or nothing when it is merely empty.
  std::optional<Received<T>> try_receive() {
    std::unique_lock lock(mutex_);
    Taken taken = take_locked();
    lock.unlock();
    finish(taken);
    return std::move(taken.result);
  }

  void close_sending() {
    std::unique_lock lock(mutex_);
    senders_gone_ = true;
    // A waiting receiver means nothing is buffered and nobody waits to send.
    auto receiver = std::move(receiver_);
    lock.unlock();
    if (receiver) ReceiveWaiter::complete(std::move(receiver), Received<T>(std::unexpect, kClosed));
  }

  void close() {
    std::unique_lock lock(mutex_);
    if (receiver_gone_) return;
    receiver_gone_ = true;
    std::deque<T> buffer;
    std::deque<PendingSend> senders;
    buffer.swap(buffer_);
    senders.swap(senders_);
    auto receiver = std::move(receiver_);
    lock.unlock();
    buffer.clear();  // destroyed here, outside the mutex: a value may own another queue's end
    for (auto& sender : senders) SendWaiter::complete(std::move(sender.waiter), kClosed);
    if (receiver) ReceiveWaiter::complete(std::move(receiver), Received<T>(std::unexpect, kClosed));
  }

  // True once either end has closed: every later send fails.
  bool ended() const noexcept {
    std::lock_guard lock(mutex_);
    return ended_locked();
  }

 private:
  using SendResult = boost::system::error_code;
  using SendWaiter = Waiter<SendResult>;
  using ReceiveWaiter = Waiter<Received<T>>;

  struct PendingSend {
    T value;
    std::unique_ptr<SendWaiter> waiter;
  };

  // What a receive found: a result (or none: it must wait) and the waiting sender whose
  // value it made room for, to be completed once the mutex is released.
  struct Taken {
    std::optional<Received<T>> result;
    std::unique_ptr<SendWaiter> sender;
  };

  bool ended_locked() const noexcept { return senders_gone_ || receiver_gone_; }

  // Buffers `value` or hands it to the waiting receiver, and then releases the mutex (the
  // receiver's completion is handed on outside it). Leaves `value` and the mutex as they
  // are when the queue is full or has ended, so that the caller can still queue a wait.
  TrySendResult place_unlocking_if_sent(std::unique_lock<std::mutex>& lock, T& value) {
    if (ended_locked()) return TrySendResult::closed;
    if (receiver_) {
      auto receiver = std::move(receiver_);
      lock.unlock();
      ReceiveWaiter::complete(std::move(receiver), Received<T>(std::move(value)));
      return TrySendResult::sent;
    }
    if (buffer_.size() >= capacity_) return TrySendResult::full;
    buffer_.push_back(std::move(value));
    lock.unlock();
    return TrySendResult::sent;
  }

  Taken take_locked() {
    Taken taken;
    if (!buffer_.empty()) {
      taken.result.emplace(std::move(buffer_.front()));
      buffer_.pop_front();
    }
    if (!senders_.empty()) {  // the oldest waiting sender fills the room just made
      auto& oldest = senders_.front();
      if (taken.result) {
        buffer_.push_back(std::move(oldest.value));
      } else {  // no capacity: straight from the sender
        taken.result.emplace(std::move(oldest.value));
      }
      taken.sender = std::move(oldest.waiter);
      senders_.pop_front();
    }
    if (!taken.result && ended_locked()) taken.result.emplace(std::unexpect, kClosed);
    return taken;
  }

  static void finish(Taken& taken) {
    if (taken.sender) SendWaiter::complete(std::move(taken.sender), {});
  }

  // Makes the waiter of `handler` and registers it in the handler's cancellation slot.
  // Called under the mutex, so that the waiter cannot complete before it is registered.
  // The registration names the waiter by a number no other waiter of this queue ever gets:
  // it outlives the waiter (see WaiterFor::post), and an address could be reused by then.
  template <typename Result, typename Handler>
  std::unique_ptr<Waiter<Result>> wait(Handler handler, void (WaitQueue::*cancel)(std::uint64_t)) {
    auto slot = asio::get_associated_cancellation_slot(handler);
    const std::uint64_t id = next_waiter_id_++;
    auto waiter = std::make_unique<WaiterFor<Result, Handler>>(id, std::move(handler), executor_);
    if (slot.is_connected()) {
      slot.assign([queue = this->shared_from_this(), cancel, id](asio::cancellation_type type) {
        if (type != asio::cancellation_type::none) ((*queue).*cancel)(id);
      });
    }
    return waiter;
  }

  void cancel_receive(std::uint64_t id) {
    std::unique_lock lock(mutex_);
    if (!receiver_ || receiver_->id() != id) return;  // completed already
    auto receiver = std::move(receiver_);
    lock.unlock();
    ReceiveWaiter::complete(std::move(receiver), Received<T>(std::unexpect, kAborted));
  }

  void cancel_send(std::uint64_t id) {
    std::unique_lock lock(mutex_);
    auto it = std::find_if(senders_.begin(), senders_.end(),
                           [id](const PendingSend& send) { return send.waiter->id() == id; });
    if (it == senders_.end()) return;  // completed already
    PendingSend cancelled = std::move(*it);
    senders_.erase(it);
    lock.unlock();
    SendWaiter::complete(std::move(cancelled.waiter), kAborted);
  }

  const asio::any_io_executor executor_;
  const std::size_t capacity_;
  mutable std::mutex mutex_;
  std::deque<T> buffer_;                     // guarded by mutex_
  std::deque<PendingSend> senders_;          // guarded by mutex_
  std::unique_ptr<ReceiveWaiter> receiver_;  // guarded by mutex_
  bool senders_gone_ = false;                // guarded by mutex_
  bool receiver_gone_ = false;               // guarded by mutex_
  std::uint64_t next_waiter_id_ = 0;         // guarded by mutex_
};

}  // namespace detail
}  // namespace platform::runtime
