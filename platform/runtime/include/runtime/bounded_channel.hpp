#pragma once

#include <atomic>
#include <cstdint>
#include <cstddef>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <tuple>
#include <utility>
#include <variant>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

#include "runtime/detail/completion.hpp"
#include "runtime/detail/wakeable_receive.hpp"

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

// Shared between all senders and the one receiver of a bounded channel.
//
// Asio's channel drops buffered values on close() and leaves senders that wait for room
// hanging, so closing is done here: the last sender queues an end marker (an empty
// optional) behind its values, and a departing receiver first cancels the waiting senders
// and then closes, under the same mutex that every send is initiated under so that no
// send can slip in between.
template <typename T>
class ChannelState {
 public:
  // An empty optional is the end marker.
  using Item = std::optional<T>;
  using Message = WakeableMessage<Item>;
  using Channel = asio::experimental::concurrent_channel<void(boost::system::error_code, Message)>;

  ChannelState(asio::any_io_executor executor, std::size_t capacity)
      : channel_(std::move(executor), capacity) {}

  template <typename Handler>
  void start_send(T value, Handler handler) {
    std::lock_guard lock(send_mutex_);
    channel_.async_send(boost::system::error_code{}, item(std::move(value)), std::move(handler));
  }

  // Leaves `value` as it was unless it was sent: Asio's try_send takes nothing from its
  // argument when it fails.
  TrySendResult try_send(T& value) {
    std::lock_guard lock(send_mutex_);
    if (receiver_gone_) return TrySendResult::closed;
    Message message = item(std::move(value));
    if (channel_.try_send(boost::system::error_code{}, std::move(message))) return TrySendResult::sent;
    value = std::move(*std::get<1>(message));
    return TrySendResult::full;
  }

  // Called once, when the last sender goes away: the receiver sees the values already sent,
  // then "closed". Never waits: the marker's send is an asynchronous operation of its own.
  void close_sending() noexcept {
    std::lock_guard lock(send_mutex_);
    if (receiver_gone_) return;
    try {
      channel_.async_send(boost::system::error_code{}, Message(std::in_place_index<1>),
                          [](boost::system::error_code) {});
    } catch (...) {
      // Without memory for the marker, ending the channel at once is the only way left
      // to tell the receiver; values still buffered are then lost.
      receiver_gone_ = true;
      channel_.cancel();
      channel_.close();
    }
  }

  // Called when the receiver goes away or has seen the end marker. Values still buffered
  // are destroyed here (reset, then close): Asio's close() alone keeps them alive until the
  // channel itself is destroyed, so a reply sender inside one would keep its waiter hanging.
  void close_receiving() noexcept {
    std::lock_guard lock(send_mutex_);
    if (receiver_gone_) return;
    receiver_gone_ = true;
    channel_.cancel();
    channel_.reset();
    channel_.close();
  }

  bool receiver_gone() const noexcept {
    std::lock_guard lock(send_mutex_);
    return receiver_gone_;
  }

  Channel& channel() noexcept { return channel_; }
  std::atomic<std::uint64_t>& receive_ids() noexcept { return receive_ids_; }

 private:
  Channel channel_;
  mutable std::mutex send_mutex_;
  bool receiver_gone_ = false;  // guarded by send_mutex_
  std::atomic<std::uint64_t> receive_ids_{0};

  static Message item(T value) {
    return Message(std::in_place_index<1>, std::in_place, std::move(value));
  }
};

// Closes the sending side when the last copy of a sender goes away.
template <typename T>
class SenderShare {
 public:
  explicit SenderShare(std::shared_ptr<ChannelState<T>> state) : state_(std::move(state)) {}
  ~SenderShare() { state_->close_sending(); }
  SenderShare(const SenderShare&) = delete;
  SenderShare& operator=(const SenderShare&) = delete;
  ChannelState<T>& state() const noexcept { return *state_; }

 private:
  std::shared_ptr<ChannelState<T>> state_;
};

}  // namespace detail

template <typename T>
class ChannelReceiver;
template <typename T>
class ChannelSender;
template <typename T>
std::pair<ChannelSender<T>, ChannelReceiver<T>> make_bounded_channel(asio::any_io_executor,
                                                                    std::size_t);

// The sending end of a bounded channel. Copies share the channel; the channel's sending
// side closes when the last copy is destroyed. Safe to use from any thread.
template <typename T>
class ChannelSender {
 public:
  ChannelSender() = default;

  // Sends `value`, waiting while the channel is full. Completes with:
  //   success: the value is in the channel (buffered, or handed to the receiver);
  //   channel_closed: the receiver is gone; the value is dropped;
  //   operation_aborted: the send was cancelled while waiting for room; the value is dropped
  //     and nothing else changes.
  // Signature: void(boost::system::error_code).
  template <typename CompletionToken>
  auto async_send(T value, CompletionToken&& token) {
    return asio::async_initiate<CompletionToken, void(boost::system::error_code)>(
        [](auto handler, std::shared_ptr<detail::SenderShare<T>> share, T value) {
          if (!share) {  // an empty sender reaches nobody
            detail::post_result(std::move(handler), boost::system::error_code(
                                                        asio::experimental::error::channel_closed));
            return;
          }
          auto& state = share->state();
          auto fallback = state.channel().get_executor();
          state.start_send(
              std::move(value),
              detail::forward_associations(
                  std::move(handler), fallback,
                  [share](auto& handler, boost::system::error_code ec) mutable {
                    if (ec == asio::experimental::error::channel_cancelled &&
                        share->state().receiver_gone()) {
                      ec = asio::experimental::error::channel_closed;
                    }
                    std::move(handler)(detail::normalise_cancellation(ec));
                  }));
        },
        token, share_, std::move(value));
  }

