#pragma once

// What the record-retrieval benchmarks share: a blocking runner for one coroutine on the
// benchmark's io_context, and the test store serving one page of stored records (the
// index answer and every BatchGet for it) to one data source.

#include <chrono>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "prax_sorvik/datasource_client.hpp"
#include "prax_sorvik/record_retrieval.hpp"
#include <store_client/client.hpp>
#include <testing_store/event_script.hpp>
#include <testing_store/store_server.hpp>

namespace bench_support {

namespace asio = boost::asio;

// Runs `work` to completion on `context` (giving up after a minute) and returns its value.
template <typename T>
T run(asio::io_context& context, asio::awaitable<T> work) {
  std::optional<T> result;
  std::exception_ptr failure;
  bool done = false;
  auto store = [](asio::awaitable<T> inner, std::optional<T>& out) -> asio::awaitable<void> {
    out.emplace(co_await std::move(inner));
  };
  asio::co_spawn(context, store(std::move(work), result), [&](std::exception_ptr e) {
    failure = e;
    done = true;
  });
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!done && std::chrono::steady_clock::now() < give_up) {
    context.restart();
    context.run_one_for(std::chrono::milliseconds(10));
  }
  if (!done) throw std::runtime_error("benchmark step did not finish");
  if (failure) std::rethrow_exception(failure);
  return std::move(*result);
}

// The test store, one data source on it, and the page of `payloads` it serves: the index
// query answers with one hit per payload (path from `path_of`, version = position + 1),
// and each BatchGet answers with the payloads it names.
struct RecordPageStore {
  template <typename PathOf>
  RecordPageStore(std::vector<std::string> page, PathOf path_of) : payloads(std::move(page)) {
    namespace v1 = sorvik::v1;
    using testing::store::ConnectionStream;
    using testing::store::EventScript;
    for (std::size_t i = 0; i < payloads.size(); ++i) {
      total_bytes += payloads[i].size();
      auto* hit = index.add_hits();
      hit->mutable_address()->set_tenant("tenant-a");
      hit->mutable_address()->set_bucket("bucket-a");
      hit->mutable_address()->set_path(path_of(i));
      hit->set_object_version(i + 1);
      selected.push_back(prax::sorvik::SelectedRecord{hit->address(), i + 1});
    }
    server = testing::store::StoreServer::start().value();
    server->on_operation([this](ConnectionStream, const v1::OperationRequest& request) {
      const std::uint64_t id = request.operation_id();
      if (request.has_query_records()) return std::move(EventScript().result(id, index).finished(id));
      v1::BatchGetResponse answer;
      const auto& items = request.batch_get().items();
      for (int i = 0; i < items.size(); ++i) {
        auto* outcome = answer.add_outcomes();
        outcome->set_index(static_cast<std::uint32_t>(i));
        *outcome->mutable_address() = items[i].address();
        outcome->mutable_object()->mutable_head()->mutable_present_object()->set_version(items[i].version());
        outcome->mutable_object()->set_bytes(payloads[items[i].version() - 1]);
      }
      return std::move(EventScript().result(id, std::move(answer)).finished(id));
    });
    auto connected = run(io, store_client::connect_client(server->endpoint()));
    if (!connected) throw std::runtime_error(connected.error().message);
    client.emplace(*connected, prax::sorvik::DatasourceSettings{server->endpoint(), "tenant-a", "bucket-a", "secret"},
                   io.get_executor());
  }

  asio::io_context io;
  std::vector<std::string> payloads;
  std::size_t total_bytes = 0;
  sorvik::v1::QueryRecordsResponse index;
  std::vector<prax::sorvik::SelectedRecord> selected;
  std::unique_ptr<testing::store::StoreServer> server;
  std::optional<prax::sorvik::DatasourceClient> client;
};

// The program's one page store: `records` payloads made by `payload_of(i)`, served under
// `path_of(i)`. Built on first use and kept alive to the end, because gRPC finishes its
// calls late.
template <typename PayloadOf, typename PathOf>
RecordPageStore& page_store(std::size_t records, PayloadOf payload_of, PathOf path_of) {
  static RecordPageStore* instance = [&] {
    std::vector<std::string> page;
    page.reserve(records);
    for (std::size_t i = 0; i < records; ++i) page.push_back(payload_of(i));
    return new RecordPageStore(std::move(page), path_of);
  }();
  return *instance;
}

}  // namespace bench_support
