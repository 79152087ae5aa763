// Value discovery's reading of one facet bucket's value_json, compared with a second
// reading of the same text by another JSON reader: any one JSON value nested at most 127
// levels deep is accepted (white space around it, nothing else), anything else refused. A
// JSON string gives its content; any other value gives compact JSON text holding the same
// value, object members in the order they first appear with the last value of a repeated
// key, and every number as written (a whole number beyond 64 bits keeps its digits).

#include "fuzz_input.hpp"
#include "json_tree.hpp"
#include "stored_json_check.hpp"
#include "written_json_check.hpp"
#include <prax_sorvik/discovery.hpp>

namespace {

int check_input(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes = fuzz::bytes_of(data, size);
  const std::optional<fuzz::json::Value> source = fuzz::json::read(bytes);
  const bool legal = source && source->depth <= fuzz::kStoredNestingLevels;
  auto text = prax::sorvik::discovered_value_text(bytes);
  if (!legal) {
    FUZZ_CHECK(!text.has_value());
    return 0;
  }
  if (!text) fuzz::invariant_failed(("a legal value is refused: " + text.error().message()).c_str());
  if (source->is_string()) {
    FUZZ_CHECK(*text == source->text);
    return 0;
  }
  fuzz::check_written_json(*text, *source, {fuzz::MemberOrder::first_place, false}, "value");
  // The text is itself a legal value that reads back to itself.
  auto again = prax::sorvik::discovered_value_text(*text);
  FUZZ_CHECK(again.has_value() && *again == *text);
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return fuzz::json::unless_beyond_double_range([&] { return check_input(data, size); });
}
