/*
 * Runs the log volume query for one target: build, send, decode. Each step's error is passed on
 * with its own text, unlike the log records road, which replaces them all with one.
 */
#include <string>
#include <utility>

#include "detail/aggregation_request.hpp"
#include "prax_grafana/logs/log_roads.hpp"
#include "prax_grafana/logs/log_volume.hpp"
#include <prax_sorvik/native.hpp>

namespace prax::grafana {
namespace {

using platform::backend::Frame;
using FramesResult = prax::Result<std::vector<Frame>>;

}  // namespace

boost::asio::awaitable<FramesResult> run_log_volume_road(const prax::sorvik::DatasourceClient& client,
                                                         const Query& target, MillisRange range, Nanos step,
                                                         const prax::sorvik::profiling::RequestScope* scope) {
  // A target that cannot be turned into a query ends here, before any request is sent.
  auto query = build_log_volume_query(range, step, target);
  if (!query) co_return std::unexpected(std::move(query.error()));

  auto answer = co_await prax::sorvik::run_native_query(client, std::move(*query), "log", std::string(),
                                                        detail::kAggregationHitLimit, scope);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  // The answer lives in this coroutine while it is decoded; the frames hold their own columns.
  co_return decode_log_volume(*answer);
}

}  // namespace prax::grafana
