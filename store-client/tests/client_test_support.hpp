#pragma once

// Running the client's coroutines from a test thread, always under a deadline, and a
// fixture with a test store on loopback, a worker pool and a connected client.

#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <gtest/gtest.h>

#include "runtime/time_limit.hpp"
#include "runtime/worker_pool.hpp"
#include "store_client/client.hpp"
#include "store_client/connection.hpp"
#include "testing_store/store_server.hpp"

namespace store_client::test {

namespace asio = boost::asio;
namespace ts = ::testing::store;
using namespace std::chrono_literals;

// Long enough for a loaded CI machine, short enough that a hang fails the test quickly.
inline constexpr std::chrono::milliseconds kDeadline = 10s;

// A coroutine started on a pool whose outcome the test thread waits for.
template <typename T>
class Started {
 public:
  Started(asio::any_io_executor executor, asio::awaitable<T> work, std::chrono::milliseconds limit)
      : promise_(std::make_shared<std::promise<std::optional<T>>>()), future_(promise_->get_future()), limit_(limit) {
    auto body = [](asio::awaitable<T> inner, std::chrono::milliseconds limit,
                   std::shared_ptr<std::promise<std::optional<T>>> out) -> asio::awaitable<void> {
      try {
        // The limit cancels the work, so a hung call unwinds instead of staying behind.
        auto outcome = co_await platform::runtime::with_time_limit(limit, std::move(inner));
        out->set_value(outcome ? std::optional<T>(std::move(*outcome)) : std::nullopt);
      } catch (...) {
        out->set_exception(std::current_exception());
      }
    };
    // On a strand: the time limit's select touches cancellation slots, which are not
    // thread-safe across a multi-threaded pool.
    asio::co_spawn(asio::make_strand(executor), body(std::move(work), limit, promise_), asio::detached);
  }

  bool ready_within(std::chrono::milliseconds wait) { return future_.wait_for(wait) == std::future_status::ready; }

  // The work's result; throws when the work timed out or threw.
  T get() {
    if (future_.wait_for(limit_ + 2s) != std::future_status::ready) {
      throw std::runtime_error("the coroutine did not end");
    }
    std::optional<T> outcome = future_.get();
    if (!outcome) throw std::runtime_error("the coroutine ran past its deadline");
    return std::move(*outcome);
  }

 private:
  std::shared_ptr<std::promise<std::optional<T>>> promise_;
  std::future<std::optional<T>> future_;
  std::chrono::milliseconds limit_;
};

template <typename T>
Started<T> start(asio::any_io_executor executor, asio::awaitable<T> work, std::chrono::milliseconds limit = kDeadline) {
  return Started<T>(std::move(executor), std::move(work), limit);
}

template <typename T>
T run(asio::any_io_executor executor, asio::awaitable<T> work, std::chrono::milliseconds limit = kDeadline) {
  return start(std::move(executor), std::move(work), limit).get();
}

// Lets the pool's workers finish what is left (the connection tasks end once their
// channels close) so nothing is torn down mid-flight; stops the pool if that takes too long.
inline void drain(platform::runtime::WorkerPool& pool) {
  pool.release();
  auto joined = std::async(std::launch::async, [&pool] { pool.join(); });
  if (joined.wait_for(kDeadline) != std::future_status::ready) {
    ADD_FAILURE() << "tasks still running after the test";
    pool.stop();
  }
  joined.get();
}

// Counts the keep-alive task's ticks (through its tick observer) so a test waits for ticks
// instead of for time, and keeps what each tick wrote.
class KeepAliveTicks {
 public:
  KeepAliveTickObserver observer() {
    return [state = state_](std::size_t listed) {
      std::lock_guard lock(state->mutex);
      state->listed.push_back(listed);
      state->changed.notify_all();
    };
  }
  // What every tick so far wrote, once there have been at least `count`; throws when
  // they do not come within the deadline.
  std::vector<std::size_t> wait_for(std::size_t count) const {
    std::unique_lock lock(state_->mutex);
    if (!state_->changed.wait_for(lock, kDeadline, [&] { return state_->listed.size() >= count; })) {
      throw std::runtime_error("the keep-alive ticks did not come");
    }
    return state_->listed;
  }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::size_t> listed;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// Hears the end of a connection's driver (through its end observer), so a test waits for
// the connection to close instead of polling is_closed().
class ConnectionEnd {
 public:
  ConnectionEndObserver observer() {
    return [ended = ended_] { ended->set_value(); };
  }
  // True once the driver has ended; false when it did not within the deadline.
  bool wait() const { return end_.wait_for(kDeadline) == std::future_status::ready; }

 private:
  std::shared_ptr<std::promise<void>> ended_ = std::make_shared<std::promise<void>>();
  std::shared_future<void> end_ = ended_->get_future().share();
};

// A plaintext test store and a client connected to it.
class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = ts::StoreServer::start(ts::StoreServerOptions::plaintext());
    ASSERT_TRUE(started) << started.error();
    server_ = std::move(*started);
    auto connected = run(executor(), connect_client(server_->endpoint()));
    ASSERT_TRUE(connected) << connected.error().message;
    client_.emplace(std::move(*connected));
  }

  void TearDown() override {
    client_.reset();
    if (server_) server_->shutdown();
    drain(pool_);
  }

  asio::any_io_executor executor() { return pool_.executor(); }

  SorvikConnection open(ConnectionTimings timings = {}) {
    auto opened = run(executor(), open_connection(*client_, "tok", timings));
    if (!opened) throw std::runtime_error("open_connection failed: " + opened.error().error_message());
    return std::move(*opened);
  }

  platform::runtime::WorkerPool pool_{4};
  std::unique_ptr<ts::StoreServer> server_;
  std::optional<SorvikClient> client_;
};

}  // namespace store_client::test
