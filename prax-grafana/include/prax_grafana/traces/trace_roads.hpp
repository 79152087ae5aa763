#pragma once

// The two ways a traces target is answered: a search, summed up by the store's
// aggregations (one aggregations-only query), or the spans of one trace by its ID.

#include <chrono>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "prax_grafana/common/time_units.hpp"
#include "prax_grafana/host/query.hpp"
#include <backend/frame.hpp>
#include <prax_sorvik/datasource_client.hpp>
#include <prax_sorvik/error.hpp>
#include <prax_sorvik/profiling.hpp>

namespace prax::grafana {

// Outward text: keep byte for byte.
inline constexpr std::string_view kTraceQueryFailedText =
    "Sorvik trace query failed: check filters; a trace ID requires no span filters and a sufficient limit "
    "(up to 1000)";

// Each completes with the target's frames or the error value the user sees; cancelling
// one abandons its store query (the "native_query" phase ends "interrupted").
//
// The "Traces" frame of a traces target without a trace ID, over `range`; every error comes
// back unchanged.
boost::asio::awaitable<prax::Result<std::vector<platform::backend::Frame>>> run_trace_search_road(
    const prax::sorvik::DatasourceClient& client, const Query& target, MillisRange range,
    const prax::sorvik::profiling::RequestScope* scope);

// Completes with the one frame of the page over `range`, or the fixed text (or the frame
// builder's own error). `time_limit` bounds the whole retrieval (60 seconds in service);
// when it passes the retrieval is abandoned. Cancelling it abandons the retrieval. Every
// failure before the frame is replaced by kTraceQueryFailedText, so store and builder
// details never reach the user.
boost::asio::awaitable<prax::Result<std::vector<platform::backend::Frame>>> run_trace_by_id_road(
    const prax::sorvik::DatasourceClient& client, const Query& target, MillisRange range,
    std::chrono::milliseconds time_limit, const prax::sorvik::profiling::RequestScope* scope);

}  // namespace prax::grafana
