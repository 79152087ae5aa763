// The metric road's reading of an aggregation answer, from the bytes of a connection
// event: the driver's event decoding, which keeps the answer as its bytes, then the series
// decoding straight from those bytes against a few typical plans (one per shape of answer:
// by series id, grouped by labels, latest). Each outcome must equal what the generated
// parse of the same event and the decoding of its message give: the same series, or the
// same refusal text.

#include <cmath>
#include <vector>

#include "event_verdict.hpp"
#include "fuzz_input.hpp"
#include "wire_mutator.hpp"
#include <prax_grafana/metrics/metric_query.hpp>
#include <prax_grafana/metrics/metric_series.hpp>
#include <store_client/connection_event.hpp>
#include <store_client/wire_decode.hpp>

FUZZ_WIRE_MUTATOR()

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
    auto plan = prax::grafana::build_metric_query(
        target, {prax::grafana::EpochNanos(), prax::grafana::EpochNanos(prax::grafana::Nanos(3'600'000 * kMs))},
        prax::grafana::Nanos(1'000 * kMs));
    FUZZ_CHECK(plan.has_value());
    plans.push_back(std::move(*plan));
  }
  return plans;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::vector<prax::grafana::MetricQueryPlan> plans = make_plans();
  const std::string_view bytes = fuzz::bytes_of(data, size);
  auto received = store_client::decode_received_connection_event(std::string(bytes));
  auto event = store_client::decode_server_connection_event(bytes);
  fuzz::check_same_verdict(received, event);
  if (!event || !event->operation_result().has_query_records_response()) return 0;
  FUZZ_CHECK(received->records_answer.has_value());
  const std::string_view answer_bytes = received->records_answer->bytes();
  const auto& answer = event->operation_result().query_records_response();
  for (const auto& plan : plans) {
    auto series = prax::grafana::decode_metric_answer_bytes(plan, answer_bytes);
    auto generated = prax::grafana::decode_metric_result(plan, answer);
    FUZZ_CHECK(series.has_value() == generated.has_value());
    if (!series) {
      FUZZ_CHECK(series.error().message() == generated.error().message());
      continue;
    }
    FUZZ_CHECK(*series == *generated);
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
