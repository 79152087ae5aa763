/*
 * Fetches the stored spans of one trace and hands them on as a trace frame. The query combines the
 * time range, trace ID, search text and labels of the target, and the rows retrieved are moved
 * into the frame builder together with the next page token.
 */
#include <string>
#include <utility>

#include "detail/record_page.hpp"
#include "prax_grafana/traces/trace_frame.hpp"
#include "prax_grafana/traces/trace_roads.hpp"
#include <prax_sorvik/signals.hpp>

// Breaks the build if the failure text and the record limit stop agreeing.
static_assert(store_client::states_number(prax::grafana::kTraceQueryFailedText,
                                          prax::grafana::detail::kMaxRecordLimit));

namespace prax::grafana {
namespace {

using platform::backend::Frame;
using FramesResult = prax::Result<std::vector<Frame>>;

}  // namespace

boost::asio::awaitable<FramesResult> run_trace_by_id_road(const prax::sorvik::DatasourceClient& client,
                                                          const Query& target, MillisRange range,
                                                          std::chrono::milliseconds time_limit,
                                                          const prax::sorvik::profiling::RequestScope* scope) {
  auto query =
      prax::sorvik::build_trace_query(signed_epoch_millis(range.start), signed_epoch_millis(range.end),
                                      std::string_view(target.trace_id), detail::search_text(target), target.labels);
  auto records = co_await detail::retrieve<prax::sorvik::StoredSpan>(client, std::move(query), target, "span",
                                                                     /*complete_trace=*/true, time_limit, scope);
  // The underlying cause is dropped for one fixed text, whereas errors from building the frame
  // below keep their own message.
  if (!records) co_return prax::fail(kTraceQueryFailedText);
  co_return trace_frame(std::move(records->rows), records->next_page_token, /*complete_trace=*/true);
}

}  // namespace prax::grafana
