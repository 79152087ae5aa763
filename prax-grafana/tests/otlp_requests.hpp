#pragma once

// What a test OTLP receiver was sent, in the terms the tests check: the request paths in
// order of arrival, the names of the exported spans and those of the exported metrics.

#include <set>
#include <string>
#include <vector>

#include "testing_telemetry/otlp_receiver.hpp"

namespace prax::grafana::test {

inline std::vector<std::string> paths(const std::vector<platform::telemetry::testing::ReceivedRequest>& requests) {
  std::vector<std::string> out;
  for (const auto& request : requests) out.push_back(request.path);
  return out;
}

// Every span of every trace export, once per export.
inline std::multiset<std::string> span_names(
    const std::vector<platform::telemetry::testing::ReceivedRequest>& requests) {
  std::multiset<std::string> names;
  for (const auto& request : requests) {
    for (const auto& resource : request.traces.resource_spans()) {
      for (const auto& scope : resource.scope_spans()) {
        for (const auto& span : scope.spans()) names.insert(span.name());
      }
    }
  }
  return names;
}

inline std::set<std::string> metric_names(const std::vector<platform::telemetry::testing::ReceivedRequest>& requests) {
  std::set<std::string> names;
  for (const auto& request : requests) {
    for (const auto& resource : request.metrics.resource_metrics()) {
      for (const auto& scope : resource.scope_metrics()) {
        for (const auto& metric : scope.metrics()) names.insert(metric.name());
      }
    }
  }
  return names;
}

}  // namespace prax::grafana::test
