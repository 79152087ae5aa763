// The readers of stored records: one payload as a stored log and as a stored span, each
// compared with a second reading of the same text by another JSON reader (see
// stored_record_check.hpp): the same verdict, every field as the text holds it (JSON
// values node by node), and refusals that name what was refused. Each is also read from
// the payload handed over, which must give the same record or the same refusal as the view.

#include <cstdlib>
#include <string>

#include "fuzz_input.hpp"
#include "stored_record_check.hpp"
#include <prax_sorvik/stored_log.hpp>
#include <prax_sorvik/stored_span.hpp>

namespace {

template <typename Record>
void expect_alike(const prax::Result<Record>& viewed, const prax::Result<Record>& in_place) {
  if (viewed.has_value() != in_place.has_value()) std::abort();
  if (viewed && !(*viewed == *in_place)) std::abort();
  if (!viewed && viewed.error().message() != in_place.error().message()) std::abort();
}

int check_input(const std::uint8_t* data, std::size_t size) {
  const std::string_view payload = fuzz::bytes_of(data, size);
  expect_alike(prax::sorvik::decode_stored_log(payload),
               prax::sorvik::decode_stored_log_in_place(std::string(payload)));
  expect_alike(prax::sorvik::decode_stored_span(payload),
               prax::sorvik::decode_stored_span_in_place(std::string(payload)));
  (void)fuzz::check_stored_record(payload);
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return fuzz::json::unless_beyond_double_range([&] { return check_input(data, size); });
}
