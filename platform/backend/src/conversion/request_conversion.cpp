#include <limits>

#include <nlohmann/json.hpp>

#include "backend/conversion.hpp"

namespace platform::backend {

namespace {

constexpr std::int64_t kNanosPerMilli = 1'000'000;

std::expected<std::chrono::nanoseconds, std::string> nanoseconds_from_ms(std::int64_t ms) {
  if (ms > std::numeric_limits<std::int64_t>::max() / kNanosPerMilli ||
      ms < std::numeric_limits<std::int64_t>::min() / kNanosPerMilli) {
    return std::unexpected(std::to_string(ms) + " ms is out of range");
  }
  return std::chrono::nanoseconds(ms * kNanosPerMilli);
}

}  // namespace

std::expected<UtcTime, std::string> utc_time_from_epoch_ms(std::int64_t epoch_ms) {
  auto since_epoch = nanoseconds_from_ms(epoch_ms);
  if (!since_epoch) return std::unexpected(std::move(since_epoch.error()));
  return UtcTime(*since_epoch);
}

std::expected<std::chrono::nanoseconds, std::string> interval_from_ms(std::int64_t interval_ms) {
  if (interval_ms < 0) return std::unexpected("negative interval " + std::to_string(interval_ms) + " ms");
  return nanoseconds_from_ms(interval_ms);
}

std::string secure_settings_json(const std::map<std::string, std::string>& secure_settings) {
  // nlohmann's object is a std::map: members come out in ascending byte order of key.
  nlohmann::json object = nlohmann::json::object();
  for (const auto& [key, value] : secure_settings) object[key] = value;
  // The host's strings should be UTF-8; a stray byte is replaced rather than failing.
  return object.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string resource_url(std::string_view host_url) {
  std::string url = "/";
  url += host_url;
  return url;
}

std::expected<DataQueryBase, ConversionError> convert_data_query_base(const pluginv2::DataQuery& query) {
  DataQueryBase base;
  base.ref_id = query.refid();
  auto refuse = [&](std::string_view what, const std::string& why) {
    return std::unexpected(ConversionError{"invalid " + std::string(what) + " of query " +
                                           base.ref_id + ": " + why});
  };
  auto from = utc_time_from_epoch_ms(query.timerange().fromepochms());
  if (!from) return refuse("time range start", from.error());
  auto to = utc_time_from_epoch_ms(query.timerange().toepochms());
  if (!to) return refuse("time range end", to.error());
  auto interval = interval_from_ms(query.intervalms());
  if (!interval) return refuse("interval", interval.error());
  base.time_range = TimeRange{*from, *to};
  base.interval = *interval;
  base.max_data_points = query.maxdatapoints();
  base.json = query.json();
  return base;
}

void convert_resource_fields(const pluginv2::CallResourceRequest& proto, std::string& method,
                             std::string& url, ResourceRequestHeaders& headers, std::string& body) {
  method = proto.method();
  url = resource_url(proto.url());
  headers.clear();
  for (const auto& [name, values] : proto.headers()) {
    headers[name] = std::vector<std::string>(values.values().begin(), values.values().end());
  }
  body = proto.body();
}

}  // namespace platform::backend
