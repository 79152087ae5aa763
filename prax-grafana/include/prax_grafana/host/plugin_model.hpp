#pragma once

// The plugin's records as the host framework reads them while it converts a host call:
// the data source's settings and secrets and each target's query. Handlers only ever see
// records that were read successfully; a refusal fails the whole host call.

#include <expected>
#include <string>
#include <string_view>

#include "prax_grafana/host/query.hpp"
#include "prax_grafana/host/settings.hpp"
#include <backend/requests.hpp>

namespace prax::grafana {

struct PraxPluginModel {
  using Settings = prax::grafana::Settings;
  using Secrets = prax::grafana::Secrets;
  using Query = prax::grafana::Query;

  static std::expected<Settings, std::string> read_settings(std::string_view json);
  static std::expected<Secrets, std::string> read_secrets(std::string_view json);
  static std::expected<Query, std::string> read_query(std::string_view json);
};

static_assert(platform::backend::PluginModel<PraxPluginModel>);

// The host's records with this plugin's readers applied.
using PluginContext = platform::backend::PluginContext<PraxPluginModel>;
using DataSourceInstance = platform::backend::DataSourceInstance<PraxPluginModel>;
using DataQuery = platform::backend::DataQuery<PraxPluginModel>;
using QueryDataRequest = platform::backend::QueryDataRequest<PraxPluginModel>;
using CheckHealthRequest = platform::backend::CheckHealthRequest<PraxPluginModel>;
using CollectMetricsRequest = platform::backend::CollectMetricsRequest<PraxPluginModel>;
using CallResourceRequest = platform::backend::CallResourceRequest<PraxPluginModel>;

}  // namespace prax::grafana
