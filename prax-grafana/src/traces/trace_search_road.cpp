/*
 * Answers one trace search as a chain of three steps: build the query, run it against the span
 * signal, decode the answer into frames. The first step that fails ends the coroutine with its own
 * error.
 */
#include <string>
#include <utility>

#include "detail/aggregation_request.hpp"
#include "prax_grafana/traces/trace_roads.hpp"
#include "prax_grafana/traces/trace_search.hpp"
#include <prax_sorvik/native.hpp>

namespace prax::grafana {
namespace {

using platform::backend::Frame;
using FramesResult = prax::Result<std::vector<Frame>>;

}  // namespace

// The client, target and scope are used across a suspension without being copied, so the caller
// must keep them alive until the awaitable finishes.
boost::asio::awaitable<FramesResult> run_trace_search_road(const prax::sorvik::DatasourceClient& client,
                                                           const Query& target, MillisRange range,
                                                           const prax::sorvik::profiling::RequestScope* scope) {
  auto query = build_trace_search(target, range);
  if (!query) co_return std::unexpected(std::move(query.error()));

  auto answer = co_await prax::sorvik::run_native_query(client, std::move(*query), "span", std::string(),
                                                        detail::kAggregationHitLimit, scope);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  co_return decode_trace_search(*answer, target.limit);
}

}  // namespace prax::grafana
