#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <utility>
#include <variant>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/system/error_code.hpp>

#include "runtime/detail/completion.hpp"

namespace platform::runtime::detail {

namespace asio = boost::asio;

// Asks the receive with this id to give up.
struct Wake {
  std::uint64_t receive_id = 0;
};

// What travels through a channel whose receives can be cancelled: an item, or a wake-up.
template <typename Item>
using WakeableMessage = std::variant<Wake, Item>;

// Asio 1.81 leaves a buffered channel unable to buffer (try_send fails, sends wait for a
// receiver) after a waiting receive has been cancelled through its cancellation slot. So
// receives are never cancelled through Asio here: cancelling one sends it a Wake carrying
// its id, which the receive turns into operation_aborted. A Wake that arrives too late
// (its receive had already completed) is skipped by the next receive; `on_stale()` then
// says whether something the Wake may have crowded out calls for completing at once.
template <typename Item, typename Channel, typename Handler, typename Adapt, typename OnStale>
void receive_wakeable(Channel& channel, std::shared_ptr<void> keep_alive, std::uint64_t id,
                      Handler handler, Adapt adapt, OnStale on_stale) {
  auto executor = asio::get_associated_executor(handler, channel.get_executor());
  channel.async_receive(asio::bind_executor(
      std::move(executor),
      [&channel, keep_alive = std::move(keep_alive), id, handler = std::move(handler),
       adapt = std::move(adapt), on_stale = std::move(on_stale)](
          boost::system::error_code ec, WakeableMessage<Item> message) mutable {
        Item* item = nullptr;
        if (!ec) {
          if (const Wake* wake = std::get_if<Wake>(&message)) {
            if (wake->receive_id != id && !on_stale()) {
              receive_wakeable<Item>(channel, std::move(keep_alive), id, std::move(handler),
                                     std::move(adapt), std::move(on_stale));
              return;
            }
            if (wake->receive_id == id) ec = asio::error::operation_aborted;
          } else {
            item = &std::get<Item>(message);
          }
        }
        asio::get_associated_cancellation_slot(handler).clear();
        adapt(handler, normalise_cancellation(ec), item);
      }));
}

// Starts a receive that the handler's cancellation slot can cancel (see receive_wakeable).
// `adapt(handler, ec, Item*)` completes it: an item (ec clear, pointer set), a stale-wake
// completion (ec clear, null pointer), operation_aborted, or the channel's own error.
template <typename Item, typename Channel, typename Handler, typename Adapt,
          typename OnStale = bool (*)()>
void start_wakeable_receive(
    Channel& channel, std::shared_ptr<void> keep_alive, std::atomic<std::uint64_t>& ids,
    Handler handler, Adapt adapt, OnStale on_stale = +[] { return false; }) {
  const std::uint64_t id = ++ids;
  auto slot = asio::get_associated_cancellation_slot(handler);
  if (slot.is_connected()) {
    slot.assign([&channel, keep_alive, id](asio::cancellation_type) {
      channel.try_send(boost::system::error_code{},
                       WakeableMessage<Item>(std::in_place_index<0>, Wake{id}));
    });
  }
  receive_wakeable<Item>(channel, std::move(keep_alive), id, std::move(handler),
                         std::move(adapt), std::move(on_stale));
}

}  // namespace platform::runtime::detail
