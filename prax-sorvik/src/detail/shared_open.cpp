#include "detail/shared_open.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/system_error.hpp>

#include <runtime/own_strand.hpp>
#include <runtime/time_limit.hpp>
#include <store_client/client.hpp>

namespace prax::sorvik::detail {

namespace {

// What a waiter gets when the open ended without handing out an outcome.
// Outward text: keep byte for byte.
constexpr std::string_view kOpenEndedText = "the store connection open ended without an outcome";

}  // namespace

asio::awaitable<Result<StoreConnection>> open_store_connection(const DatasourceClient& client) {
  using Answer = Result<StoreConnection>;
  auto token = co_await platform::runtime::with_time_limit(
      client.timings().exchange_limit,
      store_client::exchange_client_credentials(client.client(), client.settings().client_secret));
  if (!token) co_return Answer(std::unexpect, elapsed_time_limit_error());
  if (!*token) co_return Answer(std::unexpect, store_status_error(token->error()));
  const auto time_to_live = connection_time_to_live((*token)->expires_in_seconds());

  auto opened = co_await store_client::open_connection(client.client(), std::move(*(*token)->mutable_access_token()),
                                                       client.timings().connection);
  if (!opened) co_return Answer(std::unexpect, store_status_error(opened.error()));
  // The deadline counts from the moment the open has returned.
  co_return StoreConnection{std::make_shared<store_client::SorvikConnection>(std::move(*opened)),
                            client.timings().now() + time_to_live};
}

SharedOpen::Waiter::~Waiter() {
  if (open_ && !taken_) open_->leave();
}

asio::awaitable<ConnectionOutcome> SharedOpen::Waiter::outcome() {
  auto received = co_await outcome_.receive();
  if (!received) {
    // Cancelled: keep unwinding the abandoned coroutine as Asio does for every other wait.
    if (received.error() == asio::error::operation_aborted) throw boost::system::system_error(received.error());
    co_return ConnectionOutcome(std::unexpect, Error(std::string(kOpenEndedText)));
  }
  taken_ = true;
  co_return std::move(*received);
}

std::pair<std::shared_ptr<SharedOpen>, SharedOpen::Waiter> SharedOpen::start(DatasourceClient client,
                                                                             const asio::any_io_executor& executor) {
  std::shared_ptr<SharedOpen> self(new SharedOpen(platform::runtime::own_strand(executor)));
  std::optional<Waiter> first;
  {
    std::lock_guard lock(self->mutex_);
    first.emplace(self->add_waiter(executor));
  }
  asio::co_spawn(self->strand_, run(self, std::move(client)),
                 asio::bind_cancellation_slot(self->abandon_.slot(), asio::detached));
  return {std::move(self), std::move(*first)};
}

std::optional<SharedOpen::Waiter> SharedOpen::join(const asio::any_io_executor& executor) {
  std::lock_guard lock(mutex_);
  if (ended_ || abandoned_) return std::nullopt;
  return add_waiter(executor);
}

SharedOpen::Waiter SharedOpen::add_waiter(const asio::any_io_executor& executor) {
  auto [sender, receiver] = platform::runtime::make_one_shot<ConnectionOutcome>(executor);
  waiters_.push_back(std::move(sender));
  ++waiting_;
  return Waiter(shared_from_this(), std::move(receiver));
}

void SharedOpen::leave() {
  std::lock_guard lock(mutex_);
  if (ended_ || abandoned_ || --waiting_ > 0) return;
  // The last waiter has left: nobody wants the connection any more.
  abandoned_ = true;
  try {
    asio::post(strand_, [self = shared_from_this()] { self->abandon_.emit(asio::cancellation_type::terminal); });
  } catch (...) {
    // Only an allocation failure gets here: the open then runs to its end (the exchange's
    // limit or the store's answer) and its connection is dropped, as nobody waits.
  }
}

bool SharedOpen::abandoned() {
  std::lock_guard lock(mutex_);
  return abandoned_;
}

void SharedOpen::publish(const ConnectionOutcome& outcome) {
  std::vector<platform::runtime::OneShotSender<ConnectionOutcome>> waiters;
  {
    std::lock_guard lock(mutex_);
    ended_ = true;
    waiters.swap(waiters_);
  }
  // Waiters that have left have closed their receivers: their copy is dropped.
  for (auto& waiter : waiters) waiter.send(outcome);
}

asio::awaitable<void> SharedOpen::run(std::shared_ptr<SharedOpen> self, DatasourceClient client) {
  ConnectionOutcome outcome(std::unexpect, Error(std::string(kOpenEndedText)));
  try {
    auto opened = co_await open_store_connection(client);
    // An abandoned open leaves the slot alone: its connection, if it got one, is dropped,
    // and the next call replaces the abandoned open with one of its own.
    if (!self->abandoned()) {
      StoreConnectionSlot& slot = *client.slot();
      auto lock = co_await slot.mutex.lock();
      if (lock) {
        if (slot.opening == self) slot.opening.reset();
        if (opened) {
          slot.cached = *opened;
          outcome = opened->connection;
        } else {
          outcome = ConnectionOutcome(std::unexpect, std::move(opened.error()));
        }
      }
    }
  } catch (...) {
    // Abandoned while opening, or no memory: nobody is left to tell, or those left get the
    // open's end without an outcome.
  }
  self->publish(outcome);
}

}  // namespace prax::sorvik::detail
