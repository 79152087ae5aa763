#pragma once

// Shared by the health and resource tests: the test store answering discovery's facet
// queries from a list the test sets, the plugin context of a data source on that store,
// and running a handler on the shared test runtime with a deadline.

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <gtest/gtest.h>

#include "plugin_test_support.hpp"
#include "prax_grafana/host/connection_cache.hpp"
#include "prax_grafana/host/plugin_model.hpp"
#include <testing_store/store_server.hpp>

namespace prax::grafana::test {

namespace asio = boost::asio;
using namespace std::chrono_literals;

inline constexpr std::chrono::milliseconds kTestDeadline = 60s;
// 2023-11-14T22:13:20.123456789Z, a fixed wall clock for exact windows.
inline constexpr std::int64_t kFixedNowNs = 1'700'000'000'123'456'789;

inline platform::backend::UtcTime fixed_now() {
  return platform::backend::UtcTime(std::chrono::nanoseconds(kFixedNowNs));
}

// One comparison of a discovery predicate: field, operator code and the value's JSON text.
struct Comparison {
  std::string field;
  int op = 0;
  std::string value_json;

  friend bool operator==(const Comparison&, const Comparison&) = default;
  friend std::ostream& operator<<(std::ostream& out, const Comparison& c) {
    return out << c.field << " op" << c.op << " " << c.value_json;
  }
};

// What the store saw of one discovery query.
struct SeenDiscovery {
  std::string tenant;
  std::string bucket;
  std::uint32_t hit_limit = 0;
  std::vector<::sorvik::v1::FacetRequest> facets;
  // Every comparison of the predicate, conjunctions flattened, in order.
  std::vector<Comparison> comparisons;
};

inline SeenDiscovery seen_discovery(const ::sorvik::v1::QueryRecordsRequest& request) {
  SeenDiscovery seen;
  seen.tenant = request.tenant();
  seen.bucket = request.bucket();
  seen.hit_limit = request.limit();
  const auto& query = request.query().native_query();
  seen.facets.assign(query.facets().begin(), query.facets().end());
  // Conjunctions are flattened: the adapter wraps discovery's own conjunction in one that
  // confines the query to the signal.
  const auto add = [&](const auto& self, const ::sorvik::v1::PredicateExpression& expression) -> void {
    if (expression.has_conjunction()) {
      for (const auto& child : expression.conjunction().children()) self(self, child);
      return;
    }
    const auto& p = expression.field_predicate();
    seen.comparisons.push_back({p.field(), p.operator_(), p.values_size() > 0 ? p.values(0) : std::string()});
  };
  add(add, query.predicate());
  return seen;
}

// The facet answer for the requested field holding `values` (JSON texts); a SorvikError
// instead to fail the operation.
using DiscoveryAnswer = std::variant<std::vector<std::string>, ::sorvik::v1::SorvikError>;

inline std::vector<std::string> json_strings(std::initializer_list<std::string> values) {
  std::vector<std::string> texts;
  for (const auto& value : values) texts.push_back("\"" + value + "\"");
  return texts;
}

class DiscoveryStoreFixture : public ::testing::Test {
 protected:
  static constexpr const char* kSecret = "secret-a";

  void SetUp() override {
    auto started = testing::store::StoreServer::start(testing::store::StoreServerOptions::plaintext());
    ASSERT_TRUE(started) << started.error();
    server_ = std::move(*started);
    server_->on_query_records(
        [state = state_](std::uint64_t,
                         const ::sorvik::v1::QueryRecordsRequest& request) -> testing::store::QueryRecordsAnswer {
          std::lock_guard lock(state->mutex);
          state->seen.push_back(request);
          if (const auto* error = std::get_if<::sorvik::v1::SorvikError>(&state->answer)) return *error;
          ::sorvik::v1::QueryRecordsResponse response;
          auto* facet = response.add_facet_results();
          facet->set_field(state->facet_field ? *state->facet_field : request.query().native_query().facets(0).field());
          for (const auto& value : std::get<std::vector<std::string>>(state->answer)) {
            auto* bucket = facet->add_buckets();
            bucket->set_value_json(value);
            bucket->set_count(1);
          }
          return response;
        });
  }

  void TearDown() override {
    cache_.reset();
    if (server_) server_->shutdown();
  }

  // The answer to every later discovery query.
  void answer(DiscoveryAnswer answer) {
    std::lock_guard lock(state_->mutex);
    state_->answer = std::move(answer);
  }
  // Names the answer's facet `field` whatever was asked.
  void answer_facet_named(std::string field) {
    std::lock_guard lock(state_->mutex);
    state_->facet_field = std::move(field);
  }
  std::vector<SeenDiscovery> seen() {
    std::lock_guard lock(state_->mutex);
    std::vector<SeenDiscovery> all;
    for (const auto& request : state_->seen) all.push_back(seen_discovery(request));
    return all;
  }

  // A data source on the test store with every connection field set.
  PluginContext context() const { return plugin_context(server_->endpoint(), "tenant-a", "bucket-a", kSecret); }

  // Runs `work` on the test runtime; a default answer (and a test failure) when it did not
  // finish within the deadline, in which case it is cancelled.
  template <typename T>
  T run_test(asio::awaitable<T> work, std::chrono::milliseconds deadline = kTestDeadline) {
    auto outcome = run_with_deadline(std::move(work), deadline);
    if (!outcome) {
      ADD_FAILURE() << "the handler did not finish within " << deadline.count() << " ms";
      return T{};
    }
    return std::move(*outcome);
  }

  struct State {
    std::mutex mutex;
    DiscoveryAnswer answer = std::vector<std::string>{};
    std::optional<std::string> facet_field;
    std::vector<::sorvik::v1::QueryRecordsRequest> seen;
  };

  std::unique_ptr<testing::store::StoreServer> server_;
  std::shared_ptr<State> state_ = std::make_shared<State>();
  std::unique_ptr<ConnectionCache> cache_ = std::make_unique<ConnectionCache>();
};

}  // namespace prax::grafana::test
