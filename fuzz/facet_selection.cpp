// Discovery's reading of its answer, from the bytes of one QueryRecordsResponse (read as the
// roads read it): the values of the first facet of the asked field, compared with a second
// reading for a few fields and limits. A missing facet, more values than the limit, or a
// value that is not one JSON value nested at most 127 levels deep refuses the whole answer;
// otherwise each value is a JSON string's content or the compact JSON of any other value
// (members in the order they first appear, numbers as written), in bucket order.

#include <string>
#include <vector>

#include "fuzz_input.hpp"
#include "json_tree.hpp"
#include "stored_json_check.hpp"
#include "wire_mutator.hpp"
#include "written_json_check.hpp"
#include <prax_sorvik/discovery.hpp>
#include <store_client/wire_decode.hpp>

FUZZ_WIRE_MUTATOR()

namespace {

namespace v1 = sorvik::v1;

void check_selection(const v1::QueryRecordsResponse& answer, std::string_view field, std::uint64_t limit) {
  auto values = prax::sorvik::facet_values(answer, field, limit);
  const v1::IndexFacetResult* facet = nullptr;
  for (const v1::IndexFacetResult& result : answer.facet_results()) {
    if (result.field() == field) {
      facet = &result;
      break;
    }
  }
  auto refused = [&](std::string_view text) {
    if (values) fuzz::invariant_failed(("values where the second reading refuses: " + std::string(text)).c_str());
    if (!text.empty()) {
      FUZZ_CHECK(values.error().message() == text);
    } else {
      FUZZ_CHECK(values.error().message() != "discovery result missing");
      FUZZ_CHECK(values.error().message() != "discovery exceeds result limit");
    }
  };
  if (facet == nullptr) return refused("discovery result missing");
  if (static_cast<std::uint64_t>(facet->buckets_size()) > limit) return refused("discovery exceeds result limit");
  std::vector<std::optional<fuzz::json::Value>> sources;
  for (const v1::IndexFacetBucket& bucket : facet->buckets()) {
    sources.push_back(fuzz::json::read(bucket.value_json()));
    if (!sources.back() || sources.back()->depth > fuzz::kStoredNestingLevels) return refused("");
  }
  if (!values)
    fuzz::invariant_failed(("refused where the second reading accepts: " + values.error().message()).c_str());
  FUZZ_CHECK(values->size() == sources.size());
  for (std::size_t i = 0; i < sources.size(); ++i) {
    if (sources[i]->is_string()) {
      FUZZ_CHECK((*values)[i] == sources[i]->text);
    } else {
      fuzz::check_written_json((*values)[i], *sources[i], {fuzz::MemberOrder::first_place, false}, "discovered value");
    }
  }
}

}  // namespace

namespace {

int check_input(const std::uint8_t* data, std::size_t size) {
  v1::QueryRecordsResponse answer;
  if (!store_client::decode_wire_message(fuzz::bytes_of(data, size), answer)) return 0;
  for (std::string_view field : {"metric_name", "host_name"}) {
    for (std::uint64_t limit : {1, 2, 999}) check_selection(answer, field, limit);
  }
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return fuzz::json::unless_beyond_double_range([&] { return check_input(data, size); });
}
