// The readers of stored records: one payload as a stored log and as a stored span, each
// compared with a second reading of the same text by another JSON reader (see
// stored_record_check.hpp): the same verdict, every field as the text holds it (JSON
// values node by node), and refusals that name what was refused.

#include "fuzz_input.hpp"
#include "stored_record_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  (void)fuzz::check_stored_record(fuzz::bytes_of(data, size));
  return 0;
}
