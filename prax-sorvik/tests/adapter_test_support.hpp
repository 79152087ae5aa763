#pragma once

// Shared by the adapter's store tests: a single-threaded runtime driven from the test
// thread with a deadline, a hand-moved monotonic clock, and a data source on the test store.

#include <atomic>
#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>

#include "prax_sorvik/datasource_client.hpp"
#include <runtime/time_limit.hpp>
#include <runtime/watch_cell.hpp>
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
    context.run_one_until(give_up);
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

// Tells a coroutine on the test's runtime that something it may be waiting for has changed,
// from any thread: the test store recorded a call, a store handler kept a request. Changes
// told while nobody waits fold into one pending signal, so a waiter that checks its
// condition and then waits misses none. One waiter at a time.
class ChangeSignal {
 public:
  explicit ChangeSignal(asio::any_io_executor executor) : cell_(std::move(executor), std::monostate{}) {}

  void notify() { cell_.set(std::monostate{}); }

  // Completes at the next change (at once when one is pending); throws operation_aborted
  // when cancelled, as the runtime's other waits do inside a coroutine.
  asio::awaitable<void> next() {
    if (const auto error = co_await cell_.changed()) throw boost::system::system_error(error);
  }

 private:
  platform::runtime::WatchCell<std::monostate> cell_;
};

// What a store handler keeps of the requests it receives, written on gRPC's threads and read
// on the test's: every access under the one lock, and the test reads a copy.
template <typename Request>
class KeptRequests {
 public:
  // Keeps `request`; returns how many were kept before it.
  std::size_t add(Request request) {
    std::lock_guard lock(mutex_);
    requests_.push_back(std::move(request));
    return requests_.size() - 1;
  }

  std::vector<Request> all() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Request> requests_;
};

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
    server_->on_record_change([changes = changes_] { changes->notify(); });
    auto connected = run(io_, store_client::connect_client(server_->endpoint()));
    ASSERT_TRUE(connected) << connected.error().message;
    sorvik_client_.emplace(std::move(*connected));
  }

  void TearDown() override {
    // Connections first, then the server (which ends every call), then let the runtime
    // take the calls' last completions: it runs until no work is left on it.
    clients_.clear();
    sorvik_client_.reset();
    if (server_) server_->shutdown();
    io_.restart();
    io_.run_for(kTestDeadline);
    EXPECT_TRUE(io_.stopped()) << "work still waiting on the runtime after the test";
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

  // Tells eventually() that state it may be watching has changed: a store handler calls it
  // after keeping what it received, a spawned coroutine after setting its result.
  void note_change() { changes_->notify(); }

  // Waits until `condition` holds, checking it again whenever the test store records an
  // exchange, an open or an operation, or note_change() is called; false when `timeout`
  // passes first. State that changes any other way is not seen: use run_until() for it.
  asio::awaitable<bool> eventually(std::function<bool()> condition, std::chrono::milliseconds timeout = kTestDeadline) {
    auto met = co_await platform::runtime::with_time_limit(timeout, changed_until(std::move(condition), changes_));
    co_return met.has_value();
  }

  // Runs `work` until it finishes or `condition` holds (as eventually() sees it); in the
  // second case the work is abandoned (cancelled, as a caller's time limit abandons it) and
  // nullopt returned once it has unwound. Tests use it to abandon work at a chosen step
  // rather than after a guessed time.
  template <typename T>
  asio::awaitable<std::optional<T>> abandon_when(asio::awaitable<T> work, std::function<bool()> condition) {
    using namespace asio::experimental::awaitable_operators;
    auto outcome = co_await (std::move(work) || eventually(std::move(condition)));
    if (outcome.index() == 0) co_return std::move(std::get<0>(outcome));
    co_return std::nullopt;
  }

  // Runs the runtime on this thread, one handler at a time, until `condition` holds: for
  // state that only the runtime's own work changes (a connection's driver ending, a spawned
  // call completing), which can change only as one of its handlers runs. False when the
  // runtime runs out of work, or `deadline` passes, first.
  bool run_until(std::function<bool()> condition, std::chrono::milliseconds deadline = kTestDeadline) {
    const auto give_up = std::chrono::steady_clock::now() + deadline;
    while (!condition()) {
      io_.restart();
      if (io_.run_one_until(give_up) == 0) return condition();
    }
    return true;
  }

  // One runtime for the whole test program, never destroyed: gRPC finishes a call on its
  // own threads, possibly after a test has ended, and its last completion must still find
  // the runtime's services alive.
  static asio::io_context& shared_runtime() {
    static auto* context = new asio::io_context;
    return *context;
  }

  static asio::awaitable<void> changed_until(std::function<bool()> condition, std::shared_ptr<ChangeSignal> changes) {
    while (!condition()) co_await changes->next();
  }

  asio::io_context& io_ = shared_runtime();
  // Shared with the store's observer, which may still run on gRPC's threads as the test ends.
  std::shared_ptr<ChangeSignal> changes_ = std::make_shared<ChangeSignal>(io_.get_executor());
  std::unique_ptr<testing::store::StoreServer> server_;
  std::optional<store_client::SorvikClient> sorvik_client_;
  std::vector<std::unique_ptr<DatasourceClient>> clients_;
  FakeClock clock_;
};

}  // namespace prax::sorvik::test
