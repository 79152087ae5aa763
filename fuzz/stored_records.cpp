// The readers of stored records: one payload as a stored log and as a stored span.

#include <prax_sorvik/stored_log.hpp>
#include <prax_sorvik/stored_span.hpp>

#include "fuzz_input.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view payload = fuzz::bytes_of(data, size);
  (void)prax::sorvik::decode_stored_log(payload);
  (void)prax::sorvik::decode_stored_span(payload);
  return 0;
}
