#pragma once

// The answer to the host's QueryData call: one store connection for the whole request,
// then every target in request order, one at a time, each answered with its frames or
// with the text the user sees. A failing target never fails the call or another target.

#include <cstddef>

#include <boost/asio/awaitable.hpp>

#include "prax_grafana/host/connection_cache.hpp"
#include "prax_grafana/host/plugin_model.hpp"
#include "prax_grafana/host/query_target.hpp"
#include <backend/responses.hpp>

namespace prax::grafana {

class PluginService;

// More targets than this and every target is refused without touching the store.
inline constexpr std::size_t kMaxQueryTargets = 32;
static_assert(store_client::states_number(kTooManyTargetsText, kMaxQueryTargets));

// Completes with one result per target, in request order; never fails. With profiling on,
// "datasource_connect" is a phase of its own and each target runs in its own request
// scope. Cancelling it abandons the target in progress (its phases end "interrupted") and
// starts no further target.
boost::asio::awaitable<platform::backend::QueryDataResponse> query_data(ConnectionCache& cache,
                                                                        QueryDataRequest request,
                                                                        const RoadLimits& limits = {});
boost::asio::awaitable<platform::backend::QueryDataResponse> query_data(const PluginService& service,
                                                                        QueryDataRequest request);

}  // namespace prax::grafana
