// The metric road's reading of an aggregation answer, from the bytes of a connection
// event: the wire decoding, then the series decoding against a few typical plans (one per
// shape of answer: by series id, grouped by labels, latest).

#include <cmath>
#include <vector>

#include <prax_grafana/metric_query.hpp>
#include <prax_grafana/metric_series.hpp>
#include <store_client/wire_decode.hpp>

#include "fuzz_input.hpp"

namespace {

using prax::grafana::Aggregation;

constexpr std::uint64_t kMs = 1'000'000;

std::vector<prax::grafana::MetricQueryPlan> make_plans() {
  struct Shape {
    Aggregation operation;
    std::vector<std::string> group_by;
  };
  const Shape shapes[] = {
      {Aggregation::mean, {}},
      {Aggregation::sum, {"resource.host.name", "attributes.shard"}},
      {Aggregation::latest, {}},
      {Aggregation::max, {"service.name"}},
  };
  std::vector<prax::grafana::MetricQueryPlan> plans;
  for (const Shape& shape : shapes) {
    prax::grafana::Query target;
    target.metric = "cpu";
    target.operation = shape.operation;
    target.group_by = shape.group_by;
    auto plan = prax::grafana::build_metric_query(target, 0, 3'600'000 * kMs, 1'000 * kMs);
    FUZZ_CHECK(plan.has_value());
    plans.push_back(std::move(*plan));
  }
  return plans;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::vector<prax::grafana::MetricQueryPlan> plans = make_plans();
  auto event = store_client::decode_server_connection_event(fuzz::bytes_of(data, size));
  if (!event || !event->operation_result().has_query_records_response()) return 0;
  const auto& answer = event->operation_result().query_records_response();
  for (const auto& plan : plans) {
    auto series = prax::grafana::decode_metric_result(plan, answer);
    if (!series) continue;
    std::uint64_t points = 0;
    for (const auto& one : *series) {
      points += one.points.size();
      for (std::size_t i = 1; i < one.points.size(); ++i) FUZZ_CHECK(one.points[i - 1].time < one.points[i].time);
      for (const auto& point : one.points) FUZZ_CHECK(std::isfinite(point.value));
    }
    FUZZ_CHECK(series->size() <= prax::grafana::kMaxMetricSeries);
    FUZZ_CHECK(points <= prax::grafana::kMaxMetricPoints);
  }
  return 0;
}
