#pragma once

// The index queries of log and trace targets: the target's filters as a conjunction of
// typed JSON predicates on the store's log and span index fields, plus a fixed ordering.
// Plain functions without side effects; the first fault is returned with a fixed message.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "prax_sorvik/error.hpp"
#include "sorvik/v1/sorvik.pb.h"
#include <store_client/typed_json_query.hpp>

namespace prax::sorvik {

// Label filters of a target: key to value, visited in ascending byte order of key.
using LabelFilters = std::map<std::string, std::string>;

// Log records between start_ms and end_ms (both inclusive), newest first (timestamp_ms,
// then record_id, descending). An optional search text (trimmed) matches body_text, an
// optional severity (0 to 24) keeps records at or above it, and the label filters must
// name indexed resource fields.
Result<::sorvik::v1::NativeQuery> build_log_query(std::int64_t start_ms, std::int64_t end_ms,
                                                  std::optional<std::string_view> search,
                                                  std::optional<std::int32_t> severity, const LabelFilters& labels);

// Spans, oldest first (start_ms, then span_id, ascending). With a non-empty trace id: every
// span of that trace whatever the time range; span filters are refused then. Without one:
// the spans overlapping start_ms..end_ms, with an optional search text (trimmed) on name
// and the label filters.
Result<::sorvik::v1::NativeQuery> build_trace_query(std::int64_t start_ms, std::int64_t end_ms,
                                                    std::optional<std::string_view> trace_id,
                                                    std::optional<std::string_view> search, const LabelFilters& labels);

// Appends one equality predicate per label filter, in key order, on the index field the
// key maps to. A key outside the indexed set fails; the caller then discards its list.
Result<void> resource_filter_predicates(std::vector<store_client::Predicate>& predicates, const LabelFilters& labels);

}  // namespace prax::sorvik
