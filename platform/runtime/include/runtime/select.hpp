#pragma once

#include <array>
#include <cstddef>
#include <expected>
#include <optional>
#include <tuple>
#include <type_traits>
#include <utility>

#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

#include "runtime/detail/serial_executor.hpp"

namespace platform::runtime {

namespace asio = boost::asio;

// What select_either hands back: the outcome of each operation that completed (rather than
// being cancelled), in the form of its completion arguments (one argument as itself,
// several as a tuple). Both are set when both completed in the same instant; neither is set
// only when the select itself was cancelled before either completed.
template <typename A, typename B>
struct Selection {
  std::optional<A> first;
  std::optional<B> second;
  // Which one completed first (0: first, 1: second); meaningful when one of them is set.
  std::size_t completed_first = 0;

  bool both() const noexcept { return first.has_value() && second.has_value(); }
};

namespace detail {

// An operation counts as cancelled when its leading error code (or the error of a single
// std::expected result) says so; everything else is an outcome to hand back.
template <typename First, typename... Rest>
bool completed_by_cancellation(const First& first, const Rest&...) {
  using Decayed = std::decay_t<First>;
  if constexpr (std::is_same_v<Decayed, boost::system::error_code>) {
    return first == asio::error::operation_aborted;
  } else if constexpr (requires {
                         first.has_value();
                         { first.error() } -> std::convertible_to<boost::system::error_code>;
                       }) {
    return !first.has_value() && first.error() == asio::error::operation_aborted;
  } else {
    return false;
  }
}

template <typename Signature>
struct SelectedValue;

template <typename R, typename Arg>
struct SelectedValue<R(Arg)> {
  using type = std::decay_t<Arg>;
};

template <typename R, typename... Args>
struct SelectedValue<R(Args...)> {
  using type = std::tuple<std::decay_t<Args>...>;
};

template <typename Operation>
using SelectedValueOf = typename SelectedValue<asio::completion_signature_of_t<Operation>>::type;

// Turns an operation's completion into one std::optional: empty when it was cancelled.
template <typename Value, typename Operation>
auto as_optional_outcome(Operation operation) {
  return std::move(operation)(asio::deferred([](auto... args) {
    std::optional<Value> outcome;
    if (!completed_by_cancellation(args...)) {
      outcome.emplace(std::move(args)...);  // one argument as itself, several as a tuple
    }
    return asio::deferred.values(std::move(outcome));
  }));
}

// select_either's body, on a serial executor.
template <typename OperationA, typename OperationB>
asio::awaitable<Selection<SelectedValueOf<OperationA>, SelectedValueOf<OperationB>>> select_serially(OperationA a,
                                                                                                     OperationB b) {
  using A = SelectedValueOf<OperationA>;
  using B = SelectedValueOf<OperationB>;
  const auto serial = co_await asio::this_coro::executor;
  // A named group: g++ 12 may destroy temporaries of a full-expression that suspends twice.
  auto group = asio::experimental::make_parallel_group(on_executor(serial, as_optional_outcome<A>(std::move(a))),
                                                       on_executor(serial, as_optional_outcome<B>(std::move(b))));
  auto [order, first, second] =
      co_await std::move(group).async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  Selection<A, B> selection{std::move(first), std::move(second), order[0]};
  co_return selection;
}

}  // namespace detail

// Waits for the first of two deferred operations (for example
// `receiver.async_receive(asio::deferred)` and `timer.async_wait(asio::deferred)`), cancels
// the other and waits for it to finish, then hands back every outcome that completed. An
// operation that had already completed when the other won is never lost: `a || b` would
// drop it, this does not. Choosing which of two simultaneous outcomes to handle first is
// the caller's decision.
// Cancelling the select cancels both operations; outcomes that completed anyway are still
// handed back.
//
// Executors: pass the operations unbound. Both complete, and the loser's cancellation is
// delivered, on one serial executor: the awaiting coroutine's when it runs on a strand,
// otherwise a strand of its own over it (see detail::serially). So the select is safe from
// a coroutine on any executor, the multi-threaded worker pool included. An operation bound
// to an executor of its own completes there instead, and must then be bound to that same
// strand; anything else may race its cancellation.
template <typename OperationA, typename OperationB>
asio::awaitable<Selection<detail::SelectedValueOf<OperationA>, detail::SelectedValueOf<OperationB>>> select_either(
    OperationA a, OperationB b) {
  return detail::serially(detail::select_serially(std::move(a), std::move(b)));
}

}  // namespace platform::runtime
