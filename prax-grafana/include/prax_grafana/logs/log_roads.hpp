#pragma once

// The two ways a logs target is answered: its volume, counted by the store in buckets
// (one aggregations-only query), or one page of its stored records.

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
inline constexpr std::string_view kLogQueryFailedText =
    "Sorvik log query failed; check indexed filters, range and permissions";

// Each completes with the target's frames or the error value the user sees; cancelling
// one abandons its store query (the "native_query" phase ends "interrupted").
//
// The "Log volume" frame of a logs target over `range` counted in buckets of `step`; every
// error comes back unchanged.
boost::asio::awaitable<prax::Result<std::vector<platform::backend::Frame>>> run_log_volume_road(
    const prax::sorvik::DatasourceClient& client, const Query& target, MillisRange range, Nanos step,
    const prax::sorvik::profiling::RequestScope* scope);

// Completes with the one frame of the page over `range`, or the fixed text (or the frame
// builder's own error). `time_limit` bounds the whole retrieval (60 seconds in service);
// when it passes the retrieval is abandoned. Cancelling it abandons the retrieval. Every
// failure before the frame is replaced by kLogQueryFailedText, so store and builder details
// never reach the user.
boost::asio::awaitable<prax::Result<std::vector<platform::backend::Frame>>> run_log_records_road(
    const prax::sorvik::DatasourceClient& client, const Query& target, MillisRange range,
    std::chrono::milliseconds time_limit, const prax::sorvik::profiling::RequestScope* scope);

}  // namespace prax::grafana
