#pragma once

// Conversion between the host's protobuf messages and the typed records the handlers see.
// Requests: the framework's fields are converted here, and the plugin's readers
// (`PluginModel`) run on the documents they own; any failure refuses the whole call with a
// `ConversionError`, before a handler runs. Responses: typed answers become the host's
// messages, with the per-target status rules of the host.

#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <string>
#include <string_view>
#include <utility>

#include "backend/requests.hpp"
#include "backend/responses.hpp"
#include "pluginv2/backend.pb.h"

namespace platform::backend {

// Why a host request could not be converted; the call is refused with it.
struct ConversionError {
  std::string message;
};

// ---------------------------------------------------------------------------------------
// Framework fields

// The proleptic Gregorian years in which an instant is a valid UTC date-time.
inline constexpr std::int64_t kFirstCalendarYear = -262143;
inline constexpr std::int64_t kLastCalendarYear = 262142;

// Whether the UTC day holding this epoch-millisecond instant lies in those years.
bool in_calendar_range(std::int64_t epoch_ms) noexcept;

// Epoch milliseconds as a UTC date-time; refused outside the calendar range.
std::expected<HostTime, std::string> calendar_time_from_epoch_ms(std::int64_t epoch_ms);

// A query interval in milliseconds as a duration; refused when negative or out of range.
std::expected<std::chrono::nanoseconds, std::string> interval_from_ms(std::int64_t interval_ms);

// The decrypted secure settings as one compact JSON object of strings, members in ascending
// byte order of key: what the plugin's secrets reader reads.
std::string secure_settings_json(const std::map<std::string, std::string>& secure_settings);

// The host's relative resource URL ("metrics?x=1") as the origin-form URL the handler sees
// ("/metrics?x=1").
std::string resource_url(std::string_view host_url);

// The target's own fields: ref id, time range (any milliseconds: the handler checks the
// range it can serve, so one target's odd range does not refuse the whole call), interval,
// max data points, query bytes.
std::expected<DataQueryBase, ConversionError> convert_data_query_base(const pluginv2::DataQuery& query);

// A document the host sent empty reads as the empty object.
inline std::string_view json_document(const std::string& bytes) {
  return bytes.empty() ? std::string_view("{}") : std::string_view(bytes);
}

// ---------------------------------------------------------------------------------------
// Requests

// The plugin context. For a data-source instance, in this order: the secure settings (read
// by M::read_secrets), the plain settings (M::read_settings), the last-updated time.
template <PluginModel M>
std::expected<PluginContext<M>, ConversionError> convert_plugin_context(const pluginv2::PluginContext& proto) {
  PluginContext<M> context;
  context.org_id = proto.orgid();
  if (!proto.has_datasourceinstancesettings()) return context;
  const pluginv2::DataSourceInstanceSettings& settings = proto.datasourceinstancesettings();

  DataSourceInstance<M> instance;
  instance.uid = settings.uid();
  instance.json_data = settings.jsondata();
  instance.decrypted_secure_json_data = std::map<std::string, std::string>(settings.decryptedsecurejsondata().begin(),
                                                                           settings.decryptedsecurejsondata().end());

  auto secrets = M::read_secrets(secure_settings_json(instance.decrypted_secure_json_data));
  if (!secrets) return std::unexpected(ConversionError{"invalid secure settings: " + secrets.error()});
  instance.secrets = std::move(*secrets);

  auto plain = M::read_settings(json_document(instance.json_data));
  if (!plain) return std::unexpected(ConversionError{"invalid data source settings: " + plain.error()});
  instance.settings = std::move(*plain);

  auto last_updated = calendar_time_from_epoch_ms(settings.lastupdatedms());
  if (!last_updated) {
    return std::unexpected(ConversionError{"invalid last-updated time: " + last_updated.error()});
  }
  instance.last_updated = *last_updated;

  context.data_source = std::move(instance);
  return context;
}

template <PluginModel M>
std::expected<QueryDataRequest<M>, ConversionError> convert_query_data_request(
    const pluginv2::QueryDataRequest& proto) {
  QueryDataRequest<M> request;
  auto context = convert_plugin_context<M>(proto.plugincontext());
  if (!context) return std::unexpected(std::move(context.error()));
  request.plugin_context = std::move(*context);

  request.queries.reserve(static_cast<std::size_t>(proto.queries_size()));
  for (const pluginv2::DataQuery& proto_query : proto.queries()) {
    auto base = convert_data_query_base(proto_query);
    if (!base) return std::unexpected(std::move(base.error()));
    auto query = M::read_query(json_document(base->json));
    if (!query) {
      return std::unexpected(ConversionError{"invalid query " + base->ref_id + ": " + query.error()});
    }
    DataQuery<M> typed;
    static_cast<DataQueryBase&>(typed) = std::move(*base);
    typed.query = std::move(*query);
    request.queries.push_back(std::move(typed));
  }
  return request;
}

template <PluginModel M>
std::expected<CheckHealthRequest<M>, ConversionError> convert_check_health_request(
    const pluginv2::CheckHealthRequest& proto) {
  auto context = convert_plugin_context<M>(proto.plugincontext());
  if (!context) return std::unexpected(std::move(context.error()));
  return CheckHealthRequest<M>{std::move(*context)};
}

template <PluginModel M>
std::expected<CollectMetricsRequest<M>, ConversionError> convert_collect_metrics_request(
    const pluginv2::CollectMetricsRequest& proto) {
  auto context = convert_plugin_context<M>(proto.plugincontext());
  if (!context) return std::unexpected(std::move(context.error()));
  return CollectMetricsRequest<M>{std::move(*context)};
}

// Headers, method, URL and body of a resource request.
void convert_resource_fields(const pluginv2::CallResourceRequest& proto, std::string& method, std::string& url,
                             ResourceRequestHeaders& headers, std::string& body);

template <PluginModel M>
std::expected<CallResourceRequest<M>, ConversionError> convert_call_resource_request(
    const pluginv2::CallResourceRequest& proto) {
  auto context = convert_plugin_context<M>(proto.plugincontext());
  if (!context) return std::unexpected(std::move(context.error()));
  CallResourceRequest<M> request;
  request.plugin_context = std::move(*context);
  convert_resource_fields(proto, request.method, request.url, request.headers, request.body);
  return request;
}

// ---------------------------------------------------------------------------------------
// Responses

// One entry per ref id: 200 with the encoded frames; 500 with the encoder's text when a
// frame cannot be encoded; 502 (400 for a client error) with the error text of a failed
// target. Every entry carries its status and the Arrow format.
pluginv2::QueryDataResponse to_protobuf(const QueryDataResponse& response);

// Null details travel as empty bytes, an object as its compact JSON; any other details are
// refused, since the host cannot read them.
std::expected<pluginv2::CheckHealthResponse, std::string> to_protobuf(const CheckHealthResponse& response);

// No payload: the metrics member is left unset.
pluginv2::CollectMetricsResponse to_protobuf(const CollectMetricsResponse& response);

// Status, headers grouped by name with their values in order, the whole body.
pluginv2::CallResourceResponse to_protobuf(const CallResourceResponse& response);

}  // namespace platform::backend
