// A resource request's method and URL: the route, then its query string as form-urlencoded
// parameters, each compared with a second reading. Only GET reaches a route (405 "Only GET
// is supported" otherwise), and only the paths "/metrics" and "/labels" before the first "?"
// (404 "Resource not found" otherwise), the method checked first; a refusal is the host's
// JSON error answer. The parameters are the pairs between "&" (empty pieces skipped), split
// at the first "=", with "+" and "%XX" decoded, invalid UTF-8 replaced (as the JSON writer's
// replacing mode does), the last of a repeated name winning. Their values listed as a route's
// answer give a 200 JSON array of exactly those strings.
// The input is the method, a newline, then the URL.

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "fuzz_input.hpp"
#include "json_tree.hpp"
#include <prax_grafana/resources/form_urlencoded.hpp>
#include <prax_grafana/resources/resources.hpp>

namespace {

std::optional<unsigned> hex_value(char c) {
  if (c >= '0' && c <= '9') return static_cast<unsigned>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<unsigned>(c - 'a' + 10);
  if (c >= 'A' && c <= 'F') return static_cast<unsigned>(c - 'A' + 10);
  return std::nullopt;
}

std::string decoded_component(std::string_view text) {
  std::string bytes;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+') {
      bytes += ' ';
    } else if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) && hex_value(text[i + 2])) {
      bytes += static_cast<char>(*hex_value(text[i + 1]) * 16 + *hex_value(text[i + 2]));
      i += 2;
    } else {
      bytes += text[i];
    }
  }
  // Invalid UTF-8 replaced by U+FFFD the way nlohmann's replacing writer does it.
  const std::string quoted = nlohmann::json(bytes).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return nlohmann::json::parse(quoted).get<std::string>();
}

std::map<std::string, std::string> parameters_of(std::string_view query) {
  std::map<std::string, std::string> parameters;
  std::size_t start = 0;
  while (start <= query.size()) {
    const std::size_t end = std::min(query.find('&', start), query.size());
    const std::string_view piece = query.substr(start, end - start);
    if (!piece.empty()) {
      const std::size_t equals = piece.find('=');
      const std::string_view name = piece.substr(0, equals);
      const std::string_view value = equals == std::string_view::npos ? std::string_view() : piece.substr(equals + 1);
      parameters.insert_or_assign(decoded_component(name), decoded_component(value));
    }
    start = end + 1;
  }
  return parameters;
}

void check_error_answer(const platform::backend::CallResourceResponse& answer, int status, std::string_view text) {
  FUZZ_CHECK(answer.status == status);
  const auto body = fuzz::json::read(answer.body);
  FUZZ_CHECK(body && body->is_object() && body->keys.size() == 1 && body->keys[0] == "error");
  FUZZ_CHECK(body->items[0].is_string() && body->items[0].text == text);
  bool typed = false;
  for (const auto& [name, value] : answer.headers) {
    if (name == "content-type") typed = value == "application/json";
  }
  FUZZ_CHECK(typed);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes = fuzz::bytes_of(data, size);
  const std::size_t newline = bytes.find('\n');
  const std::string_view method =
      newline == std::string_view::npos ? std::string_view("GET") : bytes.substr(0, newline);
  const std::string_view url = newline == std::string_view::npos ? bytes : bytes.substr(newline + 1);

  auto routed = prax::grafana::route_resource(method, url);
  const std::size_t question = url.find('?');
  const std::string_view path = question == std::string_view::npos ? url : url.substr(0, question);
  if (method != "GET") {
    FUZZ_CHECK(!routed);
    check_error_answer(routed.error(), 405, "Only GET is supported");
  } else if (path != "/metrics" && path != "/labels") {
    FUZZ_CHECK(!routed);
    check_error_answer(routed.error(), 404, "Resource not found");
  } else {
    FUZZ_CHECK(routed.has_value());
    FUZZ_CHECK(routed->route ==
               (path == "/metrics" ? prax::grafana::ResourceRoute::metrics : prax::grafana::ResourceRoute::labels));
    FUZZ_CHECK(routed->query == (question == std::string_view::npos ? std::string_view() : url.substr(question + 1)));
  }

  const std::string_view query = question == std::string_view::npos ? std::string_view() : url.substr(question + 1);
  const prax::grafana::FormParameters parsed = prax::grafana::parse_form_urlencoded(query);
  const std::map<std::string, std::string> expected = parameters_of(query);
  FUZZ_CHECK(parsed.size() == expected.size());
  FUZZ_CHECK(std::equal(parsed.begin(), parsed.end(), expected.begin(), expected.end()));
  FUZZ_CHECK(prax::grafana::decode_form_component(url) == decoded_component(url));

  // The parameters' values as a route's answer.
  std::vector<std::string> values;
  for (const auto& [name, value] : parsed) values.push_back(value);
  auto answer = prax::grafana::discovered_values_response(values);
  if (!answer) fuzz::invariant_failed(("valid UTF-8 values refused: " + answer.error()).c_str());
  FUZZ_CHECK(answer->status == 200);
  const auto listed = fuzz::json::read(answer->body);
  FUZZ_CHECK(listed && listed->is_array() && listed->items.size() == values.size());
  for (std::size_t i = 0; i < values.size(); ++i)
    FUZZ_CHECK(listed->items[i].is_string() && listed->items[i].text == values[i]);
  return 0;
}
