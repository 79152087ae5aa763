#pragma once

#include <optional>
#include <string_view>

#include <google/protobuf/repeated_ptr_field.h>
#include <nlohmann/json.hpp>

#include "sorvik/v1/sorvik.pb.h"
#include <prax_sorvik/error.hpp>

namespace prax::grafana {

using AggregationResults = google::protobuf::RepeatedPtrField<::sorvik::v1::IndexAggregationResult>;

// The first result called `name` (byte for byte), or "Sorvik omitted aggregate <name>".
// On success the pointer is never null and points into `results`.
prax::Result<const ::sorvik::v1::IndexAggregationResult*> find_aggregation(const AggregationResults& results,
                                                                           std::string_view name);

// The buckets of a bucket result, or "Sorvik returned a non-bucket aggregation for <name>".
// On success the pointer is never null and points into `result`.
prax::Result<const ::sorvik::v1::IndexAggregationBucketResult*> expect_bucket_result(
    const ::sorvik::v1::IndexAggregationResult& result);

// A metric result's value: its parsed `value_json`, nothing when the store sent none, the
// JSON reader's error when it is not JSON; any other variant gives
// "Sorvik returned a non-scalar aggregation for <name>".
prax::Result<std::optional<nlohmann::json>> scalar_value(const ::sorvik::v1::IndexAggregationResult& result);

}  // namespace prax::grafana
