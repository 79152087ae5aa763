/*
 * Turns the results of the record readers into the form the plugin model returns, a value or a
 * plain string, keeping only the error's message.
 */
#include "prax_grafana/host/plugin_model.hpp"

#include <utility>

namespace prax::grafana {
namespace {

template <typename T>
std::expected<T, std::string> as_text_error(prax::Result<T> result) {
  if (!result) return std::unexpected(result.error().message());
  return std::move(*result);
}

}  // namespace

std::expected<Settings, std::string> PraxPluginModel::read_settings(std::string_view json) {
  // Qualified because the bare name would find this member function, not the free reader.
  return as_text_error(prax::grafana::read_settings(json));
}

std::expected<Secrets, std::string> PraxPluginModel::read_secrets(std::string_view json) {
  return as_text_error(read_secrets_json(json));
}

std::expected<Query, std::string> PraxPluginModel::read_query(std::string_view json) {
  return as_text_error(prax::grafana::read_query(json));
}

}  // namespace prax::grafana
