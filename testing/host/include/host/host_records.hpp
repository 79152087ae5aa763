#pragma once

// The host's request records as a test builds them: a data source and query targets in the
// host's own units, turned into the host's messages.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "pluginv2/backend.pb.h"

namespace testing::host {

inline constexpr const char* kTestPluginId = "prax-test-datasource";

struct HostDataSource {
  std::int64_t org_id = 1;
  std::string uid = "test-ds";
  std::int64_t last_updated_ms = 1'700'000'000'000;
  std::string json_data = "{}";
  std::map<std::string, std::string> decrypted_secure_json_data;
};

struct HostQuery {
  std::string ref_id = "A";
  std::string json = "{}";
  std::int64_t from_epoch_ms = 1'700'000'000'000;
  std::int64_t to_epoch_ms = 1'700'000'360'000;
  std::int64_t interval_ms = 1'000;
  std::int64_t max_data_points = 1'000;
};

pluginv2::PluginContext plugin_context(const HostDataSource& data_source);
pluginv2::QueryDataRequest query_data_request(const HostDataSource& data_source, const std::vector<HostQuery>& queries);
pluginv2::CheckHealthRequest check_health_request(const HostDataSource& data_source);
// Only the plugin id is set, as the host sends it.
pluginv2::CollectMetricsRequest collect_metrics_request();
// `relative_url` as the host forms it: the path after ".../resources/" with no leading
// slash, then "?query" when there is one ("labels?metric=cpu").
pluginv2::CallResourceRequest call_resource_request(const HostDataSource& data_source, const std::string& method,
                                                    const std::string& relative_url);

}  // namespace testing::host
