// Signal record retrieval: index query, selection, chunked BatchGets, verification,
// the page budget and decoding.

#include <algorithm>
#include <exception>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "prax_sorvik/native.hpp"
#include "prax_sorvik/record_retrieval.hpp"
#include "prax_sorvik/stored_record.hpp"
#include <runtime/one_shot.hpp>
#include <store_client/operations.hpp>

namespace prax::sorvik {

namespace v1 = ::sorvik::v1;

namespace {

// Generated protobuf messages have no operator==, so the parts of the address are compared
// directly.
bool same_address(const v1::ObjectAddress& a, const v1::ObjectAddress& b) {
  return a.tenant() == b.tenant() && a.bucket() == b.bucket() && a.path() == b.path();
}

}  // namespace

Result<std::vector<SelectedRecord>> select_records(const v1::QueryRecordsResponse& answer, std::string_view bucket) {
  std::vector<SelectedRecord> selected;
  selected.reserve(static_cast<std::size_t>(answer.hits_size()));
  for (const v1::QueryRecordHit& hit : answer.hits()) {
    if (!hit.has_address()) return fail("index hit has no address");
    if (hit.address().bucket() != bucket || hit.object_version() == 0) {
      return fail("index returned an invalid telemetry address or version");
    }
    selected.push_back(SelectedRecord{hit.address(), hit.object_version()});
  }
  return selected;
}

// Item i of the request is chunk[i]. verify_batch_get() relies on this when it uses an outcome's
// index as a position in the same chunk.
v1::BatchGetRequest batch_get_request(std::span<const SelectedRecord> chunk) {
  v1::BatchGetRequest request;
  request.mutable_items()->Reserve(static_cast<int>(chunk.size()));
  for (const SelectedRecord& record : chunk) {
    v1::BatchGetItem* item = request.add_items();
    *item->mutable_address() = record.address;
    item->set_version(record.version);
  }
  return request;
}

Result<std::vector<std::string>> verify_batch_get(v1::BatchGetResponse answer, std::span<const SelectedRecord> chunk) {
  if (static_cast<std::size_t>(answer.outcomes_size()) != chunk.size()) {
    return fail("incomplete BatchGet response");
  }
  std::vector<std::optional<std::string>> slots(chunk.size());
  for (v1::BatchGetOutcome& outcome : *answer.mutable_outcomes()) {
    const std::size_t index = outcome.index();
    if (index >= chunk.size() || slots[index]) return fail("invalid BatchGet result identity");
    const SelectedRecord& requested = chunk[index];
    // We always send an address, so an outcome without one can never match.
    if (!outcome.has_address() || !same_address(outcome.address(), requested.address)) {
      return fail("BatchGet returned a different selected record");
    }
    if (outcome.outcome_case() != v1::BatchGetOutcome::kObject) {
      return fail("Sorvik could not read a selected telemetry record");
    }
    v1::BatchGetObject& object = *outcome.mutable_object();
    if (!object.has_head() || object.head().state_case() != v1::ObjectHead::kPresentObject) {
      return fail("selected telemetry record is missing, deleted or has no present head; retry the query");
    }
    if (object.head().present_object().version() != requested.version) {
      return fail("selected telemetry record changed after index query; retry the query");
    }
    const std::size_t size = object.bytes().size();
    if (size == 0 || size > kMaxRecordPayloadBytes) return fail("invalid telemetry record size");
    slots[index] = std::move(*object.mutable_bytes());
  }
  std::vector<std::string> payloads;
  payloads.reserve(slots.size());
  for (auto& slot : slots) {
    if (!slot) return fail("missing BatchGet result");
    payloads.push_back(std::move(*slot));
  }
  return payloads;
}

asio::awaitable<Result<v1::BatchGetResponse>> read_batch_chunk(const DatasourceClient& client,
                                                               std::span<const SelectedRecord> chunk) {
  StoreAttempt<v1::BatchGetResponse> attempt = [chunk](store_client::SorvikConnection connection)
      -> asio::awaitable<std::expected<v1::BatchGetResponse, grpc::Status>> {
    auto answer = co_await store_client::batch_get(std::move(connection), batch_get_request(chunk));
    if (!answer) co_return std::unexpected(std::move(answer.error()));
    co_return std::move(answer->message);
  };
  co_return co_await run_store_operation(client, std::move(attempt));
}

namespace {

// Decodes `payloads` in order, each handed over to its row, which keeps of it at most the
// buffer of a text that fills it (see decode_stored_record_in_place) and frees the rest;
// the first failure wins.
template <typename Record>
Result<std::vector<Record>> decode_payloads(std::vector<std::string> payloads) {
  std::vector<Record> rows;
  rows.reserve(payloads.size());
  for (std::string& payload : payloads) {
    auto row = decode_stored_record_in_place<Record>(std::move(payload));
    if (!row) return std::unexpected(std::move(row.error()));
    rows.push_back(std::move(*row));
  }
  return rows;
}

// Decodes `payloads` as posted work on `executor` (another worker, when it is free) and
// waits for the rows. Cancelling it stops only the wait: the decoding holds only what it
// was given and finishes on its own.
template <typename Record>
asio::awaitable<Result<std::vector<Record>>> decode_elsewhere(asio::any_io_executor executor,
                                                              std::vector<std::string> payloads) {
  auto [sender, receiver] = platform::runtime::make_one_shot<Result<std::vector<Record>>>(executor);
  asio::post(executor, [sender = std::move(sender), payloads = std::move(payloads)]() mutable {
    sender.send(decode_payloads<Record>(std::move(payloads)));
  });
  auto decoded = co_await receiver.receive();
  if (!decoded) throw boost::system::system_error(decoded.error());  // cancelled: keep unwinding
  co_return std::move(*decoded);
}

// The read-ahead of the next chunk and the decoding of this one, run together: a refused
// payload (or a decoding that could not finish) abandons the read-ahead at once instead of
// waiting for the store's answer, which would only be thrown away. The read-ahead's answer
// or failure never cuts the decoding short: this chunk's fault comes first.
template <typename Record>
struct RefusalAbandonsTheReadAhead {
  asio::cancellation_type_t operator()(const std::exception_ptr& failure,
                                       const Result<std::vector<Record>>& rows) const {
    return failure || !rows ? asio::cancellation_type::terminal : asio::cancellation_type::none;
  }
  asio::cancellation_type_t operator()(const std::exception_ptr&, const Result<v1::BatchGetResponse>&) const {
    return asio::cancellation_type::none;
  }
};

}  // namespace

template <typename Record>
asio::awaitable<Result<SignalRecords<Record>>> fetch_signal_records(DatasourceClient client, v1::NativeQuery query,
                                                                    std::string signal, std::string page_token,
                                                                    std::uint32_t hit_limit, bool complete_trace,
                                                                    const profiling::RequestScope* scope) {
  using Answer = Result<SignalRecords<Record>>;
  auto index =
      co_await run_native_query(client, std::move(query), std::move(signal), std::move(page_token), hit_limit, scope);
  if (!index) co_return Answer(std::unexpect, std::move(index.error()));
  if (complete_trace && !index->next_page_token().empty()) {
    co_return fail(kPartialTraceText);
  }
  auto selected = select_records(*index, client.settings().bucket);
  if (!selected) co_return Answer(std::unexpect, std::move(selected.error()));

  SignalRecords<Record> page;
  page.next_page_token = std::move(*index->mutable_next_page_token());
  index->Clear();  // the hits are copied into the selection; free them before reading
  page.rows.reserve(selected->size());
  std::uint64_t total_bytes = 0;
  const auto executor = co_await asio::this_coro::executor;

  const std::span<const SelectedRecord> all(*selected);
  auto chunk_at = [&](std::size_t first) {
    return all.subspan(first, std::min(kBatchGetChunkItems, all.size() - first));
  };
  // The answer to the chunk about to be verified, when it was read while the previous
  // chunk was being decoded.
  std::optional<Result<v1::BatchGetResponse>> read_ahead;
  for (std::size_t first = 0; first < all.size(); first += kBatchGetChunkItems) {
    const auto chunk = chunk_at(first);
    if (!read_ahead) read_ahead = co_await read_batch_chunk(client, chunk);
    Result<v1::BatchGetResponse> answer = std::move(*read_ahead);
    read_ahead.reset();
    if (!answer) co_return Answer(std::unexpect, std::move(answer.error()));
    auto payloads = verify_batch_get(std::move(*answer), chunk);
    if (!payloads) co_return Answer(std::unexpect, std::move(payloads.error()));

    // The page budget is judged in hit order before any decoding: the payloads before the
    // one that crosses it are decoded (their faults come first), that one is not.
    std::size_t within_budget = 0;
    for (const std::string& payload : *payloads) {
      total_bytes += payload.size();
      if (total_bytes > kMaxSignalResponseBytes) break;
      ++within_budget;
    }
    const bool crosses_budget = within_budget < payloads->size();
    payloads->resize(within_budget);
    const std::size_t next = first + kBatchGetChunkItems;

    Result<std::vector<Record>> rows;
    if (crosses_budget || next >= all.size()) {
      rows = decode_payloads<Record>(std::move(*payloads));
    } else {
      // Decode this chunk on another worker while the next one is read. The read-ahead
      // starts first, so on this call's strand its request is queued before the decoding
      // can refuse. Both run under this call: cancelling it stops them where they stand.
      // The group is a named local: g++ 12 may destroy temporaries of a full-expression
      // that suspends twice, and the group owns both operations.
      auto group = asio::experimental::make_parallel_group(
          asio::co_spawn(executor, read_batch_chunk(client, chunk_at(next)),
                         asio::bind_executor(executor, asio::deferred)),
          asio::co_spawn(executor, decode_elsewhere<Record>(executor, std::move(*payloads)),
                         asio::bind_executor(executor, asio::deferred)));
      auto [order, read_failure, read_answer, decode_failure, decoded] =
          co_await std::move(group).async_wait(RefusalAbandonsTheReadAhead<Record>{}, asio::use_awaitable);
      if (decode_failure) std::rethrow_exception(decode_failure);  // cancelled: keep unwinding
      if (decoded && read_failure) std::rethrow_exception(read_failure);
      // After a refusal the read-ahead was abandoned: whatever it left is not read.
      if (decoded) read_ahead = std::move(read_answer);
      rows = std::move(decoded);
    }
    if (!rows) co_return Answer(std::unexpect, std::move(rows.error()));
    for (Record& row : *rows) page.rows.push_back(std::move(row));
    if (crosses_budget) co_return fail(kSignalResponseTooLargeText);
  }
  co_return page;
}

template asio::awaitable<Result<SignalRecords<StoredLog>>> fetch_signal_records<StoredLog>(
    DatasourceClient, v1::NativeQuery, std::string, std::string, std::uint32_t, bool, const profiling::RequestScope*);
template asio::awaitable<Result<SignalRecords<StoredSpan>>> fetch_signal_records<StoredSpan>(
    DatasourceClient, v1::NativeQuery, std::string, std::string, std::uint32_t, bool, const profiling::RequestScope*);

}  // namespace prax::sorvik
