// A host call opens the store connection on its own strand, gets its answer and then stays
// busy on that strand for 300 ms (as building a large frame does). Meanwhile another call
// makes a query_records round trip on the same connection: its latency is measured next to
// the same round trip while the opening call is idle (the bare peer), in the same run. With
// the connection's tasks on a strand of their own the two are alike; tasks sharing the
// opening call's strand would hold the answer until the busy spell ends.
//
// Counters p50_us and max_us per round trip (the manual time is the round trip too); each
// round trip starts right after the opening call's own answer, as its busy spell begins.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <future>
#include <memory>
#include <optional>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>

#include "runtime/worker_pool.hpp"
#include "store_client/client.hpp"
#include "store_client/connection.hpp"
#include "store_client/operations.hpp"
#include "support/store_calls.hpp"
#include "testing_store/store_server.hpp"

namespace {

namespace asio = boost::asio;
namespace v1 = sorvik::v1;
namespace ts = ::testing::store;
using Clock = std::chrono::steady_clock;

constexpr auto kBusySpell = std::chrono::milliseconds(300);

struct Setup {
  std::unique_ptr<ts::StoreServer> server;
  std::unique_ptr<platform::runtime::WorkerPool> pool;
  std::optional<store_client::SorvikClient> client;
  // The opening call's strand, as a host call has one of its own.
  std::optional<asio::strand<asio::any_io_executor>> opener;
  store_client::SorvikConnection connection;
};

Setup* setup = nullptr;

using bench::percentile;
using bench::run_on;
using bench::small_request;

// The other call's round trip, timed inside the pool on a strand of its own.
asio::awaitable<double> timed_query() {
  const auto started = Clock::now();
  auto answer = co_await store_client::query_records(setup->connection, small_request());
  const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
  co_return answer ? seconds : -1.0;
}

double other_calls_round_trip() { return run_on(asio::make_strand(setup->pool->executor()), timed_query()); }

// The opening call's next piece of work: its own round trip, then a busy spell of `spell`
// (none for the bare peer). `answered` is told once its answer is in and the spell begins.
asio::awaitable<bool> answer_then_stay_busy(std::promise<void>& answered, Clock::duration spell) {
  auto answer = co_await store_client::query_records(setup->connection, small_request());
  answered.set_value();
  const auto until = Clock::now() + spell;
  while (Clock::now() < until) {
    // CPU work that keeps the strand; nothing else posted to it runs meanwhile.
  }
  co_return answer.has_value();
}

// Each iteration: the opening call answers and goes busy for `spell`, and the other call's
// round trip starts at that moment.
void measure_other_calls_answer(benchmark::State& state, Clock::duration spell) {
  std::vector<double> latencies;
  for (auto _ : state) {
    std::promise<void> answered;
    std::promise<bool> opener_done;
    auto opener_future = opener_done.get_future();
    asio::co_spawn(
        *setup->opener,
        [](std::promise<void>& answered, std::promise<bool>& done, Clock::duration spell) -> asio::awaitable<void> {
          done.set_value(co_await answer_then_stay_busy(answered, spell));
        }(answered, opener_done, spell),
        asio::detached);
    answered.get_future().wait();
    const double seconds = other_calls_round_trip();
    const bool opener_answered = opener_future.get();  // the spell is over before the next round
    if (seconds < 0 || !opener_answered) {
      state.SkipWithError("query_records failed");
      break;
    }
    state.SetIterationTime(seconds);
    latencies.push_back(seconds * 1e6);
  }
  state.counters["p50_us"] = percentile(latencies, 0.5);
  state.counters["max_us"] = percentile(latencies, 1.0);
}

void BM_AnswerWhileTheOpeningCallIsIdle(benchmark::State& state) { measure_other_calls_answer(state, {}); }

void BM_AnswerWhileTheOpeningCallIsBusy(benchmark::State& state) { measure_other_calls_answer(state, kBusySpell); }

BENCHMARK(BM_AnswerWhileTheOpeningCallIsIdle)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(20);
BENCHMARK(BM_AnswerWhileTheOpeningCallIsBusy)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(20);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  Setup state;
  auto server = ts::StoreServer::start(ts::StoreServerOptions::plaintext());
  if (!server) {
    std::fprintf(stderr, "cannot start the test store: %s\n", server.error().c_str());
    return 1;
  }
  state.server = std::move(*server);
  state.server->on_query_records(
      [](std::uint64_t, const v1::QueryRecordsRequest&) { return ts::QueryRecordsAnswer(v1::QueryRecordsResponse{}); });
  state.pool = std::make_unique<platform::runtime::WorkerPool>(4);
  state.opener.emplace(asio::make_strand(state.pool->executor()));
  setup = &state;

  auto client = run_on(state.pool->executor(), store_client::connect_client(state.server->endpoint()));
  if (!client) {
    std::fprintf(stderr, "cannot connect: %s\n", client.error().message.c_str());
    return 1;
  }
  state.client.emplace(*client);
  // Opened from the opening call's strand, as the first store call of a host call does.
  auto connection = run_on(*state.opener, store_client::open_connection(*state.client, "bench"));
  if (!connection) {
    std::fprintf(stderr, "cannot open: %s\n", connection.error().error_message().c_str());
    return 1;
  }
  state.connection = *connection;

  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  state.connection = store_client::SorvikConnection{};
  state.client.reset();
  state.server->shutdown();
  state.pool->release();
  state.pool->join();
  setup = nullptr;
  return 0;
}
