// The other readers of aggregation answers, from the bytes of a connection event: the log
// volume and the trace search summaries. Whatever they accept becomes a frame whose
// columns agree in length.

#include <backend/frame.hpp>
#include <prax_grafana/log_volume.hpp>
#include <prax_grafana/trace_search.hpp>
#include <store_client/wire_decode.hpp>

#include "fuzz_input.hpp"

namespace {

void check_frames(const prax::Result<std::vector<platform::backend::Frame>>& frames) {
  if (!frames) return;
  for (const auto& frame : *frames) FUZZ_CHECK(platform::backend::check_field_lengths(frame).has_value());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto event = store_client::decode_server_connection_event(fuzz::bytes_of(data, size));
  if (!event || !event->operation_result().has_query_records_response()) return 0;
  const auto& answer = event->operation_result().query_records_response();
  check_frames(prax::grafana::decode_log_volume(answer));
  for (const std::uint64_t limit : {1, 20, 1000}) check_frames(prax::grafana::decode_trace_search(answer, limit));
  return 0;
}
