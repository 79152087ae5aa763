// How fast the test store answers, so that end-to-end tests know it is not their bottleneck:
// one operation's round trip (request, OperationResult, OperationFinished) and the rate at
// which pushed events reach a reading client.

#include <chrono>

#include <benchmark/benchmark.h>
#include <grpcpp/client_context.h>
#include <grpcpp/create_channel.h>

#include "sorvik/v1/sorvik.grpc.pb.h"
#include "testing_store/store_server.hpp"

namespace {

using namespace testing::store;

// Each benchmark builds one Session before its timed loop: a store started in this process, a
// plaintext channel to it and one open two-way stream that carries the requests and events.
// Members are initialised in declaration order, because the channel needs the server's endpoint
// and the stub needs the channel. They are destroyed in reverse, so the stream goes before its
// context and the server goes last.
struct Session {
  std::unique_ptr<StoreServer> server = StoreServer::start().value();
  std::shared_ptr<grpc::Channel> channel =
      grpc::CreateChannel(server->endpoint().substr(7), grpc::InsecureChannelCredentials());
  std::unique_ptr<sorvik::v1::Sorvik::Stub> stub = sorvik::v1::Sorvik::NewStub(channel);
  grpc::ClientContext context;
  std::unique_ptr<grpc::ClientReaderWriter<sorvik::v1::ClientConnectionMessage, sorvik::v1::ServerConnectionEvent>>
      stream;

  Session() {
    context.set_deadline(std::chrono::system_clock::now() + std::chrono::minutes(5));
    stream = stub->OpenConnection(&context);
    stream->WaitForInitialMetadata();
  }
  ~Session() {
    // Finish blocks until the stream has ended, so the call is cancelled first; the status is then
    // expected to be an error and is dropped.
    context.TryCancel();
    stream->Finish().IgnoreError();
  }
};

void BM_OperationRoundTrip(benchmark::State& state) {
  Session session;
  sorvik::v1::QueryRecordsResponse response;
  response.add_hits()->set_object_version(1);
  session.server->on_query_records(
      [&](std::uint64_t, const sorvik::v1::QueryRecordsRequest&) -> QueryRecordsAnswer { return response; });
  sorvik::v1::ClientConnectionMessage message;
  message.mutable_operation()->mutable_query_records()->set_bucket("logs");
  sorvik::v1::ServerConnectionEvent event;
  std::uint64_t id = 0;
  for (auto _ : state) {
    message.mutable_operation()->set_operation_id(++id);
    // One Write is answered by two events, so two Reads follow it. Without the second, the next
    // iteration would read this operation's finish as its own result.
    if (!session.stream->Write(message) || !session.stream->Read(&event) || !session.stream->Read(&event)) {
      state.SkipWithError("stream ended");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
// Wall time is measured because the store answers on other threads, whose work the benchmark
// thread's CPU time would leave out.
BENCHMARK(BM_OperationRoundTrip)->UseRealTime();

void BM_PushedEventsDelivered(benchmark::State& state) {
  Session session;
  auto stream = session.server->wait_for_stream(0, std::chrono::seconds(5));
  if (!stream) {
    state.SkipWithError("no stream");
    return;
  }
  const auto batch = state.range(0);
  sorvik::v1::ServerConnectionEvent event;
  for (auto _ : state) {
    // The whole batch is pushed before the first read, and exactly as many events are read back,
    // so no iteration leaves events for the next.
    for (std::int64_t i = 0; i < batch; ++i) stream->push(operation_finished_event(static_cast<std::uint64_t>(i) + 1));
    for (std::int64_t i = 0; i < batch; ++i) {
      if (!session.stream->Read(&event)) {
        state.SkipWithError("stream ended");
        return;
      }
    }
  }
  state.SetItemsProcessed(state.iterations() * batch);
}
BENCHMARK(BM_PushedEventsDelivered)->Arg(1000)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
