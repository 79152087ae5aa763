// The record roads' selection of an index answer's hits, from the bytes of one
// QueryRecordsResponse (read as the roads read it), compared with a second reading: every
// hit in order with its address and version, or the first failing hit's refusal (no
// address; another bucket than the data source's, or version 0). Each chunk of 100 selected
// records becomes a BatchGet request of exactly those addresses and versions, and nothing
// else.

#include <algorithm>
#include <span>
#include <string>
#include <vector>

#include "fuzz_input.hpp"
#include "wire_mutator.hpp"
#include <prax_sorvik/record_retrieval.hpp>
#include <store_client/wire_decode.hpp>

FUZZ_WIRE_MUTATOR()

namespace {

namespace v1 = sorvik::v1;

constexpr std::string_view kBucket = "logs";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  v1::QueryRecordsResponse answer;
  if (!store_client::decode_wire_message(fuzz::bytes_of(data, size), answer)) return 0;
  auto selected = prax::sorvik::select_records(answer, kBucket);

  std::string refusal;
  for (const v1::QueryRecordHit& hit : answer.hits()) {
    if (!hit.has_address()) {
      refusal = "index hit has no address";
      break;
    }
    if (hit.address().bucket() != kBucket || hit.object_version() == 0) {
      refusal = "index returned an invalid telemetry address or version";
      break;
    }
  }
  if (!refusal.empty()) {
    if (selected) fuzz::invariant_failed(("selected where the second reading refuses: " + refusal).c_str());
    FUZZ_CHECK(selected.error().message() == refusal);
    return 0;
  }
  if (!selected)
    fuzz::invariant_failed(("refused where the second reading selects: " + selected.error().message()).c_str());
  FUZZ_CHECK(selected->size() == static_cast<std::size_t>(answer.hits_size()));
  for (int i = 0; i < answer.hits_size(); ++i) {
    const prax::sorvik::SelectedRecord& record = (*selected)[static_cast<std::size_t>(i)];
    FUZZ_CHECK(record.address.SerializeAsString() == answer.hits(i).address().SerializeAsString());
    FUZZ_CHECK(record.version == answer.hits(i).object_version());
  }

  const std::span<const prax::sorvik::SelectedRecord> all(*selected);
  for (std::size_t start = 0; start < all.size(); start += prax::sorvik::kBatchGetChunkItems) {
    const auto chunk = all.subspan(start, std::min(prax::sorvik::kBatchGetChunkItems, all.size() - start));
    const v1::BatchGetRequest request = prax::sorvik::batch_get_request(chunk);
    v1::BatchGetRequest wanted;
    for (const prax::sorvik::SelectedRecord& record : chunk) {
      v1::BatchGetItem* item = wanted.add_items();
      *item->mutable_address() = record.address;
      item->set_version(record.version);
    }
    FUZZ_CHECK(request.SerializeAsString() == wanted.SerializeAsString());
  }
  return 0;
}
