// A data source's settings and secrets as JSON documents from the host.

#include <prax_grafana/settings.hpp>

#include "fuzz_input.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view json = fuzz::bytes_of(data, size);
  (void)prax::grafana::read_settings(json);
  (void)prax::grafana::read_secrets_json(json);
  return 0;
}
