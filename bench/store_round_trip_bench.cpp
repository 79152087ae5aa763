// One store connection on loopback: the latency of a query_records round trip and the
// throughput of concurrent small operations through the connection driver, each next to
// the same figure for a bare gRPC bidirectional stream to the same test store (generated
// synchronous client, no driver, no channels), measured in the same run.
//
// Each operation is answered by the store with OperationResult then OperationFinished, on
// both paths. Latency counters p50_us / p99_us are per round trip; throughput is
// items_per_second.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <latch>
#include <memory>
#include <semaphore>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <grpcpp/channel.h>
#include <grpcpp/client_context.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/support/channel_arguments.h>

#include "runtime/bounded_channel.hpp"
#include "runtime/worker_pool.hpp"
#include "sorvik/v1/sorvik.grpc.pb.h"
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

// Both throughput benchmarks spread this total over their callers or window, so their
// items_per_second cover equal work. 4096 divides evenly by the registered 1, 16 and 256, so the
// integer divisions drop nothing: 256 callers run 16 operations each.
constexpr int kOperationsPerThroughputRun = 4096;

// State that main fills in and every benchmark reads. Members are destroyed in reverse order, so
// when main returns early the connection and client go before the pool, and the pool before the
// server.
struct Setup {
  std::unique_ptr<ts::StoreServer> server;
  std::unique_ptr<platform::runtime::WorkerPool> pool;
  std::optional<store_client::SorvikClient> client;
  store_client::SorvikConnection connection;
  std::shared_ptr<grpc::Channel> bare_channel;
};

// Points at a local of main. It is set before the first coroutine is spawned and cleared after the
// pool has joined, so it needs no lock.
Setup* setup = nullptr;

using bench::percentile;
using bench::small_request;

template <typename T>
T run_on_pool(asio::awaitable<T> work) {
  // Hands the coroutine's result back to the calling thread as a plain value, which lets main and
  // the benchmark loops stay ordinary functions.
  return bench::run_on(setup->pool->executor(), std::move(work));
}

// ---- the client ---------------------------------------------------------------------

asio::awaitable<double> timed_query() {
  const auto started = Clock::now();
  auto answer = co_await store_client::query_records(setup->connection, small_request());
  const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
  // The steady clock never runs backwards, so a negative value cannot be a real duration and can
  // stand for a failed query.
  co_return answer ? seconds : -1.0;
}

void BM_ClientQueryRecordsRoundTrip(benchmark::State& state) {
  std::vector<double> latencies;
  for (auto _ : state) {
    // Timed inside the pool, so the bench thread's hand-over is not part of the figure.
    const double seconds = run_on_pool(timed_query());
    if (seconds < 0) {
      state.SkipWithError("query_records failed");
      break;
    }
    state.SetIterationTime(seconds);
    // Stored in microseconds to match the counter names: 0.00025 s becomes 250.
    latencies.push_back(seconds * 1e6);
  }
  state.counters["p50_us"] = percentile(latencies, 0.5);
  state.counters["p99_us"] = percentile(latencies, 0.99);
}

void BM_ClientConcurrentOperations(benchmark::State& state) {
  const int callers = static_cast<int>(state.range(0));
  const int per_caller = kOperationsPerThroughputRun / callers;
  std::atomic<int> failures{0};
  for (auto _ : state) {
    std::latch done(callers);
    for (int caller = 0; caller < callers; ++caller) {
      // The lambda captures nothing and takes its state as parameters, because parameters live in
      // the coroutine frame while captures would die with the temporary lambda at the end of this
      // statement. The references stay valid because done.wait() below holds this scope open.
      asio::co_spawn(
          setup->pool->executor(),
          [](int count, std::latch& latch, std::atomic<int>& failed) -> asio::awaitable<void> {
            for (int i = 0; i < count; ++i) {
              auto answer = co_await store_client::query_records(setup->connection, small_request());
              // A failure is counted and the loop goes on, so each caller still reaches count_down
              // and the wait can end.
              if (!answer) ++failed;
            }
            latch.count_down();
          }(per_caller, done, failures),
          asio::detached);
    }
    done.wait();
  }
  if (failures) state.SkipWithError("an operation failed");
  state.SetItemsProcessed(state.iterations() * callers * per_caller);
}

// ---- the runtime's stream bridge alone (no driver) ---------------------------------

