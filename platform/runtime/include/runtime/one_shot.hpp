#pragma once

#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "runtime/bounded_channel.hpp"

namespace platform::runtime {

namespace asio = boost::asio;

template <typename T>
class OneShotSender;
template <typename T>
class OneShotReceiver;
template <typename T>
std::pair<OneShotSender<T>, OneShotReceiver<T>> make_one_shot(asio::any_io_executor);

// A one-shot reply is a channel with room for one value whose only sender goes away as it
// sends: the receiver gets the reply, then "closed". Executors and cancellation as for the
// channel's receive (see make_bounded_channel): the reply's wait completes on the handler's
// executor, or on the one given to make_one_shot for a handler without one, and may be
// cancelled from any thread; race it against something else with select_either.

// Sets the reply once. Move-only. Destroying it without a value makes the receiver see
// "closed". Safe to use from any thread.
template <typename T>
class OneShotSender {
 public:
  OneShotSender() = default;
  OneShotSender(OneShotSender&&) noexcept = default;
  OneShotSender& operator=(OneShotSender&&) noexcept = default;

  // Delivers the reply without waiting. Returns false (and drops the value) when the
  // receiver is gone or a reply was already sent.
  bool send(T value) {
    auto sender = std::move(sender_);
    return sender.try_send(std::move(value)) == TrySendResult::sent;
  }

  // True once the receiver is gone or the reply has been sent.
  bool is_closed() const noexcept { return sender_.is_closed(); }

 private:
  friend std::pair<OneShotSender<T>, OneShotReceiver<T>> make_one_shot<T>(asio::any_io_executor);
  explicit OneShotSender(ChannelSender<T> sender) : sender_(std::move(sender)) {}

  ChannelSender<T> sender_;
};

// Awaits the reply. Move-only. Destroying it makes a later send() return false.
template <typename T>
class OneShotReceiver {
 public:
  OneShotReceiver() = default;

  // Completes with the reply; with channel_closed when the sender was destroyed without
  // one (or the reply was already taken); with operation_aborted when cancelled, in which
  // case a reply sent later can still be received. Signature: void(Received<T>).
  template <typename CompletionToken>
  auto async_receive(CompletionToken&& token) {
    return receiver_.async_receive(std::forward<CompletionToken>(token));
  }

  // Coroutine form of async_receive.
  asio::awaitable<Received<T>> receive() { return receiver_.receive(); }

  void close() noexcept { receiver_.close(); }

 private:
  friend std::pair<OneShotSender<T>, OneShotReceiver<T>> make_one_shot<T>(asio::any_io_executor);
  explicit OneShotReceiver(ChannelReceiver<T> receiver) : receiver_(std::move(receiver)) {}

  ChannelReceiver<T> receiver_;
};

// A one-shot reply. `executor` serves completions whose handler has no executor of its own.
template <typename T>
std::pair<OneShotSender<T>, OneShotReceiver<T>> make_one_shot(asio::any_io_executor executor) {
  auto [sender, receiver] = make_bounded_channel<T>(std::move(executor), 1);
  return {OneShotSender<T>(std::move(sender)), OneShotReceiver<T>(std::move(receiver))};
}

}  // namespace platform::runtime
