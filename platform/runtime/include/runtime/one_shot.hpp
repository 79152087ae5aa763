#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

#include "runtime/bounded_channel.hpp"
#include "runtime/detail/completion.hpp"
#include "runtime/detail/wakeable_receive.hpp"

namespace platform::runtime {

namespace asio = boost::asio;

namespace detail {

// A capacity-1 channel carries the one value; closing it is how "no value will come" and
// "nobody listens any more" travel. The value is sent with try_send only, so no sender
// ever waits and closing cannot strand one.
template <typename T>
struct OneShotState {
  using Channel = asio::experimental::concurrent_channel<void(boost::system::error_code,
                                                              WakeableMessage<T>)>;
  explicit OneShotState(asio::any_io_executor executor) : channel(std::move(executor), 1) {}
  Channel channel;
  std::atomic<std::uint64_t> receive_ids{0};
};

}  // namespace detail

template <typename T>
class OneShotSender;
template <typename T>
class OneShotReceiver;
template <typename T>
std::pair<OneShotSender<T>, OneShotReceiver<T>> make_one_shot(asio::any_io_executor);

// Sets the reply once. Move-only. Destroying it without a value makes the receiver see
// "closed". Safe to use from any thread.
template <typename T>
class OneShotSender {
 public:
  OneShotSender() = default;
  OneShotSender(OneShotSender&&) noexcept = default;
  OneShotSender& operator=(OneShotSender&& other) noexcept {
    if (this != &other) {
      abandon();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~OneShotSender() { abandon(); }

  // Delivers the reply without waiting. Returns false (and drops the value) when the
  // receiver is gone or a reply was already sent.
  bool send(T value) {
    if (!state_) return false;
    auto state = std::move(state_);
    return state->channel.try_send(
        boost::system::error_code{},
        detail::WakeableMessage<T>(std::in_place_index<1>, std::move(value)));
  }

  // True once the receiver is gone or the reply has been sent.
  bool is_closed() const noexcept { return !state_ || !state_->channel.is_open(); }

 private:
  friend std::pair<OneShotSender<T>, OneShotReceiver<T>> make_one_shot<T>(asio::any_io_executor);
  explicit OneShotSender(std::shared_ptr<detail::OneShotState<T>> state)
      : state_(std::move(state)) {}

  void abandon() noexcept {
    if (state_) state_->channel.close();
    state_.reset();
  }

  std::shared_ptr<detail::OneShotState<T>> state_;
};

// Awaits the reply. Move-only. Destroying it makes a later send() return false.
template <typename T>
class OneShotReceiver {
 public:
  OneShotReceiver() = default;
  OneShotReceiver(OneShotReceiver&&) noexcept = default;
  OneShotReceiver& operator=(OneShotReceiver&& other) noexcept {
    if (this != &other) {
      close();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~OneShotReceiver() { close(); }

  // Completes with the reply; with channel_closed when the sender was destroyed without
  // one (or the reply was already taken); with operation_aborted when cancelled, in which
  // case a reply sent later can still be received. Signature: void(Received<T>).
  template <typename CompletionToken>
  auto async_receive(CompletionToken&& token) {
    return asio::async_initiate<CompletionToken, void(Received<T>)>(
        [](auto handler, std::shared_ptr<detail::OneShotState<T>> state) {
          if (!state) {  // a default-constructed receiver has no sender: like a dropped one
            detail::post_result(std::move(handler),
                                Received<T>(std::unexpect, asio::experimental::error::channel_closed));
            return;
          }
          auto& channel = state->channel;
          auto& ids = state->receive_ids;
          detail::start_wakeable_receive<T>(
              channel, state, ids, std::move(handler),
              [state](auto& handler, boost::system::error_code ec, T* value) {
                if (ec || !value) {
                  std::move(handler)(Received<T>(
                      std::unexpect, ec ? ec : asio::experimental::error::channel_closed));
                  return;
                }
                state->channel.close();  // the one reply has been taken
                std::move(handler)(Received<T>(std::move(*value)));
              });
        },
        token, state_);
  }

  // Coroutine form of async_receive.
  asio::awaitable<Received<T>> receive() { return async_receive(asio::use_awaitable); }

  void close() noexcept {
    if (state_) state_->channel.close();
    state_.reset();
  }

 private:
  friend std::pair<OneShotSender<T>, OneShotReceiver<T>> make_one_shot<T>(asio::any_io_executor);
  explicit OneShotReceiver(std::shared_ptr<detail::OneShotState<T>> state)
      : state_(std::move(state)) {}

  std::shared_ptr<detail::OneShotState<T>> state_;
};

// A one-shot reply. `executor` serves completions whose handler has no executor of its own.
template <typename T>
std::pair<OneShotSender<T>, OneShotReceiver<T>> make_one_shot(asio::any_io_executor executor) {
  auto state = std::make_shared<detail::OneShotState<T>>(std::move(executor));
  return {OneShotSender<T>(state), OneShotReceiver<T>(state)};
}

}  // namespace platform::runtime
