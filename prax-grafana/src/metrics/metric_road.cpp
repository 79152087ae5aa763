#include "prax_grafana/metrics/metric_road.hpp"

#include <string>
#include <utility>

#include "detail/aggregation_request.hpp"
#include "prax_grafana/metrics/metric_frames.hpp"
#include "prax_grafana/metrics/metric_query.hpp"
#include "prax_grafana/metrics/metric_series.hpp"
#include <prax_sorvik/native.hpp>

namespace prax::grafana {
namespace {

using platform::backend::Frame;
using FramesResult = prax::Result<std::vector<Frame>>;

}  // namespace

boost::asio::awaitable<FramesResult> run_metric_road(const prax::sorvik::DatasourceClient& client, const Query& target,
                                                     NanosRange range, Nanos step,
                                                     const prax::sorvik::profiling::RequestScope* scope) {
  auto plan = build_metric_query(target, range, step);
  if (!plan) co_return std::unexpected(std::move(plan.error()));

  // The answer is decoded from the bytes it arrived as: no generated messages are built.
  // Decoding reads only the plan's series layout, so its query is handed over, not copied.
  auto answer = co_await prax::sorvik::run_native_query_answer(client, std::move(plan->query), "metric", std::string(),
                                                               detail::kAggregationHitLimit, scope);
  if (!answer) {
    co_return std::unexpected(
        prax::Error(std::string(kMetricQueryFailedPrefix) + prax::sorvik::user_error_text(answer.error())));
  }
  auto series = decode_metric_answer_bytes(*plan, answer->bytes());
  if (!series) co_return std::unexpected(std::move(series.error()));
  co_return metric_series_frames(std::move(*series), target.metric);
}

}  // namespace prax::grafana