// The same OpenConnection call through the coroutine bridge the client uses, without the
// connection driver: writes one operation, reads until it finishes. Separates the bridge's
// cost from the driver's.
asio::awaitable<double> bridge_round_trips(int count, std::vector<double>& latencies) {
  auto executor = co_await asio::this_coro::executor;
  auto [sender, receiver] = platform::runtime::make_bounded_channel<v1::ClientConnectionMessage>(
      executor, store_client::kOutgoingStreamCapacity);
  // The call takes ownership of the context, so the metadata has to be added before the move.
  auto context = std::make_unique<grpc::ClientContext>();
  context->AddMetadata("authorization", "Bearer bench");
  store_client::OpenConnectionStub stub(setup->bare_channel);
  auto call = store_client::OpenConnectionCall::start_generic(
      executor, stub, std::string(store_client::kOpenConnectionMethod), std::move(context), std::move(receiver));
  // Waiting here keeps the stream's opening out of the first latency sample.
  if (!co_await call.wait_response_begun()) co_return -1.0;
  // One operation is in flight at a time, so the first finished event read belongs to this one and
  // ids need no comparison.
  for (int i = 1; i <= count; ++i) {
    const auto started = Clock::now();
    v1::ClientConnectionMessage message;
    message.mutable_operation()->set_operation_id(static_cast<std::uint64_t>(i));
    *message.mutable_operation()->mutable_query_records() = small_request();
    // The test is the reverse of the others here: a truthy result from send means failure.
    if (co_await sender.send(std::move(message))) co_return -1.0;
    for (;;) {
      auto raw = co_await call.read();
      if (!raw) co_return -1.0;
      // The bridge delivers raw bytes, so parsing happens here and counts towards the latency. The
      // result event comes first and is passed over; the finished event ends the loop.
      v1::ServerConnectionEvent event;
      event.ParseFromString(raw->bytes);
      if (event.has_operation_finished()) break;
    }
    latencies.push_back(std::chrono::duration<double>(Clock::now() - started).count() * 1e6);
  }
  // Zero only signals success; the figures travel through the latencies vector, which the blocked
  // caller keeps alive.
  co_return 0.0;
}

void BM_BridgePingPong(benchmark::State& state) {
  std::vector<double> latencies;
  for (auto _ : state) {
    // Each iteration opens a new stream and starts the samples afresh, so the percentiles describe
    // the 200 round trips of the last iteration.
    latencies.clear();
    if (run_on_pool(bridge_round_trips(200, latencies)) < 0) {
      state.SkipWithError("bridge round trip failed");
      break;
    }
  }
  state.counters["p50_us"] = percentile(latencies, 0.5);
  state.counters["p99_us"] = percentile(latencies, 0.99);
}

// ---- the bare stream ----------------------------------------------------------------

class BareStream {
 public:
  explicit BareStream(const std::shared_ptr<grpc::Channel>& channel) : stub_(v1::Sorvik::NewStub(channel)) {
    context_.AddMetadata("authorization", "Bearer bench");
    stream_ = stub_->OpenConnection(&context_);
    stream_->WaitForInitialMetadata();
  }
  ~BareStream() {
    // Cancelling after the half-close lets Finish return without waiting for the server to end the
    // stream. The status then normally reports the cancellation, so it is ignored.
    stream_->WritesDone();
    context_.TryCancel();
    stream_->Finish().IgnoreError();
  }

  bool write_operation(std::uint64_t id) {
    v1::ClientConnectionMessage message;
    v1::OperationRequest* operation = message.mutable_operation();
    operation->set_operation_id(id);
    *operation->mutable_query_records() = small_request();
    return stream_->Write(message);
  }
  // Reads events until an operation finishes; gives its id, or 0 when the stream ended.
  std::uint64_t read_until_finished() {
    v1::ServerConnectionEvent event;
    while (stream_->Read(&event)) {
      if (event.has_operation_finished()) return event.operation_finished().operation_id();
      if (event.has_operation_error()) return event.operation_error().operation_id();
    }
    // Zero is free to mean the end of the stream because both callers increment their counter
    // before use, so ids start at 1.
    return 0;
  }

 private:
  std::unique_ptr<v1::Sorvik::Stub> stub_;
  grpc::ClientContext context_;
  // Declared last so that it is destroyed first, while the context its call uses still exists.
  std::unique_ptr<grpc::ClientReaderWriter<v1::ClientConnectionMessage, v1::ServerConnectionEvent>> stream_;
};

