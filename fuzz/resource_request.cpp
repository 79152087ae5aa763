// A resource request's method and URL: the route, then its query string as form-urlencoded
// parameters. The input is the method, a newline, then the URL.

#include <prax_grafana/form_urlencoded.hpp>
#include <prax_grafana/resources.hpp>

#include "fuzz_input.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes = fuzz::bytes_of(data, size);
  const std::size_t newline = bytes.find('\n');
  const std::string_view method = newline == std::string_view::npos ? std::string_view("GET") : bytes.substr(0, newline);
  const std::string_view url = newline == std::string_view::npos ? bytes : bytes.substr(newline + 1);
  if (auto routed = prax::grafana::route_resource(method, url)) {
    FUZZ_CHECK(method == "GET");
    (void)prax::grafana::parse_form_urlencoded(routed->query);
  }
  (void)prax::grafana::parse_form_urlencoded(url);
  (void)prax::grafana::decode_form_component(url);
  return 0;
}
