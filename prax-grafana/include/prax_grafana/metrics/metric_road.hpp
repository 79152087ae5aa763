#pragma once

// The metric series of a metrics target: one store query that asks for aggregations only
// (first page, at most one hit), run on the data source's connection, its answer decoded
// into one frame per series.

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

// Prefixes the adapter's user text of a failed metric query.
// Outward text: keep byte for byte.
inline constexpr std::string_view kMetricQueryFailedPrefix = "Sorvik native metric query failed: ";

// Each completes with the target's frames or the error value the user sees; cancelling
// one abandons its store query (the "native_query" phase ends "interrupted").
//
// One frame per series over `range` in buckets of `step`. Builder, decoder and frame errors
// come back unchanged; a store failure as kMetricQueryFailedPrefix + the adapter's user text.
boost::asio::awaitable<prax::Result<std::vector<platform::backend::Frame>>> run_metric_road(
    const prax::sorvik::DatasourceClient& client, const Query& target, NanosRange range, Nanos step,
    const prax::sorvik::profiling::RequestScope* scope);

}  // namespace prax::grafana
