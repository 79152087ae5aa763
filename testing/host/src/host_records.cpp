/*
 * Fills the protobuf requests from the plain test records. The query, health and resource requests
 * share plugin_context, so they describe a data source in the same way; the metrics request skips
 * it.
 */
#include "host/host_records.hpp"

namespace testing::host {

pluginv2::PluginContext plugin_context(const HostDataSource& data_source) {
  pluginv2::PluginContext context;
  context.set_orgid(data_source.org_id);
  context.set_pluginid(kTestPluginId);
  // The mutable_ accessor makes the settings message present in the context, and the reference
  // writes straight into it.
  auto& settings = *context.mutable_datasourceinstancesettings();
  settings.set_uid(data_source.uid);
  settings.set_name("Test data source");
  settings.set_lastupdatedms(data_source.last_updated_ms);
  settings.set_jsondata(data_source.json_data);
  for (const auto& [key, value] : data_source.decrypted_secure_json_data) {
    (*settings.mutable_decryptedsecurejsondata())[key] = value;
  }
  return context;
}

pluginv2::QueryDataRequest query_data_request(const HostDataSource& data_source,
                                              const std::vector<HostQuery>& queries) {
  pluginv2::QueryDataRequest request;
  *request.mutable_plugincontext() = plugin_context(data_source);
  for (const HostQuery& query : queries) {
    // The new element lives inside the request, and the targets keep the order of `queries`.
    auto& proto = *request.add_queries();
    proto.set_refid(query.ref_id);
    proto.set_json(query.json);
    // The first access creates the time range and the second returns the same one, so both ends
    // land together.
    proto.mutable_timerange()->set_fromepochms(query.from_epoch_ms);
    proto.mutable_timerange()->set_toepochms(query.to_epoch_ms);
    proto.set_intervalms(query.interval_ms);
    proto.set_maxdatapoints(query.max_data_points);
  }
  return request;
}

pluginv2::CheckHealthRequest check_health_request(const HostDataSource& data_source) {
  pluginv2::CheckHealthRequest request;
  *request.mutable_plugincontext() = plugin_context(data_source);
  return request;
}

pluginv2::CollectMetricsRequest collect_metrics_request() {
  pluginv2::CollectMetricsRequest request;
  request.mutable_plugincontext()->set_pluginid(kTestPluginId);
  return request;
}

pluginv2::CallResourceRequest call_resource_request(const HostDataSource& data_source, const std::string& method,
                                                    const std::string& relative_url) {
  pluginv2::CallResourceRequest request;
  *request.mutable_plugincontext() = plugin_context(data_source);
  request.set_method(method);
  request.set_url(relative_url);
  // "labels?metric=cpu" gives the path "labels". Without a "?", find returns npos and substr keeps
  // the whole text, so path and url are equal.
  request.set_path(relative_url.substr(0, relative_url.find('?')));
  return request;
}

}  // namespace testing::host
