// Native index queries: the signal confinement, the bucket fill and the QueryRecords
// operation, under the native query's phase and time limit.

#include "prax_sorvik/native.hpp"

#include <utility>

#include <fmt/format.h>

#include <runtime/time_limit.hpp>
#include <store_client/operations.hpp>
#include <store_client/typed_json_query.hpp>

namespace prax::sorvik {

namespace v1 = ::sorvik::v1;

// A failure that carries a Sorvik code is final whatever its RPC code, because the store itself
// has answered. Without one, only the three listed statuses are worth another attempt, so
// UNAVAILABLE alone gives true, while UNAVAILABLE with a Sorvik code gives false.
bool is_retryable(const NativeQueryFailure& failure) noexcept {
  if (failure.sorvik_code) return false;
  switch (failure.rpc_code) {
    case grpc::StatusCode::DEADLINE_EXCEEDED:
    case grpc::StatusCode::UNAVAILABLE:
    case grpc::StatusCode::UNAUTHENTICATED: return true;
    default: return false;
  }
}

// Confines a query to one signal. With no predicate of the caller's, the result is the bare
// equality leaf on "signal"; otherwise it is a conjunction of that leaf and then `own`, so the
// caller's predicate can narrow the signal's records but never reach past them.
Result<v1::PredicateExpression> signal_predicate(std::string_view signal, std::optional<v1::PredicateExpression> own) {
  auto leaf = store_client::field_predicate("signal", store_client::PredicateOperator::Equality,
                                            store_client::JsonScalar(signal));
  if (!leaf) return fail(store_client::display_text(leaf.error()));
  if (!own) return std::move(leaf->expression);
  v1::PredicateExpression joined;
  auto* children = joined.mutable_conjunction()->mutable_children();
  *children->Add() = std::move(leaf->expression);
  *children->Add() = std::move(*own);
  return joined;
}

namespace {

// The store call of one attempt: query_records or query_records_answer.
template <typename Answer>
using RecordsCall = asio::awaitable<std::expected<store_client::OperationResponse<Answer>, grpc::Status>> (*)(
    store_client::SorvikConnection, v1::QueryRecordsRequest);

// Shared body for both answer types; `call` picks the store operation. The reference and view
// parameters are not copied into the coroutine, so what they refer to must outlive it. `query` is
// edited in place: running the same object again would wrap its already confined predicate in a
// second conjunction.
template <typename Answer>
asio::awaitable<Result<Answer>> execute_native_query_as(RecordsCall<Answer> call, const DatasourceClient& client,
                                                        v1::NativeQuery& query, std::string_view signal,
                                                        const std::string& page_token, std::uint32_t hit_limit) {
  std::optional<v1::PredicateExpression> own;
  if (query.has_predicate()) own = std::move(*query.mutable_predicate());
  // Leaves no moved-from predicate behind. If building the confinement fails, the query stays
  // without a predicate and the store is not called.
  query.clear_predicate();
  auto confined = signal_predicate(signal, std::move(own));
  if (!confined) co_return Result<Answer>(std::unexpect, std::move(confined.error()));
  *query.mutable_predicate() = std::move(*confined);

  // Only inputs with an empty bucket get the client's; a bucket already named is kept. Done once,
  // before the attempts, so each copies the filled query.
  for (v1::KeyedGroupRequest& group : *query.mutable_keyed_groups()) {
    for (v1::GroupInput& input : *group.mutable_inputs()) {
      if (input.bucket().empty()) input.set_bucket(client.settings().bucket);
    }
  }

  // Built afresh for every attempt: the operation takes its request by value.
  StoreAttempt<Answer> attempt =
      [&, call](store_client::SorvikConnection connection) -> asio::awaitable<std::expected<Answer, grpc::Status>> {
    // Captured references point into this coroutine's frame or at its caller's objects. They hold
    // because the frame stays suspended on run_store_operation below until the operation is over.
    // `query` is copied here, not moved, so that a later attempt still finds it whole.
    v1::QueryRecordsRequest request;
    request.set_bucket(client.settings().bucket);
    *request.mutable_query()->mutable_native_query() = query;
    request.set_limit(hit_limit);
    request.set_page_token(page_token);
    request.set_tenant(client.settings().tenant);
    auto answer = co_await call(std::move(connection), std::move(request));
    // The raw gRPC status goes back to run_store_operation, which turns the operation's outcome
    // into this function's Result.
    if (!answer) co_return std::unexpected(std::move(answer.error()));
    co_return std::move(answer->message);
  };
  co_return co_await run_store_operation(client, std::move(attempt));
}

// Takes its arguments by value so that this frame owns what execute_native_query_as borrows.
// `scope` is the exception: a borrowed pointer, which may be null.
template <typename Answer>
asio::awaitable<Result<Answer>> run_native_query_as(RecordsCall<Answer> call, DatasourceClient client,
                                                    v1::NativeQuery query, std::string signal, std::string page_token,
                                                    std::uint32_t hit_limit, const profiling::RequestScope* scope) {
  // If cancellation or an exception unwinds this frame, the guard's destructor ends the phase as
  // interrupted.
  profiling::PhaseGuard phase = profiling::start_phase(profiling::kPhaseNativeQuery, scope);
  // One limit covers the whole operation, its attempts included. The result has two layers: the
  // outer one is empty when the time ran out, the inner one is the query's own success or failure.
  auto limited = co_await platform::runtime::with_time_limit(
      client.timings().native_query_limit,
      execute_native_query_as<Answer>(call, client, query, signal, page_token, hit_limit));
  if (!limited) {
    profiling::finish_phase(std::move(phase), profiling::kOutcomeTimeout);
    co_return Result<Answer>(std::unexpect, elapsed_time_limit_error());
  }
  // The inner result is tested here, before the next line moves it out.
  profiling::finish_phase(std::move(phase), *limited ? profiling::kOutcomeOk : profiling::kOutcomeError);
  co_return std::move(*limited);
}

}  // namespace

// Not a coroutine itself: it hands on a lazy awaitable that still refers to the arguments, so the
// caller must keep them alive until it has been awaited. No phase or time limit applies on this
// path.
asio::awaitable<Result<v1::QueryRecordsResponse>> execute_native_query(const DatasourceClient& client,
                                                                       v1::NativeQuery& query, std::string_view signal,
                                                                       const std::string& page_token,
                                                                       std::uint32_t hit_limit) {
  return execute_native_query_as<v1::QueryRecordsResponse>(&store_client::query_records, client, query, signal,
                                                           page_token, hit_limit);
}

asio::awaitable<Result<v1::QueryRecordsResponse>> run_native_query(DatasourceClient client, v1::NativeQuery query,
                                                                   std::string signal, std::string page_token,
                                                                   std::uint32_t hit_limit,
                                                                   const profiling::RequestScope* scope) {
  return run_native_query_as<v1::QueryRecordsResponse>(&store_client::query_records, std::move(client),
                                                       std::move(query), std::move(signal), std::move(page_token),
                                                       hit_limit, scope);
}

// Takes the same path as run_native_query, differing only in the store call and the answer type it
// yields.
asio::awaitable<Result<store_client::QueryRecordsAnswer>> run_native_query_answer(
    DatasourceClient client, v1::NativeQuery query, std::string signal, std::string page_token, std::uint32_t hit_limit,
    const profiling::RequestScope* scope) {
  return run_native_query_as<store_client::QueryRecordsAnswer>(&store_client::query_records_answer, std::move(client),
                                                               std::move(query), std::move(signal),
                                                               std::move(page_token), hit_limit, scope);
}

}  // namespace prax::sorvik
