/*
 * Runs the queries whose answers are computed from aggregations: metrics, log volume and trace
 * search. Each coroutine builds a native query from the target, awaits one answer from the store
 * and decodes it into frames. The first step that fails ends the road with its error, so a query
 * that cannot be built never reaches the store. The metric road takes its range in nanoseconds,
 * the other two in milliseconds.
 */
#include "prax_grafana/common/native_query.hpp"

#include <string>
#include <utility>

#include <prax_sorvik/native.hpp>

#include "prax_grafana/logs/log_volume.hpp"
#include "prax_grafana/metrics/metric_frames.hpp"
#include "prax_grafana/metrics/metric_query.hpp"
#include "prax_grafana/metrics/metric_series.hpp"
#include "prax_grafana/traces/trace_search.hpp"

namespace prax::grafana {
namespace {

using platform::backend::Frame;
using FramesResult = prax::Result<std::vector<Frame>>;

// The aggregation roads read the first page only and need no hit itself.
constexpr std::uint32_t kAggregationHitLimit = 1;

}  // namespace

// The client and target are held by reference, and the scope by pointer, across the co_await, so
// the caller must keep them alive until the awaitable has finished. The same holds for the other
// two roads.
boost::asio::awaitable<FramesResult> run_metric_road(const prax::sorvik::DatasourceClient& client,
                                                     const Query& target, std::uint64_t start_ns,
                                                     std::uint64_t end_ns, std::uint64_t step_ns,
                                                     const prax::sorvik::RequestScope* scope) {
  auto plan = build_metric_query(target, start_ns, end_ns, step_ns);
  if (!plan) co_return std::unexpected(std::move(plan.error()));

  // The answer is decoded from the bytes it arrived as: no generated messages are built.
  // Decoding reads only the plan's series layout, so its query is handed over, not copied.
  auto answer = co_await prax::sorvik::run_native_query_answer(client, std::move(plan->query), "metric",
                                                               std::string(), kAggregationHitLimit, scope);
  // Only a failed request gets the metric prefix and the user-facing wording; errors from building
  // the plan or decoding the answer pass through unchanged.
  if (!answer) {
    co_return std::unexpected(
        prax::Error(std::string(kMetricQueryFailedPrefix) + prax::sorvik::user_error_text(answer.error())));
  }
  // The plan must still be alive here: its query was moved out above, but its series layout tells
  // the decoder how to read the bytes.
  auto series = decode_metric_answer_bytes(*plan, answer->bytes());
  if (!series) co_return std::unexpected(std::move(series.error()));
  co_return metric_series_frames(std::move(*series), target.metric);
}

boost::asio::awaitable<FramesResult> run_log_volume_road(const prax::sorvik::DatasourceClient& client,
                                                         const Query& target, std::uint64_t start_ms,
                                                         std::uint64_t end_ms, std::uint64_t step_ns,
                                                         const prax::sorvik::RequestScope* scope) {
  // Milliseconds of a checked range always fit the signed type.
  auto query = build_log_volume_query(static_cast<std::int64_t>(start_ms), static_cast<std::int64_t>(end_ms),
                                      step_ns, target);
  if (!query) co_return std::unexpected(std::move(query.error()));

  auto answer = co_await prax::sorvik::run_native_query(client, std::move(*query), "log", std::string(),
                                                        kAggregationHitLimit, scope);
  // Unlike the metric road, the store's error is passed on as it is, without a prefix.
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  co_return decode_log_volume(*answer);
}

boost::asio::awaitable<FramesResult> run_trace_search_road(const prax::sorvik::DatasourceClient& client,
                                                           const Query& target, std::uint64_t start_ms,
                                                           std::uint64_t end_ms,
                                                           const prax::sorvik::RequestScope* scope) {
  // The casts check nothing, so the range must have been checked before: a start above the signed
  // 64-bit maximum would turn negative.
  auto query =
      build_trace_search(target, static_cast<std::int64_t>(start_ms), static_cast<std::int64_t>(end_ms));
  if (!query) co_return std::unexpected(std::move(query.error()));

  auto answer = co_await prax::sorvik::run_native_query(client, std::move(*query), "span", std::string(),
                                                        kAggregationHitLimit, scope);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  // The request's hit limit stays at 1 whatever the user asked for; target.limit is handed to the
  // decoder instead of being sent as the hit limit.
  co_return decode_trace_search(*answer, target.limit);
}

}  // namespace prax::grafana
