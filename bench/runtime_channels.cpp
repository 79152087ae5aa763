// Costs of the runtime's coroutine primitives on one thread: a value through a bounded
// channel (next to its bare peer, the same through Asio's own channel), a select over two
// channels (from a coroutine outside a strand and on one), and an uncontended async mutex.
#include <benchmark/benchmark.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "runtime/async_mutex.hpp"
#include "runtime/bounded_channel.hpp"
#include "runtime/select.hpp"

namespace asio = boost::asio;
using namespace platform::runtime;

namespace {

void run(asio::io_context& context, asio::awaitable<void> work) {
  asio::co_spawn(context, std::move(work), asio::detached);
  context.run();
  context.restart();
}

// One producer coroutine, one consumer coroutine, capacity as the argument.
void BM_ChannelSendReceive(benchmark::State& state) {
  const auto capacity = static_cast<std::size_t>(state.range(0));
  constexpr int kValues = 10000;
  for (auto _ : state) {
    asio::io_context context;
    auto [tx, rx] = make_bounded_channel<int>(context.get_executor(), capacity);
    asio::co_spawn(
        context,
        [](ChannelSender<int> tx) -> asio::awaitable<void> {
          for (int i = 0; i < kValues; ++i) co_await tx.send(i);
        }(std::move(tx)),
        asio::detached);
    long sum = 0;
    run(context, [](ChannelReceiver<int>& rx, long& sum) -> asio::awaitable<void> {
      for (;;) {
        auto v = co_await rx.receive();
        if (!v) break;
        sum += *v;
      }
    }(rx, sum));
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * kValues);
}
BENCHMARK(BM_ChannelSendReceive)->Arg(1)->Arg(64);

// The bare peer of BM_ChannelSendReceive: the same two coroutines on Asio's thread-safe
// channel, ended by closing it.
void BM_AsioChannelSendReceive(benchmark::State& state) {
  using Channel = asio::experimental::concurrent_channel<void(boost::system::error_code, int)>;
  const auto capacity = static_cast<std::size_t>(state.range(0));
  constexpr int kValues = 10000;
  for (auto _ : state) {
    asio::io_context context;
    Channel channel(context, capacity);
    asio::co_spawn(
        context,
        [](Channel& channel) -> asio::awaitable<void> {
          for (int i = 0; i < kValues; ++i)
            co_await channel.async_send(boost::system::error_code{}, i, asio::use_awaitable);
          channel.close();
        }(channel),
        asio::detached);
    long sum = 0;
    run(context, [](Channel& channel, long& sum) -> asio::awaitable<void> {
      for (;;) {
        auto [ec, v] = co_await channel.async_receive(asio::as_tuple(asio::use_awaitable));
        if (ec) break;
        sum += v;
      }
    }(channel, sum));
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * kValues);
}
BENCHMARK(BM_AsioChannelSendReceive)->Arg(1)->Arg(64);

// The driver's step: select over two channels that both have items waiting.
void BM_SelectBothReady(benchmark::State& state) {
  asio::io_context context;
  auto [a_tx, a] = make_bounded_channel<int>(context.get_executor(), 128);
  auto [b_tx, b] = make_bounded_channel<int>(context.get_executor(), 128);
  for (auto _ : state) {
    a_tx.try_send(1);
    b_tx.try_send(2);
    run(context, [](ChannelReceiver<int>& a, ChannelReceiver<int>& b) -> asio::awaitable<void> {
      int taken = 0;
      while (taken < 2) {
        auto s = co_await select_either(a.async_receive(asio::deferred), b.async_receive(asio::deferred));
        taken += (s.first ? 1 : 0) + (s.second ? 1 : 0);
      }
    }(a, b));
  }
  state.SetItemsProcessed(state.iterations() * 2);
}
BENCHMARK(BM_SelectBothReady);

// The same from a coroutine on a strand, as every call of the plugin runs: the select runs
// its race on that strand instead of on one of its own.
void BM_SelectBothReadyOnAStrand(benchmark::State& state) {
  asio::io_context context;
  const auto strand = asio::make_strand(context.get_executor());
  auto [a_tx, a] = make_bounded_channel<int>(context.get_executor(), 128);
  auto [b_tx, b] = make_bounded_channel<int>(context.get_executor(), 128);
  for (auto _ : state) {
    a_tx.try_send(1);
    b_tx.try_send(2);
    asio::co_spawn(
        strand,
        [](ChannelReceiver<int>& a, ChannelReceiver<int>& b) -> asio::awaitable<void> {
          int taken = 0;
          while (taken < 2) {
            auto s = co_await select_either(a.async_receive(asio::deferred), b.async_receive(asio::deferred));
            taken += (s.first ? 1 : 0) + (s.second ? 1 : 0);
          }
        }(a, b),
        asio::detached);
    context.run();
    context.restart();
  }
  state.SetItemsProcessed(state.iterations() * 2);
}
BENCHMARK(BM_SelectBothReadyOnAStrand);

void BM_AsyncMutexUncontended(benchmark::State& state) {
  asio::io_context context;
  AsyncMutex mutex(context.get_executor());
  constexpr int kLocks = 1000;
  for (auto _ : state) {
    run(context, [](AsyncMutex& mutex) -> asio::awaitable<void> {
      for (int i = 0; i < kLocks; ++i) {
        auto lock = co_await mutex.lock();
        benchmark::DoNotOptimize(lock);
      }
    }(mutex));
  }
  state.SetItemsProcessed(state.iterations() * kLocks);
}
BENCHMARK(BM_AsyncMutexUncontended);

}  // namespace

BENCHMARK_MAIN();
