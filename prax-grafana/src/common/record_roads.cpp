/*
 * Fetches one page of stored log records, or of the spans of one trace, and turns it into frames.
 * Both public coroutines build an index query and hand it, still unchecked, to retrieve, which
 * tests the query and the record limit before it contacts the store under a time limit. The roads
 * then replace whatever error comes back with a fixed text and pass the rows and the next-page
 * token to the frame builder.
 */
#include "prax_grafana/common/record_roads.hpp"

#include <optional>
#include <string>
#include <utility>

#include <prax_sorvik/record_retrieval.hpp>
#include <prax_sorvik/signals.hpp>
#include <runtime/time_limit.hpp>

#include "prax_sorvik/unicode_trim.hpp"
#include "prax_grafana/common/signal_frames.hpp"

namespace prax::grafana {
namespace {

using platform::backend::Frame;
using FramesResult = prax::Result<std::vector<Frame>>;

// The search text goes to the builder only when something is left after trimming; the
// builder receives the text as written (it trims on its own).
std::optional<std::string_view> search_text(const Query& target) {
  // A search of blanks only counts as no search. Otherwise the result is a view into
  // target.search, valid only as long as the target is.
  if (sorvik::trim_unicode_white_space(target.search).empty()) return std::nullopt;
  return std::string_view(target.search);
}

// Accepts 1 up to and including kMaxRecordLimit. It has to run before retrieve narrows the limit
// to 32 bits, where 4294967297 would wrap to 1.
prax::Result<void> check_record_limit(std::uint64_t limit) {
  if (limit < 1 || limit > kMaxRecordLimit) return std::unexpected(prax::Error(std::string(kRecordLimitText)));
  return {};
}

// Restores the byte string from the numbers the front end sent back. Copying by range keeps zero
// bytes, which a C string would end at.
std::string page_token_bytes(const std::vector<std::uint8_t>& token) { return std::string(token.begin(), token.end()); }

// Builds nothing itself: the index query comes in ready, and only the retrieval's outcome
// (rows and next-page token, or the first error of the query, the limit, the retrieval or
// its time limit) comes back.
template <typename Record>
boost::asio::awaitable<prax::Result<prax::sorvik::SignalRecords<Record>>> retrieve(
    const prax::sorvik::DatasourceClient& client, prax::Result<::sorvik::v1::NativeQuery> query,
    const Query& target, std::string signal, bool complete_trace, std::chrono::milliseconds time_limit,
    const prax::sorvik::RequestScope* scope) {
  // The query arrives as a result, so a failed build is reported here for both roads, before
  // anything is sent.
  if (!query) co_return std::unexpected(std::move(query.error()));
  if (auto limit = check_record_limit(target.limit); !limit) co_return std::unexpected(std::move(limit.error()));
  // The time limit covers the fetch alone, not building the query or the frames.
  auto fetched = co_await platform::runtime::with_time_limit(
      time_limit, prax::sorvik::fetch_signal_records<Record>(client, std::move(*query), std::move(signal),
                                                             page_token_bytes(target.page_token),
                                                             static_cast<std::uint32_t>(target.limit),
                                                             complete_trace, scope));
  // Two layers are unwrapped: an empty outer result means that the time ran out, while the inner
  // one holds the rows or the retrieval's own error.
  if (!fetched) co_return std::unexpected(prax::sorvik::elapsed_time_limit_error());
  co_return std::move(*fetched);
}

}  // namespace

// As coroutine parameters, the client and target references and the scope pointer must stay valid
// until the awaitable completes.
boost::asio::awaitable<FramesResult> run_log_records_road(const prax::sorvik::DatasourceClient& client,
                                                          const Query& target, std::uint64_t start_ms,
                                                          std::uint64_t end_ms, std::chrono::milliseconds time_limit,
                                                          const prax::sorvik::RequestScope* scope) {
  // The query is not tested here, because retrieve returns its error.
  auto query = prax::sorvik::build_log_query(static_cast<std::int64_t>(start_ms), static_cast<std::int64_t>(end_ms),
                                             search_text(target), target.severity, target.labels);
  auto records = co_await retrieve<prax::sorvik::StoredLog>(client, std::move(query), target, "log",
                                                             /*complete_trace=*/false, time_limit, scope);
  // Whatever failed, the user sees one fixed text; the details are dropped.
  if (!records) co_return std::unexpected(prax::Error(std::string(kLogQueryFailedText)));
  co_return logs_frame(std::move(records->rows), records->next_page_token);
}

boost::asio::awaitable<FramesResult> run_trace_by_id_road(const prax::sorvik::DatasourceClient& client,
                                                          const Query& target, std::uint64_t start_ms,
                                                          std::uint64_t end_ms, std::chrono::milliseconds time_limit,
                                                          const prax::sorvik::RequestScope* scope) {
  auto query = prax::sorvik::build_trace_query(static_cast<std::int64_t>(start_ms),
                                               static_cast<std::int64_t>(end_ms), std::string_view(target.trace_id),
                                               search_text(target), target.labels);
  // The target supplies the page token and limit to retrieve. Passing complete_trace as true is
  // what sets this retrieval apart from the log one, and the frame below gets the same value.
  auto records = co_await retrieve<prax::sorvik::StoredSpan>(client, std::move(query), target, "span",
                                                              /*complete_trace=*/true, time_limit, scope);
  // A bad limit, an elapsed time limit and a store error all look alike to the caller from here
  // on.
  if (!records) co_return std::unexpected(prax::Error(std::string(kTraceQueryFailedText)));
  co_return trace_frame(std::move(records->rows), records->next_page_token, /*complete_trace=*/true);
}

}  // namespace prax::grafana
