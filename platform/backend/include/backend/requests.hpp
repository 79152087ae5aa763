#pragma once

// The host's requests as the plugin's handlers receive them: typed records, never protobuf.
// The plugin's own records (its data-source settings, its secrets, its query model) are
// read by readers the plugin supplies through its `PluginModel`; the framework runs them
// while it converts a request, so a handler only ever sees records that were read.

#include <chrono>
#include <concepts>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::backend {

// A UTC instant, nanoseconds since the Unix epoch (the same type as frame time values).
using UtcTime = std::chrono::sys_time<std::chrono::nanoseconds>;

// A UTC instant as the host sends it: milliseconds since the Unix epoch. It holds every
// value the host can send (nanoseconds would end in the year 2262); a handler that needs a
// narrower range refuses what lies outside it itself.
using HostTime = std::chrono::sys_time<std::chrono::milliseconds>;

// The plugin's readers of its own records. Each reads one JSON document and gives the
// record, or an error text that refuses the host call.
//
//   read_secrets:  the decrypted secure settings, as a JSON object of strings with members
//                  in ascending byte order of key;
//   read_settings: the data source's plain JSON settings ("{}" when the host sent none);
//   read_query:    one target's query document ("{}" when the host sent none).
template <class M>
concept PluginModel = requires(std::string_view json) {
  typename M::Settings;
  typename M::Secrets;
  typename M::Query;
  { M::read_settings(json) } -> std::same_as<std::expected<typename M::Settings, std::string>>;
  { M::read_secrets(json) } -> std::same_as<std::expected<typename M::Secrets, std::string>>;
  { M::read_query(json) } -> std::same_as<std::expected<typename M::Query, std::string>>;
};

// The data-source instance's values as the host sent them.
struct DataSourceInstanceSettings {
  std::string uid;
  // When the data source's settings were last saved; always a valid calendar date-time.
  HostTime last_updated{};
  // The plain settings, raw JSON bytes.
  std::string json_data;
  // The secure settings, already decrypted by the host.
  std::map<std::string, std::string> decrypted_secure_json_data;
};

// The data-source instance with the plugin's records read from it.
template <PluginModel M>
struct DataSourceInstance : DataSourceInstanceSettings {
  typename M::Settings settings{};
  typename M::Secrets secrets{};
};

template <PluginModel M>
struct PluginContext {
  std::int64_t org_id = 0;
  // Absent when the call concerns no data-source instance.
  std::optional<DataSourceInstance<M>> data_source;
};

// Any two instants the host sent: neither their range nor their order is checked here.
struct TimeRange {
  HostTime from{};
  HostTime to{};
};

// One query target as the host sent it.
struct DataQueryBase {
  std::string ref_id;
  TimeRange time_range;
  std::chrono::nanoseconds interval{};
  std::int64_t max_data_points = 0;
  // The target's query document, raw JSON bytes.
  std::string json;
};

// One query target with the plugin's query record read from its document.
template <PluginModel M>
struct DataQuery : DataQueryBase {
  typename M::Query query{};
};

template <PluginModel M>
struct QueryDataRequest {
  PluginContext<M> plugin_context;
  // In the host's order.
  std::vector<DataQuery<M>> queries;
};

template <PluginModel M>
struct CheckHealthRequest {
  PluginContext<M> plugin_context;
};

template <PluginModel M>
struct CollectMetricsRequest {
  PluginContext<M> plugin_context;
};

// Header name to its values, in the order the host gave them.
using ResourceRequestHeaders = std::map<std::string, std::vector<std::string>>;

template <PluginModel M>
struct CallResourceRequest {
  PluginContext<M> plugin_context;
  std::string method;
  // Path and query as an origin-form URL, always starting with "/": "/metrics?x=1".
  std::string url;
  ResourceRequestHeaders headers;
  std::string body;
};

}  // namespace platform::backend
