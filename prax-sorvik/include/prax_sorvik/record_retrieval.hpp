#pragma once

// Reading one page of stored log records or spans: the index query names the objects, and
// their contents are read in BatchGet chunks, checked against what the index saw, kept
// within a page budget, and decoded in the order of the index hits.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "prax_sorvik/datasource_client.hpp"
#include "prax_sorvik/error.hpp"
#include "prax_sorvik/profiling.hpp"
#include "prax_sorvik/stored_log.hpp"
#include "prax_sorvik/stored_span.hpp"
#include "sorvik/v1/sorvik.pb.h"
#include <store_client/outward_text.hpp>

namespace prax::sorvik {

inline constexpr std::size_t kBatchGetChunkItems = 100;
inline constexpr std::size_t kMaxRecordPayloadBytes = 262'144;
inline constexpr std::uint64_t kMaxSignalResponseBytes = 33'554'432;  // 32 MiB

// Outward text: keep byte for byte.
inline constexpr std::string_view kSignalResponseTooLargeText = "signal response exceeds 32 MiB";
static_assert(kMaxSignalResponseBytes % (1024 * 1024) == 0 &&
              store_client::states_number(kSignalResponseTooLargeText, kMaxSignalResponseBytes / (1024 * 1024)));
// The plugin checks the limit this text states against its own record limit.
// Outward text: keep byte for byte.
inline constexpr std::string_view kPartialTraceText =
    "trace exceeds the requested span limit; increase it up to 1000; partial traces are not displayed";

// One object chosen by the index, in hit order.
struct SelectedRecord {
  ::sorvik::v1::ObjectAddress address;
  std::uint64_t version = 0;  // the version the index saw; never 0
};

// One page of decoded records and the index's token of the next page (empty: last page).
template <typename Record>
struct SignalRecords {
  std::vector<Record> rows;
  std::string next_page_token;
};

// The hits of an index answer as selected records. Fails with "index hit has no address",
// or with "index returned an invalid telemetry address or version" for a hit in another
// bucket than `bucket` or with version 0; the first failing hit wins.
Result<std::vector<SelectedRecord>> select_records(const ::sorvik::v1::QueryRecordsResponse& answer,
                                                   std::string_view bucket);

// The BatchGet request of one chunk: one item per record, in order, address and version.
::sorvik::v1::BatchGetRequest batch_get_request(std::span<const SelectedRecord> chunk);

// Reads one chunk's objects: the BatchGet of `batch_get_request(chunk)` through
// run_store_operation (a lease and one retry on a fresh connection). Completes with the
// store's answer, unverified, or the error; cancelling it abandons the operation (its lease
// then evicts the connection).
asio::awaitable<Result<::sorvik::v1::BatchGetResponse>> read_batch_chunk(const DatasourceClient& client,
                                                                         std::span<const SelectedRecord> chunk);

// Checks a BatchGet answer against the chunk it was asked for and gives the payloads in
// the chunk's order, whatever order the store listed them in. Checks, per outcome in
// arrival order: index in range and not repeated, same address, an object rather than a
// read failure, a present head, the version the index saw, a payload of 1 to 262,144
// bytes. The first failure wins; its message is the whole error text.
Result<std::vector<std::string>> verify_batch_get(::sorvik::v1::BatchGetResponse answer,
                                                  std::span<const SelectedRecord> chunk);

// Runs the index query (run_native_query, phase "native_query") and reads every hit's
// object in BatchGet chunks of 100, each through run_store_operation with its own retry,
// then decodes the payloads as `Record` (StoredLog or StoredSpan) in hit order; the next
// chunk is read while one decodes, and a refused payload ends the call at once, abandoning
// that read-ahead (whose lease then evicts the connection). The page's
// payloads may add up to 32 MiB; the payload that crosses it is not decoded. With
// `complete_trace`, a page with a next-page token is refused before anything is read.
// Completes with the rows and the next-page token, or with the first error (the index
// query's or a BatchGet's error unchanged, or a fixed selection, verification, size or
// JSON reader error). Cancelling it stops where it stands: a running index query's phase
// ends "interrupted", a running BatchGet's lease evicts its connection.
template <typename Record>
asio::awaitable<Result<SignalRecords<Record>>> fetch_signal_records(DatasourceClient client,
                                                                    ::sorvik::v1::NativeQuery query, std::string signal,
                                                                    std::string page_token, std::uint32_t hit_limit,
                                                                    bool complete_trace,
                                                                    const profiling::RequestScope* scope = nullptr);

extern template asio::awaitable<Result<SignalRecords<StoredLog>>> fetch_signal_records<StoredLog>(
    DatasourceClient, ::sorvik::v1::NativeQuery, std::string, std::string, std::uint32_t, bool,
    const profiling::RequestScope*);
extern template asio::awaitable<Result<SignalRecords<StoredSpan>>> fetch_signal_records<StoredSpan>(
    DatasourceClient, ::sorvik::v1::NativeQuery, std::string, std::string, std::uint32_t, bool,
    const profiling::RequestScope*);

}  // namespace prax::sorvik
