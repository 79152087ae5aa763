// The record roads' reading of a BatchGet answer, from the bytes of a connection event:
// the wire decoding, the check against the chunk that was asked for, then each payload as
// a stored log and as a stored span.

#include <span>
#include <vector>

#include <prax_sorvik/record_retrieval.hpp>
#include <prax_sorvik/stored_log.hpp>
#include <prax_sorvik/stored_span.hpp>
#include <store_client/wire_decode.hpp>

#include "fuzz_input.hpp"

namespace {

// Three records of tenant "t" in bucket "logs", at "a", "b" and "c", versions 1 to 3.
std::vector<prax::sorvik::SelectedRecord> make_chunk() {
  std::vector<prax::sorvik::SelectedRecord> chunk;
  std::uint64_t version = 1;
  for (const char* path : {"a", "b", "c"}) {
    prax::sorvik::SelectedRecord record;
    record.address.set_tenant("t");
    record.address.set_bucket("logs");
    record.address.set_path(path);
    record.version = version++;
    chunk.push_back(std::move(record));
  }
  return chunk;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::vector<prax::sorvik::SelectedRecord> chunk = make_chunk();
  auto event = store_client::decode_server_connection_event(fuzz::bytes_of(data, size));
  if (!event || !event->operation_result().has_batch_get_response()) return 0;
  auto payloads = prax::sorvik::verify_batch_get(event->operation_result().batch_get_response(),
                                                 std::span<const prax::sorvik::SelectedRecord>(chunk));
  if (!payloads) return 0;
  FUZZ_CHECK(payloads->size() == chunk.size());
  for (const std::string& payload : *payloads) {
    (void)prax::sorvik::decode_stored_log(payload);
    (void)prax::sorvik::decode_stored_span(payload);
  }
  return 0;
}
