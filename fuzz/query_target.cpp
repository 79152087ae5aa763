// A query target's JSON document as the host sends it, and the store queries built from
// what it accepts (metric series, log volume, trace search), each over a fixed hour.

#include <prax_grafana/log_volume.hpp>
#include <prax_grafana/metric_query.hpp>
#include <prax_grafana/query.hpp>
#include <prax_grafana/trace_search.hpp>

#include "fuzz_input.hpp"

namespace {

constexpr std::int64_t kStartMs = 1'700'000'000'000;
constexpr std::int64_t kEndMs = kStartMs + 3'600'000;
constexpr std::uint64_t kNsPerMs = 1'000'000;
constexpr std::uint64_t kStepNs = 60'000 * kNsPerMs;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto query = prax::grafana::read_query(fuzz::bytes_of(data, size));
  if (!query) return 0;
  (void)prax::grafana::build_metric_query(*query, kStartMs * kNsPerMs, kEndMs * kNsPerMs, kStepNs);
  (void)prax::grafana::build_log_volume_query(kStartMs, kEndMs, kStepNs, *query);
  (void)prax::grafana::build_trace_search(*query, kStartMs, kEndMs);
  return 0;
}
