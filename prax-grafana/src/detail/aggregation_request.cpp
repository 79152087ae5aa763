/*
 * Fills in a metric aggregation request for the store from its name, operation, field and size.
 */
#include "detail/aggregation_request.hpp"

#include <utility>

namespace prax::grafana::detail {

::sorvik::v1::AggregationRequest metric_aggregation(std::string name, store_client::AggregateOperation operation,
                                                    std::string field, std::uint32_t size) {
  ::sorvik::v1::AggregationRequest request;
  request.set_name(std::move(name));
  auto* metric = request.mutable_metric();
  // The message carries the operation as a plain number, so the enumerator values themselves are
  // what the store receives.
  metric->set_operation(std::to_underlying(operation));
  metric->set_field(std::move(field));
  metric->set_size(size);
  return request;
}

}  // namespace prax::grafana::detail
