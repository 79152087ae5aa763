// The host's CheckHealth, CollectMetrics and CallResource requests as the framework
// converts them for the handlers, from the bytes of one message read as each of the three.
// A conversion is compared with a second reading: without a data-source instance only the
// organisation id is carried; with one, the secure settings give the client secret (empty
// when absent), the plain settings (empty bytes read as "{}") are read as the second
// reading of the settings reads them, and the last-updated time must be a UTC date-time of
// the calendar range, refusals in that order with their prefixes. Every field is carried
// over; a resource request keeps its method, its URL with a leading "/", its headers with
// their values in order, and its body, and its route follows the route rules.

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "calendar_oracle.hpp"
#include "fuzz_input.hpp"
#include "record_readings.hpp"
#include "wire_mutator.hpp"
#include <backend/conversion.hpp>
#include <prax_grafana/host/plugin_model.hpp>
#include <prax_grafana/resources/resources.hpp>

FUZZ_WIRE_MUTATOR()

namespace {

using fuzz::in_calendar;

using prax::grafana::PraxPluginModel;

bool starts_with(const std::string& text, std::string_view prefix) {
  return text.compare(0, prefix.size(), prefix) == 0;
}

void check_context(const std::expected<prax::grafana::PluginContext, platform::backend::ConversionError>& converted,
                   const pluginv2::PluginContext& proto) {
  if (!proto.has_datasourceinstancesettings()) {
    FUZZ_CHECK(converted.has_value());
    FUZZ_CHECK(converted->org_id == proto.orgid());
    FUZZ_CHECK(!converted->data_source.has_value());
    return;
  }
  const pluginv2::DataSourceInstanceSettings& settings = proto.datasourceinstancesettings();
  const std::map<std::string, std::string> secure(settings.decryptedsecurejsondata().begin(),
                                                  settings.decryptedsecurejsondata().end());
  const auto secret = secure.find("clientSecret");
  const auto expected_settings = fuzz::read_settings_document(settings.jsondata());

  if (!expected_settings.record) {
    if (converted) fuzz::invariant_failed("settings the second reading refuses are accepted");
    const std::string& text = converted.error().message;
    FUZZ_CHECK(starts_with(text, "invalid data source settings: "));
    for (const std::string& piece : expected_settings.pieces) FUZZ_CHECK(text.find(piece) != std::string::npos);
    return;
  }
  if (!converted && !expected_settings.limit_free &&
      starts_with(converted.error().message, "invalid data source settings: ")) {
    return;  // nested deeper than every reader must accept
  }
  if (!in_calendar(settings.lastupdatedms())) {
    FUZZ_CHECK(!converted && starts_with(converted.error().message, "invalid last-updated time: "));
    return;
  }
  if (!converted)
    fuzz::invariant_failed(("a request the second reading accepts is refused: " + converted.error().message).c_str());
  FUZZ_CHECK(converted->org_id == proto.orgid());
  FUZZ_CHECK(converted->data_source.has_value());
  const prax::grafana::DataSourceInstance& instance = *converted->data_source;
  FUZZ_CHECK(instance.uid == settings.uid());
  FUZZ_CHECK(instance.json_data == settings.jsondata());
  FUZZ_CHECK(instance.decrypted_secure_json_data == secure);
  FUZZ_CHECK(instance.secrets.client_secret == (secret == secure.end() ? std::string() : secret->second));
  FUZZ_CHECK(instance.settings == *expected_settings.record);
  FUZZ_CHECK(instance.last_updated.time_since_epoch().count() == settings.lastupdatedms());
}

// The request's converted plugin context, or the conversion's refusal.
template <typename Request>
std::expected<prax::grafana::PluginContext, platform::backend::ConversionError> context_of(
    const std::expected<Request, platform::backend::ConversionError>& converted) {
  if (!converted) return std::unexpected(converted.error());
  return converted->plugin_context;
}

}  // namespace

namespace {

int check_input(const std::uint8_t* data, std::size_t size) {
  const std::string bytes(fuzz::bytes_of(data, size));

  pluginv2::CheckHealthRequest health;
  if (health.ParseFromString(bytes)) {
    auto converted = platform::backend::convert_check_health_request<PraxPluginModel>(health);
    check_context(context_of(converted), health.plugincontext());
  }

  pluginv2::CollectMetricsRequest metrics;
  if (metrics.ParseFromString(bytes)) {
    auto converted = platform::backend::convert_collect_metrics_request<PraxPluginModel>(metrics);
    check_context(context_of(converted), metrics.plugincontext());
  }

  pluginv2::CallResourceRequest resource;
  if (resource.ParseFromString(bytes)) {
    auto converted = platform::backend::convert_call_resource_request<PraxPluginModel>(resource);
    check_context(context_of(converted), resource.plugincontext());
    if (converted) {
      FUZZ_CHECK(converted->method == resource.method());
      FUZZ_CHECK(converted->url == "/" + resource.url());
      FUZZ_CHECK(converted->body == resource.body());
      std::map<std::string, std::vector<std::string>> headers;
      for (const auto& [name, values] : resource.headers())
        headers[name].assign(values.values().begin(), values.values().end());
      FUZZ_CHECK(converted->headers == headers);

      auto routed = prax::grafana::route_resource(converted->method, converted->url);
      const std::string path = converted->url.substr(0, converted->url.find('?'));
      const bool served = converted->method == "GET" && (path == "/metrics" || path == "/labels");
      FUZZ_CHECK(routed.has_value() == served);
      if (!routed) FUZZ_CHECK(routed.error().status == (converted->method != "GET" ? 405 : 404));
    }
  }
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return fuzz::json::unless_beyond_double_range([&] { return check_input(data, size); });
}