void BM_BareStreamPingPong(benchmark::State& state) {
  BareStream stream(setup->bare_channel);
  std::uint64_t id = 0;
  std::vector<double> latencies;
  for (auto _ : state) {
    const auto started = Clock::now();
    if (!stream.write_operation(++id) || stream.read_until_finished() != id) {
      state.SkipWithError("bare round trip failed");
      break;
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
    state.SetIterationTime(seconds);
    latencies.push_back(seconds * 1e6);
  }
  state.counters["p50_us"] = percentile(latencies, 0.5);
  state.counters["p99_us"] = percentile(latencies, 0.99);
}

// Keeps `window` operations in flight on one bare stream: a writer thread and a reader.
void BM_BareStreamConcurrentOperations(benchmark::State& state) {
  const int window = static_cast<int>(state.range(0));
  const int total = (kOperationsPerThroughputRun / window) * window;
  BareStream stream(setup->bare_channel);
  // Lives outside the loop because the stream does too: ids keep rising across iterations and
  // never repeat on it.
  std::uint64_t next_id = 0;
  for (auto _ : state) {
    // Holds one permit per free place in the window: a write takes one and a finished operation
    // returns it. With a window of 1 the two threads simply alternate.
    std::counting_semaphore<> room(window);
    // gRPC allows one thread to read while another writes the same stream. The reader stops after
    // exactly `total` answers, so no Read is left pending when the writer joins it.
    std::thread reader([&] {
      for (int finished = 0; finished < total; ++finished) {
        if (stream.read_until_finished() == 0) return;
        room.release();
      }
    });
    for (int written = 0; written < total; ++written) {
      room.acquire();
      stream.write_operation(++next_id);
    }
    reader.join();
  }
  state.SetItemsProcessed(state.iterations() * total);
}

BENCHMARK(BM_BareStreamPingPong)->UseManualTime()->Unit(benchmark::kMicrosecond);
// The count is fixed at 3 iterations of 200 round trips. The reported time includes opening the
// stream, so the percentile counters are the figures to compare.
BENCHMARK(BM_BridgePingPong)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_ClientQueryRecordsRoundTrip)->UseManualTime()->Unit(benchmark::kMicrosecond);
// Wall time is used because much of the work runs on other threads, which the bench thread's CPU
// time would miss.
BENCHMARK(BM_BareStreamConcurrentOperations)->Arg(1)->Arg(16)->Arg(256)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ClientConcurrentOperations)->Arg(1)->Arg(16)->Arg(256)->UseRealTime()->Unit(benchmark::kMillisecond);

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
  // Installed before any client connects. The empty answer keeps record handling out of the
  // figures.
  state.server->on_query_records(
      [](std::uint64_t, const v1::QueryRecordsRequest&) { return ts::QueryRecordsAnswer(v1::QueryRecordsResponse{}); });
  state.pool = std::make_unique<platform::runtime::WorkerPool>();
  // Must come before the first run_on_pool, which finds the pool through this pointer.
  setup = &state;

  auto client = run_on_pool(store_client::connect_client(state.server->endpoint()));
  if (!client) {
    std::fprintf(stderr, "cannot connect: %s\n", client.error().message.c_str());
    return 1;
  }
  state.client.emplace(*client);
  auto connection = run_on_pool(store_client::open_connection(*state.client, "bench"));
  if (!connection) {
    std::fprintf(stderr, "cannot open: %s\n", connection.error().error_message().c_str());
    return 1;
  }
  state.connection = *connection;

  grpc::ChannelArguments arguments;
  arguments.SetMaxReceiveMessageSize(store_client::kMaxMessageBytes);
  arguments.SetMaxSendMessageSize(store_client::kMaxMessageBytes);
  // A channel of its own, so the bare stream gets its own TCP connection as ours has.
  arguments.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  state.bare_channel = grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(state.server->port()),
                                                 grpc::InsecureChannelCredentials(), arguments);

  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  // The connection and client go first, while the server and pool still run. The pointer is
  // cleared only after the join, since coroutines on the pool read it.
  state.connection = store_client::SorvikConnection{};
  state.client.reset();
  state.server->shutdown();
  state.pool->release();
  state.pool->join();
  setup = nullptr;
  return 0;
}
