// A plugin served by the framework with a scripted service, started by the serving tests
// the way the host starts a plugin. What each call does is chosen by the request:
//
//   query "kind": "frames" (default) one frame echoing the converted request;
//                 "error" a failed target; "bad_frame" a frame that cannot be encoded;
//                 "block" writes "fake plugin: handler blocked" and waits a minute
//                 (the tests cancel it).
//   settings/query/secrets with "fail": the reader refuses them.
//   CheckHealth: OK, message "abandoned=<n>" (blocked handlers abandoned so far),
//                details {"endpoint": ...} or null when the settings have no endpoint.
//   CallResource: echoes method, url, headers and body.
//
// Environment: FAKE_PLUGIN_BIND_ADDRESS replaces the bind address; FAKE_PLUGIN_SERVE_AFTER
// names a file: serve() starts only once it exists (the test creates it), and then writes
// "fake plugin: serving".

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "backend/serve.hpp"
#include "runtime/worker_pool.hpp"

namespace {

namespace asio = boost::asio;
namespace backend = platform::backend;
using nlohmann::json;

std::expected<json, std::string> read_object(std::string_view text) {
  json value = json::parse(text, nullptr, false);
  if (value.is_discarded()) return std::unexpected("not JSON");
  if (!value.is_object()) return std::unexpected("not a JSON object");
  if (value.contains("fail")) return std::unexpected("refused by the reader");
  return value;
}

struct FakeModel {
  struct Settings {
    std::string endpoint;
  };
  struct Secrets {
    std::string token;
  };
  struct Query {
    std::string kind = "frames";
  };

  static std::expected<Settings, std::string> read_settings(std::string_view text) {
    auto value = read_object(text);
    if (!value) return std::unexpected("settings " + value.error());
    return Settings{value->value("endpoint", "")};
  }
  static std::expected<Secrets, std::string> read_secrets(std::string_view text) {
    auto value = read_object(text);
    if (!value) return std::unexpected("secrets " + value.error());
    return Secrets{value->value("token", "")};
  }
  static std::expected<Query, std::string> read_query(std::string_view text) {
    auto value = read_object(text);
    if (!value) return std::unexpected("query " + value.error());
    return Query{value->value("kind", "frames")};
  }
};

std::atomic<int> abandoned_handlers{0};

// Counts a handler that unwound without finishing: the host's cancellation reached it.
struct AbandonGuard {
  bool finished = false;
  ~AbandonGuard() {
    if (!finished) {
      abandoned_handlers.fetch_add(1);
      std::fputs("fake plugin: handler abandoned\n", stderr);
    }
  }
};

template <class Context>
json context_echo(const Context& context) {
  json echo = {{"org_id", context.org_id}};
  if (context.data_source) {
    const auto& ds = *context.data_source;
    echo["uid"] = ds.uid;
    echo["last_updated_ms"] = ds.last_updated.time_since_epoch().count();
    echo["json_data"] = ds.json_data;
    echo["secure"] = ds.decrypted_secure_json_data;
    echo["endpoint"] = ds.settings.endpoint;
    echo["token"] = ds.secrets.token;
  }
  return echo;
}

class FakeService final : public backend::DataService<FakeModel>,
                          public backend::DiagnosticsService<FakeModel>,
                          public backend::ResourceService<FakeModel> {
 public:
  asio::awaitable<backend::QueryDataResponse> query_data(backend::QueryDataRequest<FakeModel> request) override {
    backend::QueryDataResponse response;
    for (const auto& query : request.queries) {
      if (query.query.kind == "error") {
        response.results.push_back(std::unexpected(backend::QueryError{query.ref_id, "target failed"}));
      } else if (query.query.kind == "bad_frame") {
        backend::Frame frame{
            "bad", {{"a", backend::Float64Column{1, 2}, {}}, {"b", backend::Float64Column{1}, {}}}, std::nullopt};
        response.results.push_back(backend::DataResponse{query.ref_id, {frame}});
      } else if (query.query.kind == "block") {
        AbandonGuard guard;
        std::fputs("fake plugin: handler blocked\n", stderr);
        asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::minutes(1));
        co_await timer.async_wait(asio::use_awaitable);
        guard.finished = true;
      } else {
        json echo = context_echo(request.plugin_context);
        echo["ref_id"] = query.ref_id;
        echo["from_ms"] = query.time_range.from.time_since_epoch().count();
        echo["to_ms"] = query.time_range.to.time_since_epoch().count();
        echo["interval_ns"] = query.interval.count();
        echo["max_data_points"] = query.max_data_points;
        echo["json"] = query.json;
        backend::Frame frame{"echo", {{"echo", backend::StringColumn{echo.dump()}, {}}}, std::nullopt};
        response.results.push_back(backend::DataResponse{query.ref_id, {frame}});
      }
    }
    co_return response;
  }

  asio::awaitable<backend::CheckHealthResponse> check_health(backend::CheckHealthRequest<FakeModel> request) override {
    backend::CheckHealthResponse response;
    response.status = backend::HealthStatus::ok;
    response.message = "abandoned=" + std::to_string(abandoned_handlers.load());
    if (request.plugin_context.data_source && !request.plugin_context.data_source->settings.endpoint.empty()) {
      response.details = {{"endpoint", request.plugin_context.data_source->settings.endpoint}};
    }
    co_return response;
  }

  asio::awaitable<backend::CollectMetricsResponse> collect_metrics(backend::CollectMetricsRequest<FakeModel>) override {
    co_return backend::CollectMetricsResponse{};
  }

  asio::awaitable<backend::CallResourceResponse> call_resource(
      backend::CallResourceRequest<FakeModel> request) override {
    json echo = {
        {"method", request.method}, {"url", request.url}, {"headers", request.headers}, {"body", request.body}};
    co_return backend::CallResourceResponse{
        200, {{"content-type", "application/json"}, {"x-echo", "a"}, {"x-echo", "b"}}, echo.dump()};
  }
};

}  // namespace

int main() {
  platform::runtime::WorkerPool pool(2);
  backend::ServeOptions options;
  if (const char* address = std::getenv("FAKE_PLUGIN_BIND_ADDRESS")) options.bind_address = address;
  auto listener = backend::bind_and_handshake(pool.executor(), options);
  if (!listener) {
    std::fprintf(stderr, "%s\n", listener.error().c_str());
    return 1;
  }
  std::fputs("fake plugin: started\n", stderr);
  if (const char* gate = std::getenv("FAKE_PLUGIN_SERVE_AFTER")) {
    while (!std::filesystem::exists(gate)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }

  auto service = std::make_shared<FakeService>();
  backend::Services<FakeModel> services{service, service, service};
  std::promise<std::expected<void, std::string>> served;
  std::fputs("fake plugin: serving\n", stderr);
  asio::co_spawn(pool.executor(), backend::serve(std::move(*listener), services),
                 [&](std::exception_ptr error, std::expected<void, std::string> result) {
                   served.set_value(error ? std::unexpected(std::string("serving failed")) : result);
                 });
  auto result = served.get_future().get();
  if (!result) {
    std::fprintf(stderr, "%s\n", result.error().c_str());
    return 1;
  }
  return 0;
}
