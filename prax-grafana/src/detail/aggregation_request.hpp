#pragma once

#include <cstdint>
#include <string>

#include "sorvik/v1/sorvik.pb.h"
#include <store_client/store_codes.hpp>

namespace prax::grafana::detail {

// The aggregations-only queries read the first page only and need no hit itself.
inline constexpr std::uint32_t kAggregationHitLimit = 1;

// A metric aggregation named `name`: the store's `operation` over `field`, keeping
// `size` values where the operation keeps several (0 otherwise).
::sorvik::v1::AggregationRequest metric_aggregation(std::string name, store_client::AggregateOperation operation,
                                                    std::string field, std::uint32_t size = 0);

}  // namespace prax::grafana::detail
