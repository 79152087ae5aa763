#pragma once

// Running index queries and other store operations on a data source's connection: a lease
// around every attempt, one retry on a fresh connection after a transient failure, and the
// native query's profiling phase and time limit.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>
#include <grpcpp/support/status.h>

#include "prax_sorvik/connection_lease.hpp"
#include "prax_sorvik/datasource_client.hpp"
#include "prax_sorvik/error.hpp"
#include "prax_sorvik/profiling.hpp"
#include "sorvik/v1/sorvik.pb.h"
#include <store_client/connection.hpp>
#include <store_client/records_answer.hpp>

namespace prax::sorvik {

// One attempt of a store operation on the connection handed in: completes with the answer
// or the operation's gRPC status. May be called twice; it builds its request afresh.
template <typename T>
using StoreAttempt =
    std::function<asio::awaitable<std::expected<T, grpc::Status>>(store_client::SorvikConnection connection)>;

// A failure that a fresh connection may cure: DeadlineExceeded, Unavailable or
// Unauthenticated without a store error number.
bool is_retryable(const NativeQueryFailure& failure) noexcept;

// Runs `attempt` on the data source's connection under an armed lease. After a retryable
// failure the connection is invalidated and, the first time only, the attempt runs once
// more on a fresh connection.
// Completes with the answer, with get_store_connection's error unchanged (never retried),
// or with the NativeQueryFailure of the last failed attempt. Cancelling it abandons the
// running step; an attempt abandoned mid-way evicts its connection through the lease.
template <typename T>
asio::awaitable<Result<T>> run_store_operation(DatasourceClient client, StoreAttempt<T> attempt) {
  auto executor = co_await asio::this_coro::executor;
  bool retry_left = true;
  for (;;) {
    auto connection = co_await get_store_connection(client);
    if (!connection) co_return Result<T>(std::unexpect, std::move(connection.error()));

    std::optional<std::expected<T, grpc::Status>> outcome;
    {
      ConnectionLease lease(client);
      lease.arm(*connection, executor);
      outcome.emplace(co_await attempt(**connection));
      lease.disarm();
    }
    if (*outcome) co_return Result<T>(std::move(**outcome));

    NativeQueryFailure failure = native_query_failure(outcome->error());
    if (!is_retryable(failure)) co_return Result<T>(std::unexpect, Error::from_failure(std::move(failure)));
    co_await invalidate_store_connection(client, std::move(*connection));
    if (!retry_left) co_return Result<T>(std::unexpect, Error::from_failure(std::move(failure)));
    retry_left = false;
  }
}

// The query's own predicate confined to one signal: `signal` = the signal text alone, or
// the conjunction of that comparison and the query's predicate, in that order. The join is
// made directly, without the predicate combiner's depth and size limits, so a caller's
// query at the limit still runs. Fails only when the comparison cannot be built.
Result<::sorvik::v1::PredicateExpression> signal_predicate(std::string_view signal,
                                                           std::optional<::sorvik::v1::PredicateExpression> own);

// Confines `query` to `signal` (changed in place), gives every keyed-group input without a
// bucket the data source's bucket, and runs it as one QueryRecords operation through
// run_store_operation. Completes with the store's answer or an error value (predicate
// error, connection error, NativeQueryFailure). Cancelling it abandons the operation.
asio::awaitable<Result<::sorvik::v1::QueryRecordsResponse>> execute_native_query(const DatasourceClient& client,
                                                                                 ::sorvik::v1::NativeQuery& query,
                                                                                 std::string_view signal,
                                                                                 const std::string& page_token,
                                                                                 std::uint32_t hit_limit);

// Runs one index query under the phase "native_query" and the native query time limit
// (60 s by default, StoreTimings::native_query_limit).
// Completes with the store's answer, with execute_native_query's error, or with the
// elapsed-time-limit error (phase outcomes "ok", "error", "timeout"); on time-out the
// running operation is abandoned, evicting its connection, before the phase ends.
// Cancelling it abandons the inner work first; the phase then ends "interrupted".
// `scope` is the target's profiling scope (nullptr outside a target).
asio::awaitable<Result<::sorvik::v1::QueryRecordsResponse>> run_native_query(
    DatasourceClient client, ::sorvik::v1::NativeQuery query, std::string signal, std::string page_token,
    std::uint32_t hit_limit, const profiling::RequestScope* scope = nullptr);

// run_native_query, but completes with the answer as the checked bytes it arrived as (see
// store_client/records_answer.hpp), for readers that decode it straight from them.
asio::awaitable<Result<store_client::QueryRecordsAnswer>> run_native_query_answer(
    DatasourceClient client, ::sorvik::v1::NativeQuery query, std::string signal, std::string page_token,
    std::uint32_t hit_limit, const profiling::RequestScope* scope = nullptr);

}  // namespace prax::sorvik
