// Value discovery's reading of one facet bucket's value_json. A value other than a string
// gives compact JSON, which reads back to the same text.

#include <prax_sorvik/discovery.hpp>

#include "fuzz_input.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes = fuzz::bytes_of(data, size);
  auto text = prax::sorvik::discovered_value_text(bytes);
  const auto first = bytes.find_first_not_of(" \t\r\n");
  if (text && first != std::string_view::npos && bytes[first] != '"') {
    auto again = prax::sorvik::discovered_value_text(*text);
    FUZZ_CHECK(again.has_value());
    FUZZ_CHECK(*again == *text);
  }
  return 0;
}
