#include "prax_grafana/host/query_data.hpp"

#include <optional>
#include <string>
#include <utility>

#include "prax_grafana/host/plugin_service.hpp"
#include <prax_sorvik/profiling.hpp>

namespace prax::grafana {

using platform::backend::DataResponse;
using platform::backend::QueryDataResponse;
using platform::backend::QueryError;
using platform::backend::TargetResult;

boost::asio::awaitable<QueryDataResponse> query_data(ConnectionCache& cache, QueryDataRequest request,
                                                     const RoadLimits& limits) {
  // Outside any target's scope: this phase takes a request id of its own.
  prax::sorvik::profiling::PhaseGuard connect_phase =
      prax::sorvik::profiling::start_phase(prax::sorvik::profiling::kPhaseDatasourceConnect);
  // Obtained once for the whole request; every target reads the same result. Its error
  // text is never shown: the targets answer with a fixed text instead.
  const prax::Result<prax::sorvik::DatasourceClient> connection =
      co_await datasource_connection(cache, request.plugin_context);
  prax::sorvik::profiling::finish_phase(std::move(connect_phase), connection ? prax::sorvik::profiling::kOutcomeOk
                                                                             : prax::sorvik::profiling::kOutcomeError);

  const bool too_many_targets = request.queries.size() > kMaxQueryTargets;

  QueryDataResponse response;
  response.results.reserve(request.queries.size());
  // Strictly one target after another, in request order.
  for (const DataQuery& target : request.queries) {
    std::string ref_id = target.ref_id;
    prax::Result<std::vector<platform::backend::Frame>> frames;
    if (prax::sorvik::profiling::profiling_enabled()) {
      const prax::sorvik::profiling::RequestScope scope = prax::sorvik::profiling::RequestScope::open();
      frames = co_await query_target(too_many_targets, connection, target, &scope, limits);
    } else {
      frames = co_await query_target(too_many_targets, connection, target, nullptr, limits);
    }
    if (frames) {
      response.results.emplace_back(DataResponse{std::move(ref_id), std::move(*frames)});
    } else {
      // The outermost message only: causes carry store and builder details.
      response.results.emplace_back(std::unexpect,
                                    QueryError{std::move(ref_id), frames.error().message(), /*client_error=*/false});
    }
  }
  co_return response;
}

boost::asio::awaitable<QueryDataResponse> query_data(const PluginService& service, QueryDataRequest request) {
  co_return co_await query_data(*service.connection_cache, std::move(request));
}

}  // namespace prax::grafana
