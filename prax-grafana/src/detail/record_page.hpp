#pragma once

// What the log records and the trace-by-ID answers share: one page of stored records
// fetched under a time limit.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "prax_grafana/host/query.hpp"
#include "prax_sorvik/unicode_trim.hpp"
#include <prax_sorvik/datasource_client.hpp>
#include <prax_sorvik/error.hpp>
#include <prax_sorvik/profiling.hpp>
#include <prax_sorvik/record_retrieval.hpp>
#include <runtime/time_limit.hpp>
#include <store_client/outward_text.hpp>

namespace prax::grafana::detail {

// Never shown: the fixed texts of the logs and traces answers replace it.
// Outward text: keep byte for byte.
inline constexpr std::string_view kRecordLimitText = "record limit must be 1..=1000";
inline constexpr std::uint64_t kMaxRecordLimit = 1000;
static_assert(store_client::states_number(kRecordLimitText, kMaxRecordLimit));
static_assert(store_client::states_number(prax::sorvik::kPartialTraceText, kMaxRecordLimit));

// The search text goes to the builder only when something is left after trimming; the
// builder receives the text as written (it trims on its own).
inline std::optional<std::string_view> search_text(const Query& target) {
  if (sorvik::trim_unicode_white_space(target.search).empty()) return std::nullopt;
  return std::string_view(target.search);
}

inline prax::Result<void> check_record_limit(std::uint64_t limit) {
  if (limit < 1 || limit > kMaxRecordLimit) return prax::fail(kRecordLimitText);
  return {};
}

inline std::string page_token_bytes(const std::vector<std::uint8_t>& token) {
  return std::string(token.begin(), token.end());
}

// Builds nothing itself: the index query comes in ready, and only the retrieval's outcome
// (rows and next-page token, or the first error of the query, the limit, the retrieval or
// its time limit) comes back.
template <typename Record>
boost::asio::awaitable<prax::Result<prax::sorvik::SignalRecords<Record>>> retrieve(
    const prax::sorvik::DatasourceClient& client, prax::Result<::sorvik::v1::NativeQuery> query, const Query& target,
    std::string signal, bool complete_trace, std::chrono::milliseconds time_limit,
    const prax::sorvik::profiling::RequestScope* scope) {
  if (!query) co_return std::unexpected(std::move(query.error()));
  if (auto limit = check_record_limit(target.limit); !limit) co_return std::unexpected(std::move(limit.error()));
  auto fetched = co_await platform::runtime::with_time_limit(
      time_limit, prax::sorvik::fetch_signal_records<Record>(
                      client, std::move(*query), std::move(signal), page_token_bytes(target.page_token),
                      static_cast<std::uint32_t>(target.limit), complete_trace, scope));
  if (!fetched) co_return std::unexpected(prax::sorvik::elapsed_time_limit_error());
  co_return std::move(*fetched);
}

}  // namespace prax::grafana::detail
