#pragma once

// Shared by the plugin's tests: running a coroutine to its end with a deadline, plugin
// contexts for a data source, and a store answer that the metric road decodes.

#include <chrono>
#include <cstdint>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include "prax_grafana/host/plugin_model.hpp"
#include "sorvik/v1/sorvik.pb.h"
#include <runtime/worker_pool.hpp>

namespace prax::grafana::test {

namespace asio = boost::asio;

// Never destroyed: gRPC ends a connection's stream on its own threads, possibly after the
// last test, and that last completion must still find the pool's scheduler alive (a pool
// destroyed at exit would take its services with it first).
inline platform::runtime::WorkerPool& test_pool() {
  static auto* pool = new platform::runtime::WorkerPool(4);
  return *pool;
}

// Runs `work` on the test pool; none when it did not finish within `limit` (the work is
// cancelled then), so a broken test fails instead of hanging.
template <typename T>
asio::awaitable<std::optional<T>> as_optional(asio::awaitable<T> work) {
  co_return co_await std::move(work);
}

// Runs `work` on a strand of the test pool, as the framework runs each host call; none
// when it did not finish within `limit` (the work is then cancelled and waited for), so a
// broken test fails instead of hanging. The strand matters: the runtime's time limits race
// their branches against each other, which only a strand keeps on one thread at a time.
template <typename T>
std::optional<T> run_with_deadline(asio::awaitable<T> work,
                                   std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  const auto strand = asio::make_strand(test_pool().executor());
  asio::cancellation_signal cancel;
  auto future = asio::co_spawn(strand, as_optional(std::move(work)),
                               asio::bind_cancellation_slot(cancel.slot(), asio::use_future));
  if (future.wait_for(limit) == std::future_status::ready) return future.get();
  asio::post(strand, [&cancel] { cancel.emit(asio::cancellation_type::terminal); });
  future.wait();  // the cancelled work unwinds; its result is an exception
  return std::nullopt;
}

inline PluginContext plugin_context(std::string endpoint, std::string tenant = "tenant-a",
                                    std::string bucket = "metrics", std::string secret = "s3cret",
                                    std::int64_t org_id = 1, std::string uid = "ds-1",
                                    std::int64_t last_updated_ms = 1'700'000'000'000) {
  DataSourceInstance instance;
  instance.uid = std::move(uid);
  instance.last_updated = platform::backend::HostTime(std::chrono::milliseconds(last_updated_ms));
  instance.settings.endpoint = std::move(endpoint);
  instance.settings.tenant = std::move(tenant);
  instance.settings.bucket = std::move(bucket);
  instance.secrets.client_secret = std::move(secret);
  PluginContext context;
  context.org_id = org_id;
  context.data_source = std::move(instance);
  return context;
}

// A metric-road answer for a target without groupBy: one series per entry of `series`,
// each a list of (bucket start in ms, value) points, with series ids "s0", "s1", ... and
// the host "host-<n>".
inline ::sorvik::v1::QueryRecordsResponse metric_answer(
    const std::vector<std::vector<std::pair<std::uint64_t, double>>>& series) {
  using ::sorvik::v1::IndexAggregationEntry;
  using ::sorvik::v1::IndexAggregationResult;
  auto metric_result = [](std::string name, std::optional<std::string> value_json, std::uint64_t contributing,
                          std::vector<std::string> top_values) {
    IndexAggregationResult result;
    result.set_name(std::move(name));
    auto* metric = result.mutable_metric();
    if (value_json) metric->set_value_json(*value_json);
    metric->set_contributing_count(contributing);
    for (auto& top : top_values) {
      auto* value = metric->add_top_values();
      value->set_value_json(top);
      value->set_document_count(1);
    }
    return result;
  };
  ::sorvik::v1::QueryRecordsResponse response;
  std::uint64_t matched = 0;
  for (const auto& points : series) matched += points.size();
  *response.add_aggregation_results() = metric_result("matched", std::to_string(matched), 0, {});
  auto* series_result = response.add_aggregation_results();
  series_result->set_name("series");
  auto* buckets = series_result->mutable_bucket();
  for (std::size_t n = 0; n < series.size(); ++n) {
    IndexAggregationEntry entry;
    for (std::string key : {std::string("\"ms\""), std::string("\"gauge\""), std::string("\"cumulative\""),
                            std::string("\"double\""), "\"s" + std::to_string(n) + "\""}) {
      entry.add_key_json(key);
    }
    IndexAggregationResult time;
    time.set_name("time");
    time.mutable_bucket();
    for (const auto& [start_ms, value] : series[n]) {
      IndexAggregationEntry bucket;
      bucket.add_key_json(std::to_string(start_ms));
      bucket.set_document_count(1);
      *bucket.add_children() = metric_result("integer", std::nullopt, 0, {});
      *bucket.add_children() = metric_result("double", nlohmann::json(value).dump(), 1, {});
      *time.mutable_bucket()->add_entries() = std::move(bucket);
    }
    entry.set_document_count(series[n].size());
    *entry.add_children() = time;
    *entry.add_children() = metric_result("host_name", std::nullopt, 0, {"\"host-" + std::to_string(n) + "\""});
    *entry.add_children() = metric_result("node_id", std::nullopt, 0, {});
    *entry.add_children() = metric_result("service_name", std::nullopt, 0, {});
    *entry.add_children() = metric_result("collector_id", std::nullopt, 0, {});
    *buckets->add_entries() = std::move(entry);
  }
  return response;
}

}  // namespace prax::grafana::test
