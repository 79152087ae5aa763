// The framework's own cost per host call: converting a QueryData request (32 targets, the
// plugin's limit) into typed records, converting a result back, and a whole QueryData round
// trip over loopback gRPC through the server bridge.

#include <future>

#include <benchmark/benchmark.h>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>

#include "backend/conversion.hpp"
#include "backend/serve.hpp"
#include "host/host_client.hpp"
#include "host/host_records.hpp"
#include "runtime/worker_pool.hpp"

namespace {

namespace asio = boost::asio;
namespace backend = platform::backend;
namespace host = testing::host;

// Readers that only copy the document, so the figures are the framework's alone.
struct CopyModel {
  // Each record keeps the raw JSON text and nothing parsed from it, so reading a document here
  // costs one string copy.
  struct Settings {
    std::string text;
  };
  struct Secrets {
    std::string text;
  };
  struct Query {
    std::string text;
  };
  // The readers cannot report a bad document: they return a value for any text, so the error side
  // of std::expected stays unused.
  static std::expected<Settings, std::string> read_settings(std::string_view j) { return Settings{std::string(j)}; }
  static std::expected<Secrets, std::string> read_secrets(std::string_view j) { return Secrets{std::string(j)}; }
  static std::expected<Query, std::string> read_query(std::string_view j) { return Query{std::string(j)}; }
};

// Builds a request for one data source with `targets` queries that differ only in ref id. With 0
// the loop does not run and the request carries no query.
pluginv2::QueryDataRequest request_with(int targets) {
  host::HostDataSource ds;
  ds.json_data = R"({"endpoint":"https://store.example:443","tenant":"t","bucket":"metrics"})";
  ds.decrypted_secure_json_data = {{"clientSecret", "0123456789abcdef"}};
  std::vector<host::HostQuery> queries;
  for (int i = 0; i < targets; ++i) {
    host::HostQuery q;
    // Ref ids count up from Q0, so 32 targets get Q0 to Q31; the "refId" inside the JSON text
    // stays "Q" for all of them.
    q.ref_id = "Q" + std::to_string(i);
    q.json =
        R"({"signal":"metrics","metric":"cpu","labels":{"host":"a"},"refId":"Q","datasource":{"type":"x","uid":"y"}})";
    queries.push_back(q);
  }
  return host::query_data_request(ds, queries);
}

void BM_ConvertQueryDataRequest(benchmark::State& state) {
  const auto proto = request_with(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto converted = backend::convert_query_data_request<CopyModel>(proto);
    // Keeps the compiler from dropping a result that nothing reads. Destroying `converted` at the
    // end of the iteration is timed too.
    benchmark::DoNotOptimize(converted);
  }
  // Counts targets rather than calls: one iteration at Arg 32 adds 32 items, so the rates of both
  // arguments compare per target.
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ConvertQueryDataRequest)->Arg(1)->Arg(32);

void BM_QueryDataResponseToProtobuf(benchmark::State& state) {
  backend::QueryDataResponse response;
  for (int i = 0; i < state.range(0); ++i) {
    // Both columns hold 100 rows, so 32 results carry 6,400 values. All of this is built before
    // the timed loop.
    backend::Frame frame{
        "cpu", {{"time", backend::TimeColumn(100), {}}, {"value", backend::Float64Column(100, 1.0), {}}}, std::nullopt};
    response.results.push_back(backend::DataResponse{"Q" + std::to_string(i), {frame}});
  }
  for (auto _ : state) {
    auto proto = backend::to_protobuf(response);
    benchmark::DoNotOptimize(proto);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_QueryDataResponseToProtobuf)->Arg(1)->Arg(32);

// Answers each query with its ref id and no frames, so the round trip includes no work for
// producing or encoding data.
class EmptyData final : public backend::DataService<CopyModel> {
 public:
  asio::awaitable<backend::QueryDataResponse> query_data(backend::QueryDataRequest<CopyModel> request) override {
    backend::QueryDataResponse response;
    for (const auto& query : request.queries) response.results.push_back(backend::DataResponse{query.ref_id, {}});
    co_return response;
  }
};

void BM_QueryDataRoundTrip(benchmark::State& state) {
  platform::runtime::WorkerPool pool(2);
  auto listener = backend::bind_listener(pool.executor());
  if (!listener) {
    state.SkipWithError(listener.error().c_str());
    return;
  }
  // Must be read before the listener is moved into serve() below.
  const std::string address = listener->address();
  asio::cancellation_signal stop;
  std::promise<void> served;
  backend::Services<CopyModel> services{std::make_shared<EmptyData>(), nullptr, nullptr};
  // The completion handler ignores both the exception and the result, so `served` is fulfilled
  // however serve() ends and the wait at the bottom is released.
  asio::co_spawn(pool.executor(), backend::serve(std::move(*listener), services),
                 asio::bind_cancellation_slot(stop.slot(), [&](std::exception_ptr, auto) { served.set_value(); }));
  {
    // The client lives in this block only, so it is already destroyed when the server is told to
    // stop.
    host::HostClient client(address);
    const auto request = request_with(static_cast<int>(state.range(0)));
    for (auto _ : state) {
      if (state.range(0) == 0) {
        // The floor: gRPC's own health service on the same server, no bridge involved.
        auto health = client.check_plugin_health(std::chrono::seconds(5));
        if (!health) state.SkipWithError(health.error().message.c_str());
        continue;
      }
      auto result = client.query_data(request, std::chrono::seconds(5));
      if (!result) state.SkipWithError(result.error().message.c_str());
    }
  }
  // The type is terminal because a coroutine started by co_spawn reacts to no weaker cancellation
  // unless it opts in.
  asio::post(pool.executor(), [&] { stop.emit(asio::cancellation_type::terminal); });
  // The handler refers to `served`, and the signal and the pool are locals as well, so the
  // function must not return before serve() has completed.
  served.get_future().wait();
}
// Arg 0 measures the health check instead: a gRPC round trip without the bridge.
BENCHMARK(BM_QueryDataRoundTrip)->Arg(0)->Arg(1)->Arg(32)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
