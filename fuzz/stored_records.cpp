// The readers of stored records: one payload as a stored log and as a stored span, each
// compared with a second reading of the same text by another JSON reader (see
// stored_record_check.hpp): the same verdict, every field as the text holds it (JSON
// values node by node), and refusals that name what was refused.

#include "fuzz_input.hpp"
#include "stored_record_check.hpp"

namespace {

int check_input(const std::uint8_t* data, std::size_t size) {
  (void)fuzz::check_stored_record(fuzz::bytes_of(data, size));
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  try {
    return check_input(data, size);
  } catch (const fuzz::json::BeyondDoubleRange&) {
    return 0;  // a number beyond a double: the verdict is the reader's own
  }
}
