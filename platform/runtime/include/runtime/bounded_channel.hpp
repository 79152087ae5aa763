#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/system_executor.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

#include "runtime/detail/wait_queue.hpp"

namespace platform::runtime {

namespace asio = boost::asio;

namespace detail {

// Closes the sending side when the last copy of a sender goes away.
template <typename T>
class SenderShare {
 public:
  explicit SenderShare(std::shared_ptr<WaitQueue<T>> queue) : queue_(std::move(queue)) {}
  ~SenderShare() { queue_->close_sending(); }
  SenderShare(const SenderShare&) = delete;
  SenderShare& operator=(const SenderShare&) = delete;
  WaitQueue<T>& queue() const noexcept { return *queue_; }

 private:
  std::shared_ptr<WaitQueue<T>> queue_;
};

}  // namespace detail

template <typename T>
class ChannelReceiver;
template <typename T>
class ChannelSender;
template <typename T>
std::pair<ChannelSender<T>, ChannelReceiver<T>> make_bounded_channel(asio::any_io_executor, std::size_t);

// The sending end of a bounded channel. Copies share the channel; the channel's sending
// side closes when the last copy is destroyed. Safe to use from any thread.
template <typename T>
class ChannelSender {
 public:
  ChannelSender() = default;

  // Sends `value`, waiting while the channel is full. Completes with:
  //   success: the value is in the channel (buffered, or handed to the receiver);
  //   channel_closed: the receiver is gone (or the channel has ended, see
  //     make_closing_sender_group); the value is dropped;
  //   operation_aborted: the send was cancelled while waiting for room; the value is dropped
  //     and nothing else changes.
  // Signature: void(boost::system::error_code).
  template <typename CompletionToken>
  auto async_send(T value, CompletionToken&& token) {
    return asio::async_initiate<CompletionToken, void(boost::system::error_code)>(
        [](auto handler, std::shared_ptr<detail::SenderShare<T>> share, T value) {
          if (!share) {  // an empty sender reaches nobody
            detail::post_completion(std::move(handler), asio::system_executor(), detail::kClosed);
            return;
          }
          share->queue().async_send(std::move(value), std::move(handler));
        },
        token, share_, std::move(value));
  }

  // Coroutine form of async_send: completes with the same error code (never throws).
  asio::awaitable<boost::system::error_code> send(T value) {
    auto [ec] = co_await async_send(std::move(value), asio::as_tuple(asio::use_awaitable));
    co_return ec;
  }

  // Never waits: sends when there is room at once, otherwise reports full or closed and
  // drops the value (it was taken by value).
  TrySendResult try_send(T value) { return offer(value); }

  // Never waits, like try_send, but a value that could not be sent stays with the caller,
  // ready for an async_send.
  TrySendResult offer(T& value) {
    if (!share_) return TrySendResult::closed;
    return share_->queue().offer(value);
  }

  // True once the receiver is gone (or the senders of either group, see
  // make_closing_sender_group): every later send fails.
  bool is_closed() const noexcept { return !share_ || share_->queue().ended(); }

  explicit operator bool() const noexcept { return share_ != nullptr; }

 private:
  template <typename U>
  friend std::pair<ChannelSender<U>, ChannelReceiver<U>> make_bounded_channel(asio::any_io_executor, std::size_t);
  friend class ChannelReceiver<T>;
  explicit ChannelSender(std::shared_ptr<detail::SenderShare<T>> share) : share_(std::move(share)) {}

  std::shared_ptr<detail::SenderShare<T>> share_;
};

// The receiving end of a bounded channel: move-only, one per channel. Destroying it (or
// close()) makes every pending and later send fail with channel_closed. One receive at a
// time.
template <typename T>
class ChannelReceiver {
 public:
  ChannelReceiver() = default;
  ChannelReceiver(ChannelReceiver&&) noexcept = default;
  ChannelReceiver& operator=(ChannelReceiver&& other) noexcept {
    if (this != &other) {
      close();
      queue_ = std::move(other.queue_);
    }
    return *this;
  }
  ~ChannelReceiver() { close(); }

  // Takes the next value, waiting while the channel is empty. Completes with a Received<T>:
  // the value, channel_closed once every sender is gone and the buffer is drained, or
  // operation_aborted when cancelled (cancelling takes no value out of the channel).
  // Signature: void(Received<T>).
  template <typename CompletionToken>
  auto async_receive(CompletionToken&& token) {
    return asio::async_initiate<CompletionToken, void(Received<T>)>(
        [](auto handler, std::shared_ptr<detail::WaitQueue<T>> queue) {
          if (!queue) {  // an empty receiver has no senders
            detail::post_completion(std::move(handler), asio::system_executor(),
                                    Received<T>(std::unexpect, detail::kClosed));
            return;
          }
          queue->async_receive(std::move(handler));
        },
        token, queue_);
  }

  // Coroutine form of async_receive. Takes a value that is already there without
  // suspending.
  asio::awaitable<Received<T>> receive() {
    if (auto ready = try_receive()) co_return std::move(*ready);
    co_return co_await async_receive(asio::use_awaitable);
  }

  // Never waits: the next value when one is there; channel_closed once every sender is gone
  // and the buffer is drained; nothing when the channel is merely empty. Must not overlap
  // an async_receive.
  std::optional<Received<T>> try_receive() {
    if (!queue_) return Received<T>(std::unexpect, detail::kClosed);
    return queue_->try_receive();
  }

  // A second group of senders, apart from the one made with the channel, whose end also
  // ends the channel: once the last copy of either group is gone, the receiver sees every
  // value sent before that, then channel_closed, and every later send of the other group
  // fails. Lets a second source feed a receiver without keeping it open after the first
  // has left.
  ChannelSender<T> make_closing_sender_group() const {
    if (!queue_) return ChannelSender<T>();
    return ChannelSender<T>(std::make_shared<detail::SenderShare<T>>(queue_));
  }

  // Ends the channel from the receiving side; values still buffered are discarded.
  void close() noexcept {
    if (queue_) queue_->close();
  }

  explicit operator bool() const noexcept { return queue_ != nullptr; }

 private:
  template <typename U>
  friend std::pair<ChannelSender<U>, ChannelReceiver<U>> make_bounded_channel(asio::any_io_executor, std::size_t);
  explicit ChannelReceiver(std::shared_ptr<detail::WaitQueue<T>> queue) : queue_(std::move(queue)) {}

  std::shared_ptr<detail::WaitQueue<T>> queue_;
};

// A channel holding at most `capacity` values (0: every send waits for the receiver).
//
// Executors and cancellation, for every waiting send and receive: the completion runs on
// the handler's associated executor (the awaiting coroutine's, with asio::use_awaitable),
// and `executor` serves handlers that have none of their own (a raw parallel group's
// branch, a plain function), never inside the initiating call. A waiting operation may be
// cancelled through the handler's cancellation slot from any thread: the channel touches
// the slot only while it starts the wait. To race a wait against another operation, use
// select_either, which puts both on one strand; a raw parallel group run from a coroutine
// on the bare worker pool is not safe whatever its operations are.
template <typename T>
std::pair<ChannelSender<T>, ChannelReceiver<T>> make_bounded_channel(asio::any_io_executor executor,
                                                                     std::size_t capacity) {
  auto queue = std::make_shared<detail::WaitQueue<T>>(std::move(executor), capacity);
  return {ChannelSender<T>(std::make_shared<detail::SenderShare<T>>(queue)), ChannelReceiver<T>(queue)};
}

}  // namespace platform::runtime
