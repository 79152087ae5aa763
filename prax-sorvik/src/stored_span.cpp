#include "prax_sorvik/stored_span.hpp"

#include <array>

#include "detail/json_record_reader.hpp"

namespace prax::sorvik {
namespace {

using Field = detail::FieldBinding<StoredSpan>;

// In array-form order; the first missing key in this order is the one reported.
constexpr std::array<Field, 24> kStoredSpanFields = {{
    {"schema_version", &StoredSpan::schema_version},
    {"signal", &StoredSpan::signal},
    {"collector_id", &StoredSpan::collector_id},
    {"trace_id", &StoredSpan::trace_id},
    {"span_id", &StoredSpan::span_id},
    {"parent_span_id", &StoredSpan::parent_span_id},
    {"trace_state", &StoredSpan::trace_state},
    {"name", &StoredSpan::name},
    {"kind", &StoredSpan::kind},
    {"start_ms", &StoredSpan::start_ms},
    {"end_ms", &StoredSpan::end_ms},
    {"start_ns", &StoredSpan::start_ns},
    {"end_ns", &StoredSpan::end_ns},
    {"duration_ns", &StoredSpan::duration_ns},
    {"status", &StoredSpan::status},
    {"resource", &StoredSpan::resource},
    {"scope", &StoredSpan::scope},
    {"attributes", &StoredSpan::attributes},
    {"events", &StoredSpan::events},
    {"links", &StoredSpan::links},
    {"flags", &StoredSpan::flags},
    {"dropped_attributes_count", &StoredSpan::dropped_attributes_count},
    {"dropped_events_count", &StoredSpan::dropped_events_count},
    {"dropped_links_count", &StoredSpan::dropped_links_count},
}};

}  // namespace

Result<StoredSpan> decode_stored_span(std::string_view payload) {
  // The 24 in the text has to match the table's size.
  return detail::decode_record(payload, "struct StoredSpan", "struct StoredSpan with 24 elements", kStoredSpanFields);
}

Result<StoredSpan> decode_stored_span_in_place(std::string payload) {
  // A span has no text that fills most of it: its texts are copied and the payload goes
  // when this returns.
  return decode_stored_span(payload);
}

std::string span_service_name(JsonView resource) {
  // The dotted name is passed as one key, not as two steps.
  const JsonView value = resource.member("attributes").member("service.name").member("value");
  // Copying gives the caller a string that does not depend on the JSON behind the view.
  return std::string(value.text());
}

}  // namespace prax::sorvik
