#pragma once

// Shared by the adapter's store tests: a single-threaded runtime driven from the test
// thread with a deadline, a hand-moved monotonic clock, and a data source on the test store.

#include <atomic>
#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "prax_sorvik/datasource_client.hpp"
#include <store_client/client.hpp>
#include <testing_store/store_server.hpp>

// ASSERT_* returns from the function, which a coroutine cannot do.
#define PRAX_CO_ASSERT(condition)                     \
  if (!(condition)) {                                 \
    ADD_FAILURE() << "assertion failed: " #condition; \
    co_return;                                        \
  }

namespace prax::sorvik::test {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Only a broken test waits this long: every wait below ends on an event.
inline constexpr std::chrono::milliseconds kTestDeadline = 60s;

// Runs `work` on `context` from the calling thread (which thereby is "inside the runtime")
// and gives up with an exception after `deadline`, so no test can hang.
template <typename T>
T run(asio::io_context& context, asio::awaitable<T> work, std::chrono::milliseconds deadline = kTestDeadline) {
  auto result = std::make_shared<std::optional<T>>();
  auto failure = std::make_shared<std::exception_ptr>();
  auto done = std::make_shared<bool>(false);
  auto store = [](asio::awaitable<T> inner, std::shared_ptr<std::optional<T>> out) -> asio::awaitable<void> {
    out->emplace(co_await std::move(inner));
  };
  asio::co_spawn(context, store(std::move(work), result), [failure, done](std::exception_ptr e) {
    *failure = e;
    *done = true;
  });
  const auto give_up = std::chrono::steady_clock::now() + deadline;
  while (!*done && std::chrono::steady_clock::now() < give_up) {
    context.restart();
    context.run_one_for(10ms);
  }
  if (!*done) throw std::runtime_error("coroutine did not finish before the test deadline");
  if (*failure) std::rethrow_exception(*failure);
  return std::move(**result);
}

inline void run(asio::io_context& context, asio::awaitable<void> work,
                std::chrono::milliseconds deadline = kTestDeadline) {
  auto wrapped = [](asio::awaitable<void> inner) -> asio::awaitable<bool> {
    co_await std::move(inner);
    co_return true;
  };
  run(context, wrapped(std::move(work)), deadline);
}

inline asio::awaitable<void> sleep_for(std::chrono::milliseconds duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  co_await timer.async_wait(asio::use_awaitable);
}

// Polls `condition` every millisecond; false when `timeout` passes first.
inline asio::awaitable<bool> eventually(std::function<bool()> condition,
                                        std::chrono::milliseconds timeout = kTestDeadline) {
  const auto give_up = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= give_up) co_return false;
    co_await sleep_for(1ms);
  }
  co_return true;
}

// Runs `work` until it finishes or `condition` holds; in the second case the work is
// abandoned (cancelled, as a caller's time limit abandons it) and nullopt returned once it
// has unwound. Tests use it to abandon work at a chosen step rather than after a guessed time.
template <typename T>
asio::awaitable<std::optional<T>> abandon_when(asio::awaitable<T> work, std::function<bool()> condition) {
  using namespace asio::experimental::awaitable_operators;
  auto outcome = co_await (std::move(work) || eventually(std::move(condition)));
  if (outcome.index() == 0) co_return std::move(std::get<0>(outcome));
  co_return std::nullopt;
}

// A monotonic clock that moves only when told to.
class FakeClock {
 public:
  std::chrono::steady_clock::time_point now() const {
    return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(now_ns_->load()));
  }
  void advance(std::chrono::nanoseconds by) { *now_ns_ += by.count(); }
  std::function<std::chrono::steady_clock::time_point()> function() const {
    return
        [now_ns = now_ns_] { return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(now_ns->load())); };
  }

 private:
  std::shared_ptr<std::atomic<std::int64_t>> now_ns_ = std::make_shared<std::atomic<std::int64_t>>(1'000'000'000'000);
};

inline const DatasourceSettings kSettings{"", "tenant-a", "bucket-a", "secret-a"};

// The test store, a runtime and a data source on it (fake clock, shortened limits).
class StoreFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = testing::store::StoreServer::start(testing::store::StoreServerOptions::plaintext());
    ASSERT_TRUE(started) << started.error();
    server_ = std::move(*started);
    auto connected = run(io_, store_client::connect_client(server_->endpoint()));
    ASSERT_TRUE(connected) << connected.error().message;
    sorvik_client_.emplace(std::move(*connected));
  }

  void TearDown() override {
    // Connections first, then the server (which ends every call), then let the runtime
    // take the calls' last completions.
    clients_.clear();
    sorvik_client_.reset();
    if (server_) server_->shutdown();
    io_.restart();
    io_.run_for(20ms);
  }

  DatasourceClient& make_client(StoreTimings timings = {}) {
    if (!timings.clock) timings.clock = clock_.function();
    DatasourceSettings settings = kSettings;
    settings.endpoint = server_->endpoint();
    clients_.push_back(std::make_unique<DatasourceClient>(*sorvik_client_, settings, io_.get_executor(), timings));
    return *clients_.back();
  }

  // What the slot holds right now (taken under its lock; the lock must be free).
  std::shared_ptr<store_client::SorvikConnection> cached(const DatasourceClient& client) {
    auto lock = client.slot()->mutex.try_lock();
    EXPECT_TRUE(lock.has_value()) << "slot lock unexpectedly busy";
    if (!lock || !client.slot()->cached) return nullptr;
    return client.slot()->cached->connection;
  }

  template <typename T>
  T run_test(asio::awaitable<T> work, std::chrono::milliseconds deadline = kTestDeadline) {
    return run(io_, std::move(work), deadline);
  }

  // One runtime for the whole test program, never destroyed: gRPC finishes a call on its
  // own threads, possibly after a test has ended, and its last completion must still find
  // the runtime's services alive.
  static asio::io_context& shared_runtime() {
    static auto* context = new asio::io_context;
    return *context;
  }

  asio::io_context& io_ = shared_runtime();
  std::unique_ptr<testing::store::StoreServer> server_;
  std::optional<store_client::SorvikClient> sorvik_client_;
  std::vector<std::unique_ptr<DatasourceClient>> clients_;
  FakeClock clock_;
};

}  // namespace prax::sorvik::test
