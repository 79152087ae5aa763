// The readers of stored records: one payload as a stored log and as a stored span, read
// both from a view of the payload and from the payload handed over, which must give the
// same record or the same refusal.

#include <cstdlib>
#include <string>

#include <prax_sorvik/stored_log.hpp>
#include <prax_sorvik/stored_span.hpp>

#include "fuzz_input.hpp"

namespace {

template <typename Record>
void expect_alike(const prax::Result<Record>& viewed, const prax::Result<Record>& in_place) {
  if (viewed.has_value() != in_place.has_value()) std::abort();
  if (viewed && !(*viewed == *in_place)) std::abort();
  if (!viewed && viewed.error().message() != in_place.error().message()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view payload = fuzz::bytes_of(data, size);
  expect_alike(prax::sorvik::decode_stored_log(payload), prax::sorvik::decode_stored_log_in_place(std::string(payload)));
  expect_alike(prax::sorvik::decode_stored_span(payload),
               prax::sorvik::decode_stored_span_in_place(std::string(payload)));
  return 0;
}
