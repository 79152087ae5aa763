/*
 * Lists stored log records for one target and turns them into a logs frame. The query is built
 * from the target's range, search text, severity and labels, retrieve fetches the rows under the
 * given time limit, and logs_frame shapes them.
 */
#include <string>
#include <utility>

#include "detail/record_page.hpp"
#include "prax_grafana/logs/log_roads.hpp"
#include "prax_grafana/logs/logs_frame.hpp"
#include <prax_sorvik/signals.hpp>

namespace prax::grafana {
namespace {

using platform::backend::Frame;
using FramesResult = prax::Result<std::vector<Frame>>;

}  // namespace

boost::asio::awaitable<FramesResult> run_log_records_road(const prax::sorvik::DatasourceClient& client,
                                                          const Query& target, MillisRange range,
                                                          std::chrono::milliseconds time_limit,
                                                          const prax::sorvik::profiling::RequestScope* scope) {
  // The result is not unpacked here: it goes into retrieve as it is, whether it holds a query or a
  // build error.
  auto query = prax::sorvik::build_log_query(signed_epoch_millis(range.start), signed_epoch_millis(range.end),
                                             detail::search_text(target), target.severity, target.labels);
  auto records = co_await detail::retrieve<prax::sorvik::StoredLog>(client, std::move(query), target, "log",
                                                                    /*complete_trace=*/false, time_limit, scope);
  // Whatever failed, the user sees one fixed text; the details are dropped.
  if (!records) co_return prax::fail(kLogQueryFailedText);
  // The rows are given away, while the page token is only viewed, so records must stay alive
  // during the call.
  co_return logs_frame(std::move(records->rows), records->next_page_token);
}

}  // namespace prax::grafana
