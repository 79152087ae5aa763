#pragma once

// Metric-name and label-value discovery: the distinct values of one index field of the
// store's metric records within a time window, as one bounded facet query.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "prax_sorvik/datasource_client.hpp"
#include "prax_sorvik/error.hpp"
#include "prax_sorvik/profiling.hpp"
#include "sorvik/v1/sorvik.pb.h"

namespace prax::sorvik {

// The most values one discovery returns, whatever the caller asks for.
inline constexpr std::uint64_t kDiscoveryValueCap = 999;

// The values of `field` among the metric records whose timestamp_ms lies between start and
// end (nanoseconds since the epoch, truncated to milliseconds), only those of
// `metric_name` when given (an empty name included), in the store's order. Asks the store
// for one value more than min(limit, 999) and refuses the answer when that extra value
// arrives, so no list that might be incomplete is ever returned.
// Completes with the values or an error value ("invalid discovery bounds", a predicate
// error, run_native_query's error unchanged, "discovery result missing", "discovery
// exceeds result limit", or the JSON reader's error for a value that does not parse).
// Cancelling it abandons the query as run_native_query does.
asio::awaitable<Result<std::vector<std::string>>> discover_values(DatasourceClient client, std::uint64_t start,
                                                                  std::uint64_t end, std::uint64_t limit,
                                                                  std::string field,
                                                                  std::optional<std::string> metric_name,
                                                                  const profiling::RequestScope* scope = nullptr);

// The values of a discovery answer: those of the first facet whose field is `field` (byte
// for byte), in bucket order, each read by discovered_value_text. Fails with "discovery
// result missing" when no facet has that field, "discovery exceeds result limit" when it
// holds more than `effective_limit` values, or the first value's JSON reader error.
Result<std::vector<std::string>> facet_values(const ::sorvik::v1::QueryRecordsResponse& answer, std::string_view field,
                                              std::uint64_t effective_limit);

// One facet bucket's value_json as text: a JSON string's content, any other JSON value's
// compact text (object members kept in their order). White space may surround the value,
// nothing else: a byte-order mark, trailing bytes and values nested deeper than the
// stored-record reader's limit (127 levels) fail with the JSON reader's error.
Result<std::string> discovered_value_text(std::string_view value_json);

}  // namespace prax::sorvik
