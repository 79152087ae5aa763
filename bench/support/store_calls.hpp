#pragma once

// What the store benchmarks share: a coroutine run to its end from the benchmark's thread,
// the smallest records query, and a percentile of measured latencies.

#include <algorithm>
#include <cstddef>
#include <future>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "sorvik/v1/sorvik.pb.h"

namespace bench {

// Runs `work` on `executor` and blocks the calling (non-pool) thread until it completes.
template <typename T>
T run_on(boost::asio::any_io_executor executor, boost::asio::awaitable<T> work) {
  std::promise<T> promise;
  auto future = promise.get_future();
  boost::asio::co_spawn(
      executor,
      [](boost::asio::awaitable<T> inner, std::promise<T>& out) -> boost::asio::awaitable<void> {
        out.set_value(co_await std::move(inner));
      }(std::move(work), promise),
      boost::asio::detached);
  return future.get();
}

inline sorvik::v1::QueryRecordsRequest small_request() {
  sorvik::v1::QueryRecordsRequest request;
  request.set_bucket("telemetry");
  request.set_tenant("tenant-a");
  request.set_limit(1);
  return request;
}

inline double percentile(std::vector<double> values, double fraction) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[static_cast<std::size_t>(fraction * static_cast<double>(values.size() - 1))];
}

}  // namespace bench
