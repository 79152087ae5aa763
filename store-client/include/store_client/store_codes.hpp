#pragma once

// The store's numeric codes for the int32 fields of its query messages, named once so
// that every query builder writes the same name for the same code. The generated API
// carries these fields as plain integers; std::to_underlying gives the value to set.
// The predicate operators of FieldPredicate are PredicateOperator (typed_json_query.hpp).

#include <cstdint>

namespace store_client {

// MetricAggregation.operation, AggregateRequest.operation and IndexGroupValue.operation.
enum class AggregateOperation : std::int32_t {
  CountOfRecords = 0,
  Sum = 2,
  Minimum = 3,
  Maximum = 4,
  Mean = 5,
  MostFrequentValues = 8,
};

// OrderKey.direction and BucketOrder.direction.
enum class OrderDirection : std::int32_t {
  Ascending = 0,
  Descending = 1,
};

// BucketOrder.by: buckets ordered by the value of the named sub-aggregation.
enum class BucketOrderBy : std::int32_t {
  SubAggregation = 1,
};

// GroupFilter.operator: how the group's value compares with the bound.
enum class GroupComparison : std::int32_t {
  GreaterThan = 6,
};

}  // namespace store_client
