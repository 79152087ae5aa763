// A query target's JSON document as the host sends it, compared with a second reading of
// the same text by another JSON reader (record_readings.hpp): the same verdict, the same
// record, refusals that name the member. An accepted record written back as JSON reads as
// the same record. The store queries built from it (metric series, log volume, trace
// search, each over a fixed hour) are built without fault.

#include <nlohmann/json.hpp>

#include "fuzz_input.hpp"
#include "record_readings.hpp"
#include <prax_grafana/host/query.hpp>
#include <prax_grafana/logs/log_volume.hpp>
#include <prax_grafana/metrics/metric_query.hpp>
#include <prax_grafana/traces/trace_search.hpp>

namespace {

constexpr prax::grafana::EpochMillis kStart{prax::grafana::Millis(1'700'000'000'000)};
constexpr prax::grafana::MillisRange kHour{kStart, kStart + std::chrono::hours(1)};
constexpr prax::grafana::Nanos kStep = std::chrono::minutes(1);

// The object form holding every member of `query`.
std::string written(const prax::grafana::Query& query) {
  nlohmann::json document = nlohmann::json::object();
  document["signal"] = query.signal;
  document["metric"] = query.metric;
  document["search"] = query.search;
  document["traceId"] = query.trace_id;
  document["severity"] = query.severity ? nlohmann::json(*query.severity) : nlohmann::json(nullptr);
  document["operation"] = prax::grafana::aggregation_name(query.operation);
  document["labels"] = query.labels;
  document["groupBy"] = query.group_by;
  document["quantile"] = query.quantile ? nlohmann::json(*query.quantile) : nlohmann::json(nullptr);
  document["limit"] = query.limit;
  document["pageToken"] = query.page_token;
  return document.dump();
}

}  // namespace

namespace {

int check_input(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::bytes_of(data, size);
  auto query = prax::grafana::read_query(text);
  fuzz::check_reading(query, fuzz::read_query_target(text), "query target");
  if (!query) return 0;

  auto again = prax::grafana::read_query(written(*query));
  if (!again) fuzz::invariant_failed(("a written query target is refused: " + again.error().message()).c_str());
  FUZZ_CHECK(*again == *query);

  (void)prax::grafana::build_metric_query(*query, {kHour.start, kHour.end}, kStep);
  (void)prax::grafana::build_log_volume_query(kHour, kStep, *query);
  (void)prax::grafana::build_trace_search(*query, kHour);
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return fuzz::json::unless_beyond_double_range([&] { return check_input(data, size); });
}