  // Coroutine form of async_send: completes with the same error code (never throws).
  asio::awaitable<boost::system::error_code> send(T value) {
    auto [ec] = co_await async_send(std::move(value), asio::as_tuple(asio::use_awaitable));
    co_return ec;
  }

  // Never waits: sends when there is room at once, otherwise reports full or closed (and
  // drops the value).
  TrySendResult try_send(T value) { return offer(value); }

  // Like try_send, but a value that could not be sent stays with the caller.
  TrySendResult offer(T& value) {
    if (!share_) return TrySendResult::closed;
    return share_->state().try_send(value);
  }

  // True once the receiver is gone: every later send fails.
  bool is_closed() const noexcept { return !share_ || share_->state().receiver_gone(); }

  explicit operator bool() const noexcept { return share_ != nullptr; }

 private:
  template <typename U>
  friend std::pair<ChannelSender<U>, ChannelReceiver<U>> make_bounded_channel(
      asio::any_io_executor, std::size_t);
  friend class ChannelReceiver<T>;
  explicit ChannelSender(std::shared_ptr<detail::SenderShare<T>> share)
      : share_(std::move(share)) {}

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
      state_ = std::move(other.state_);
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
        [](auto handler, std::shared_ptr<detail::ChannelState<T>> state) {
          if (!state) {  // an empty receiver has no senders
            detail::post_result(std::move(handler), Received<T>(std::unexpect,
                                                                asio::experimental::error::channel_closed));
            return;
          }
          auto& channel = state->channel();
          auto& ids = state->receive_ids();
          detail::start_wakeable_receive<typename detail::ChannelState<T>::Item>(
              channel, state, ids, std::move(handler),
              [state](auto& handler, boost::system::error_code ec, std::optional<T>* value) {
                if (ec) {
                  std::move(handler)(Received<T>(std::unexpect, ec));
                } else if (!value || !*value) {
                  // The end marker: every sender is gone and everything sent was taken.
                  state->close_receiving();
                  std::move(handler)(
                      Received<T>(std::unexpect, asio::experimental::error::channel_closed));
                } else {
                  std::move(handler)(Received<T>(std::move(**value)));
                }
              });
        },
        token, state_);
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
    if (!state_) return Received<T>(std::unexpect, asio::experimental::error::channel_closed);
    for (;;) {
      std::optional<Received<T>> taken;
      bool skipped_wake = false;
      const bool ready = state_->channel().try_receive(
          [&](boost::system::error_code ec, typename detail::ChannelState<T>::Message message) {
            if (ec) {
              taken.emplace(std::unexpect, detail::normalise_cancellation(ec));
            } else if (std::holds_alternative<detail::Wake>(message)) {
              skipped_wake = true;  // meant for a receive that has already completed
            } else if (auto& item = std::get<1>(message); !item) {
              state_->close_receiving();  // the end marker
              taken.emplace(std::unexpect, asio::experimental::error::channel_closed);
            } else {
              taken.emplace(std::move(*item));
            }
          });
      if (!ready) {
        if (state_->receiver_gone()) {
          return Received<T>(std::unexpect, asio::experimental::error::channel_closed);
        }
        return std::nullopt;
      }
      if (!skipped_wake) return taken;
    }
  }

  // A further sender that does not share the closing of the senders made with the channel:
  // the channel ends once the last copy of either group is gone (the receiver sees every
  // value sent before that, then channel_closed). Lets a second source feed a receiver
  // without keeping it open after the first has left.
  ChannelSender<T> make_independent_sender() const {
    if (!state_) return ChannelSender<T>();
    return ChannelSender<T>(std::make_shared<detail::SenderShare<T>>(state_));
  }

  // Ends the channel from the receiving side; values still buffered are discarded.
  void close() noexcept {
    if (state_) state_->close_receiving();
  }

  explicit operator bool() const noexcept { return state_ != nullptr; }

 private:
  template <typename U>
  friend std::pair<ChannelSender<U>, ChannelReceiver<U>> make_bounded_channel(
      asio::any_io_executor, std::size_t);
  explicit ChannelReceiver(std::shared_ptr<detail::ChannelState<T>> state)
      : state_(std::move(state)) {}

  std::shared_ptr<detail::ChannelState<T>> state_;
};

// A channel holding at most `capacity` values (0: every send waits for the receiver).
// Completions run on the awaiting side's executor; `executor` serves handlers that have
// none of their own.
template <typename T>
std::pair<ChannelSender<T>, ChannelReceiver<T>> make_bounded_channel(
    asio::any_io_executor executor, std::size_t capacity) {
  auto state = std::make_shared<detail::ChannelState<T>>(std::move(executor), capacity);
  return {ChannelSender<T>(std::make_shared<detail::SenderShare<T>>(state)),
          ChannelReceiver<T>(state)};
}

}  // namespace platform::runtime
