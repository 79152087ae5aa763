// A data source's settings and secrets as JSON documents from the host, each compared with
// a second reading of the same text by another JSON reader (record_readings.hpp): the same
// verdict, the same record, refusals that name the member. An accepted record written back
// as JSON reads as the same record.

#include <nlohmann/json.hpp>

#include "fuzz_input.hpp"
#include "record_readings.hpp"
#include <prax_grafana/host/settings.hpp>

namespace {

int check_input(const std::uint8_t* data, std::size_t size) {
  const std::string_view json = fuzz::bytes_of(data, size);
  auto settings = prax::grafana::read_settings(json);
  fuzz::check_reading(settings, fuzz::read_settings_document(json), "settings");
  if (settings) {
    const nlohmann::json written = {
        {"endpoint", settings->endpoint}, {"tenant", settings->tenant}, {"bucket", settings->bucket}};
    auto again = prax::grafana::read_settings(written.dump());
    FUZZ_CHECK(again.has_value() && *again == *settings);
  }

  auto secrets = prax::grafana::read_secrets_json(json);
  fuzz::check_reading(secrets, fuzz::read_secrets_document(json), "secrets");
  if (secrets) {
    auto again = prax::grafana::read_secrets_json(nlohmann::json{{"clientSecret", secrets->client_secret}}.dump());
    FUZZ_CHECK(again.has_value() && *again == *secrets);
    // The host's map form reads the same.
    auto from_map = prax::grafana::read_secrets({{"clientSecret", secrets->client_secret}, {"other", "x"}});
    FUZZ_CHECK(from_map.has_value() && *from_map == *secrets);
  }
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return fuzz::json::unless_beyond_double_range([&] { return check_input(data, size); });
}
