#pragma once

// The end-to-end set-up: the real prax-grafana binary started as the host starts it,
// talking TLS to a scripted test store on loopback, with the test CA trusted through the
// plugin's environment.

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "host/host_client.hpp"
#include "host/host_records.hpp"
#include "host/http_status.hpp"
#include "host/plugin_session.hpp"
#include "testing_store/store_server.hpp"

namespace prax::grafana::test {

#ifndef PRAX_GRAFANA_BINARY
#error "PRAX_GRAFANA_BINARY must name the plugin executable"
#endif

class PluginEndToEndTest : public ::testing::Test {
 public:
  static testing::host::HostQuery metric_target(std::string ref_id, std::string metric) {
    testing::host::HostQuery query;
    query.ref_id = std::move(ref_id);
    query.json = nlohmann::json{{"signal", "metrics"}, {"metric", std::move(metric)}}.dump();
    return query;
  }

 protected:
  // Starts the store and the plugin; `environment` is added to the plugin's, and a
  // non-empty `launcher` starts it from a parent of the test's choosing.
  void start(std::map<std::string, std::string> environment = {}, std::vector<std::string> launcher = {}) {
    auto options = testing::store::StoreServerOptions::tls();
    ASSERT_TRUE(options) << options.error();
    environment["GRPC_DEFAULT_SSL_ROOTS_FILE_PATH"] = options->certificates.ca_certificate_file.string();
    auto store = testing::store::StoreServer::start(std::move(*options));
    ASSERT_TRUE(store) << store.error();
    store_ = std::move(*store);

    testing::host::PluginProcessOptions process;
    process.binary = PRAX_GRAFANA_BINARY;
    process.extra_environment = std::move(environment);
    process.launcher = std::move(launcher);
    auto session = testing::host::start_plugin_session(process);
    ASSERT_TRUE(session) << session.error();
    session_ = std::move(*session);
  }

  // A data source pointing at the test store with complete settings.
  testing::host::HostDataSource data_source() const {
    testing::host::HostDataSource source;
    source.json_data =
        nlohmann::json{{"endpoint", store_->endpoint()}, {"tenant", "tenant-a"}, {"bucket", "metrics"}}.dump();
    source.decrypted_secure_json_data = {{"clientSecret", "s3cret"}};
    return source;
  }

  testing::host::QueryDataResult query(const testing::host::HostDataSource& source,
                                       const std::vector<testing::host::HostQuery>& targets) {
    auto result =
        session_.client->query_data(testing::host::query_data_request(source, targets), std::chrono::seconds(60));
    EXPECT_TRUE(result) << (result ? "" : result.error().message);
    return result ? std::move(*result) : testing::host::QueryDataResult{};
  }

  std::unique_ptr<testing::store::StoreServer> store_;
  testing::host::PluginSession session_;
};

}  // namespace prax::grafana::test
