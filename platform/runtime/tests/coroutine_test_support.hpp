#pragma once

#include <chrono>
#include <exception>
#include <optional>
#include <stdexcept>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

namespace platform::runtime::testing {

namespace asio = boost::asio;

// How long a test waits for a coroutine before it counts as hung: far beyond any run of a
// test, even on a loaded machine under a sanitizer, since only a hang should reach it.
inline constexpr std::chrono::seconds kHangGuard{60};

// Runs `work` on `context` in the calling thread until it finishes; gives up (throws) after
// `timeout`, so a test that would hang fails instead.
template <typename T>
T run_until_done(asio::io_context& context, asio::awaitable<T> work, std::chrono::milliseconds timeout = kHangGuard) {
  std::optional<T> result;
  std::exception_ptr failure;
  bool done = false;
  // The result is stored from inside the coroutine, so T needs no default constructor.
  auto store = [](asio::awaitable<T> inner, std::optional<T>& out) -> asio::awaitable<void> {
    out.emplace(co_await std::move(inner));
  };
  asio::co_spawn(context, store(std::move(work), result), [&](std::exception_ptr e) {
    failure = e;
    done = true;
  });
  const auto give_up = std::chrono::steady_clock::now() + timeout;
  while (!done && std::chrono::steady_clock::now() < give_up) {
    context.restart();
    context.run_one_for(std::chrono::milliseconds(10));
  }
  if (!done) throw std::runtime_error("coroutine did not finish in time");
  if (failure) std::rethrow_exception(failure);
  return std::move(*result);
}

inline void run_until_done(asio::io_context& context, asio::awaitable<void> work,
                           std::chrono::milliseconds timeout = kHangGuard) {
  auto wrapped = [](asio::awaitable<void> inner) -> asio::awaitable<bool> {
    co_await std::move(inner);
    co_return true;
  };
  run_until_done(context, wrapped(std::move(work)), timeout);
}

}  // namespace platform::runtime::testing

#include <future>
#include <memory>

#include <boost/asio/any_io_executor.hpp>

namespace platform::runtime::testing {

// Runs `work` on `executor` (a multi-threaded pool) and waits for it from the test thread;
// throws when it has not finished after `timeout`.
template <typename T>
T run_on(asio::any_io_executor executor, asio::awaitable<T> work, std::chrono::milliseconds timeout = kHangGuard) {
  // Shared, so that a coroutine still running after a time-out touches nothing freed.
  auto promise = std::make_shared<std::promise<T>>();
  auto future = promise->get_future();
  auto body = [](asio::awaitable<T> inner, std::shared_ptr<std::promise<T>> out) -> asio::awaitable<void> {
    try {
      out->set_value(co_await std::move(inner));
    } catch (...) {
      out->set_exception(std::current_exception());
    }
  };
  asio::co_spawn(executor, body(std::move(work), promise), asio::detached);
  if (future.wait_for(timeout) != std::future_status::ready) {
    throw std::runtime_error("coroutine did not finish in time");
  }
  return future.get();
}

}  // namespace platform::runtime::testing
