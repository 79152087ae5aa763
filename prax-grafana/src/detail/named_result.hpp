#pragma once

#include <string_view>

#include <google/protobuf/repeated_ptr_field.h>

#include "sorvik/v1/sorvik.pb.h"

namespace prax::grafana::detail {

// The first aggregation result called `name` (byte for byte), or nullptr. Later results
// of the same name are ignored, as the answer's decoders require.
inline const ::sorvik::v1::IndexAggregationResult* first_named_result(
    const google::protobuf::RepeatedPtrField<::sorvik::v1::IndexAggregationResult>& results, std::string_view name) {
  for (const auto& result : results) {
    if (result.name() == name) return &result;
  }
  return nullptr;
}

}  // namespace prax::grafana::detail
