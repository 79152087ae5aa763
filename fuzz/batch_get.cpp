// The record roads' reading of a BatchGet answer, from the bytes of a connection event:
// the wire decoding, then the check against the chunk that was asked for, compared with a
// second reading of the checks in their order (the same payloads in the chunk's order, or
// the same refusal text), then each payload as a stored log and as a stored span, compared
// with a second reading of the record by another JSON reader.

#include <span>
#include <string>
#include <vector>

#include "fuzz_input.hpp"
#include "stored_record_check.hpp"
#include "wire_mutator.hpp"
#include <prax_sorvik/record_retrieval.hpp>
#include <store_client/wire_decode.hpp>

FUZZ_WIRE_MUTATOR()

namespace {

namespace v1 = sorvik::v1;
using prax::sorvik::SelectedRecord;

// Three records of tenant "t" in bucket "logs", at "a", "b" and "c", versions 1 to 3.
std::vector<SelectedRecord> make_chunk() {
  std::vector<SelectedRecord> chunk;
  std::uint64_t version = 1;
  for (const char* path : {"a", "b", "c"}) {
    SelectedRecord record;
    record.address.set_tenant("t");
    record.address.set_bucket("logs");
    record.address.set_path(path);
    record.version = version++;
    chunk.push_back(std::move(record));
  }
  return chunk;
}

struct Verified {
  std::vector<std::string> payloads;
  std::string refusal;  // empty: verified
};

Verified expected_payloads(const v1::BatchGetResponse& answer, const std::vector<SelectedRecord>& chunk) {
  if (static_cast<std::size_t>(answer.outcomes_size()) != chunk.size()) return {{}, "incomplete BatchGet response"};
  std::vector<std::optional<std::string>> slots(chunk.size());
  for (const v1::BatchGetOutcome& outcome : answer.outcomes()) {
    if (outcome.index() >= chunk.size() || slots[outcome.index()]) return {{}, "invalid BatchGet result identity"};
    const SelectedRecord& wanted = chunk[outcome.index()];
    if (!outcome.has_address() || outcome.address().tenant() != wanted.address.tenant() ||
        outcome.address().bucket() != wanted.address.bucket() || outcome.address().path() != wanted.address.path()) {
      return {{}, "BatchGet returned a different selected record"};
    }
    if (!outcome.has_object()) return {{}, "Sorvik could not read a selected telemetry record"};
    const v1::BatchGetObject& object = outcome.object();
    if (!object.has_head() || !object.head().has_present_object()) {
      return {{}, "selected telemetry record is missing, deleted or has no present head; retry the query"};
    }
    if (object.head().present_object().version() != wanted.version) {
      return {{}, "selected telemetry record changed after index query; retry the query"};
    }
    if (object.bytes().empty() || object.bytes().size() > 262'144) return {{}, "invalid telemetry record size"};
    slots[outcome.index()] = object.bytes();
  }
  Verified verified;
  for (auto& slot : slots) verified.payloads.push_back(std::move(*slot));
  return verified;
}

}  // namespace

namespace {

int check_input(const std::uint8_t* data, std::size_t size) {
  static const std::vector<SelectedRecord> chunk = make_chunk();
  auto event = store_client::decode_server_connection_event(fuzz::bytes_of(data, size));
  if (!event || !event->operation_result().has_batch_get_response()) return 0;
  const v1::BatchGetResponse& answer = event->operation_result().batch_get_response();
  auto payloads = prax::sorvik::verify_batch_get(answer, std::span<const SelectedRecord>(chunk));
  const Verified expected = expected_payloads(answer, chunk);
  if (!expected.refusal.empty()) {
    if (payloads) fuzz::invariant_failed(("verified where the second reading refuses: " + expected.refusal).c_str());
    if (payloads.error().message() != expected.refusal) {
      fuzz::invariant_failed(
          ("refused with \"" + payloads.error().message() + "\", expected \"" + expected.refusal + "\"").c_str());
    }
    return 0;
  }
  if (!payloads)
    fuzz::invariant_failed(("refused where the second reading verifies: " + payloads.error().message()).c_str());
  FUZZ_CHECK(*payloads == expected.payloads);
  for (const std::string& payload : *payloads) (void)fuzz::check_stored_record(payload);
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return fuzz::json::unless_beyond_double_range([&] { return check_input(data, size); });
}
