#pragma once

// The two roads that answer a target with stored records: log records, and the spans of
// one trace by its ID. Both fetch one page of records under their own time limit, and both
// replace every failure before the frame with one fixed text, so store and builder details
// never reach the user here.

#include <chrono>
#include <cstdint>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include <backend/frame.hpp>
#include <prax_sorvik/datasource_client.hpp>
#include <prax_sorvik/error.hpp>
#include <prax_sorvik/profiling.hpp>

#include "prax_grafana/host/query.hpp"

namespace prax::grafana {

inline constexpr std::string_view kLogQueryFailedText =
    "Sorvik log query failed; check indexed filters, range and permissions";
inline constexpr std::string_view kTraceQueryFailedText =
    "Sorvik trace query failed: check filters; a trace ID requires no span filters and a sufficient limit "
    "(up to 1000)";
// Never shown: the fixed texts above replace it.
inline constexpr std::string_view kRecordLimitText = "record limit must be 1..=1000";
inline constexpr std::uint64_t kMaxRecordLimit = 1000;

// Each completes with the one frame of the page, or the road's fixed text (or the frame
// builder's own error). `time_limit` bounds the whole retrieval (60 seconds in service);
// when it passes the retrieval is abandoned. Cancelling the road abandons the retrieval.
boost::asio::awaitable<prax::Result<std::vector<platform::backend::Frame>>> run_log_records_road(
    const prax::sorvik::DatasourceClient& client, const Query& target, std::uint64_t start_ms,
    std::uint64_t end_ms, std::chrono::milliseconds time_limit, const prax::sorvik::RequestScope* scope);

boost::asio::awaitable<prax::Result<std::vector<platform::backend::Frame>>> run_trace_by_id_road(
    const prax::sorvik::DatasourceClient& client, const Query& target, std::uint64_t start_ms,
    std::uint64_t end_ms, std::chrono::milliseconds time_limit, const prax::sorvik::RequestScope* scope);

}  // namespace prax::grafana
