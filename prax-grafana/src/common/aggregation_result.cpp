/*
 * Looks up one named result in a store answer and unpacks it as a bucket or a scalar, turning a
 * missing or wrongly shaped result into an error that names it.
 */
#include "prax_grafana/common/aggregation_result.hpp"

#include <fmt/format.h>

#include "detail/json_value.hpp"

namespace prax::grafana {

prax::Result<const ::sorvik::v1::IndexAggregationResult*> find_aggregation(const AggregationResults& results,
                                                                           std::string_view name) {
  // The first match wins. The pointer refers into `results`, which must outlive it.
  for (const auto& result : results) {
    if (result.name() == name) return &result;
  }
  return std::unexpected(prax::Error(fmt::format("Sorvik omitted aggregate {}", name)));
}

prax::Result<const ::sorvik::v1::IndexAggregationBucketResult*> expect_bucket_result(
    const ::sorvik::v1::IndexAggregationResult& result) {
  if (!result.has_bucket()) {
    return std::unexpected(prax::Error(fmt::format("Sorvik returned a non-bucket aggregation for {}", result.name())));
  }
  return &result.bucket();
}

prax::Result<std::optional<nlohmann::json>> scalar_value(const ::sorvik::v1::IndexAggregationResult& result) {
  if (!result.has_metric()) {
    return std::unexpected(prax::Error(fmt::format("Sorvik returned a non-scalar aggregation for {}", result.name())));
  }
  const auto& metric = result.metric();
  // A metric without a value is not an error: the caller gets an empty optional, distinct from
  // malformed JSON, which fails, and from the text null, which gives a JSON null.
  if (!metric.has_value_json()) return std::optional<nlohmann::json>();
  auto value = detail::parse_json(metric.value_json());
  if (!value) return std::unexpected(std::move(value.error()));
  return std::optional<nlohmann::json>(std::move(*value));
}

}  // namespace prax::grafana
