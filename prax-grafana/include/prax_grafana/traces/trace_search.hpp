#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "prax_grafana/common/time_units.hpp"
#include "prax_grafana/host/query.hpp"
#include "sorvik/v1/sorvik.pb.h"
#include <backend/frame.hpp>
#include <prax_sorvik/error.hpp>
#include <store_client/outward_text.hpp>

namespace prax::grafana {

// Most traces one search may show; the "traces" aggregation asks for one more group so
// that a cut-off answer is recognised.
inline constexpr std::uint64_t kMaxTraceSearchLimit = 1000;
// Outward text: keep byte for byte.
inline constexpr std::string_view kTraceSearchLimitText = "trace search limit must be 1..=1000";
// Outward text: keep byte for byte.
inline constexpr std::string_view kTraceSearchCutOffText =
    "trace search exceeds requested limit; narrow the search or increase the limit up to 1000";
static_assert(store_client::states_number(kTraceSearchLimitText, kMaxTraceSearchLimit));
static_assert(store_client::states_number(kTraceSearchCutOffText, kMaxTraceSearchLimit));
// Most label filters a trace search accepts.
inline constexpr std::size_t kMaxTraceSearchLabels = 32;
// The "services" and "operations" summaries ask for this many values; an answer with
// this many is refused as possibly cut off.
inline constexpr std::uint32_t kTraceDimensionLimit = 1000;

// The keyed group that keeps trace IDs having at least one record of `signal` ("span",
// "log") that matches `filter`: one input of that name over "trace_id" (bucket left for
// the runner), filtered on its record count being greater than 0.
::sorvik::v1::KeyedGroupRequest keyed_group(std::string_view name, std::string_view signal,
                                            ::sorvik::v1::PredicateExpression filter);

// The store query of a trace search over the spans overlapping [range.start, range.end]:
// keyed groups "matching_spans" (labels, trimmed search text on the span name) and, with a
// severity, "matching_logs"; and the "traces" aggregation by trace_id asking for limit + 1
// groups with their span count, first start, last end, services and operations. Refusals,
// checked in this order, carry the text the user sees.
prax::Result<::sorvik::v1::NativeQuery> build_trace_search(const Query& target, MillisRange range);

// The one "Traces" frame ("TraceID", "FirstSpan", "LastSpan", "SpanCount", "Services",
// "Operations") of the store's answer, one row per trace group in the store's order. More
// groups than `limit`, a further page, or any ill-formed summary fails the whole answer.
prax::Result<std::vector<platform::backend::Frame>> decode_trace_search(
    const ::sorvik::v1::QueryRecordsResponse& answer, std::uint64_t limit);

}  // namespace prax::grafana
