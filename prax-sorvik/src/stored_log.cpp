/*
 * Decodes a stored log record by handing detail::decode_record a table that binds key names to
 * StoredLog members. Both entry points share the table and the expected texts; they differ in
 * whether the decoder also receives the string that holds the payload.
 */
#include "prax_sorvik/stored_log.hpp"

#include <array>

#include "detail/json_record_reader.hpp"

namespace prax::sorvik {
namespace {

using Field = detail::FieldBinding<StoredLog>;

// In array-form order; the first missing key in this order is the one reported.
constexpr std::array<Field, 19> kStoredLogFields = {{
    {"schema_version", &StoredLog::schema_version},
    {"signal", &StoredLog::signal},
    {"record_id", &StoredLog::record_id},
    {"collector_id", &StoredLog::collector_id},
    {"timestamp_ms", &StoredLog::timestamp_ms},
    {"timestamp_ns", &StoredLog::timestamp_ns},
    {"observed_timestamp_ns", &StoredLog::observed_timestamp_ns},
    {"severity_number", &StoredLog::severity_number},
    {"severity_text", &StoredLog::severity_text},
    {"body_text", &StoredLog::body_text, /*may_take_payload=*/true},
    {"body", &StoredLog::body},
    {"trace_id", &StoredLog::trace_id},
    {"span_id", &StoredLog::span_id},
    {"flags", &StoredLog::flags},
    {"resource", &StoredLog::resource},
    {"scope", &StoredLog::scope},
    {"attributes", &StoredLog::attributes},
    {"dropped_attributes_count", &StoredLog::dropped_attributes_count},
    {"event_name", &StoredLog::event_name},
}};

constexpr std::string_view kExpectedRecord = "struct StoredLog";
// The 19 is written out by hand and has to change together with the size of kStoredLogFields.
constexpr std::string_view kExpectedLength = "struct StoredLog with 19 elements";

}  // namespace

Result<StoredLog> decode_stored_log(std::string_view payload) {
  return detail::decode_record(payload, kExpectedRecord, kExpectedLength, kStoredLogFields);
}

Result<StoredLog> decode_stored_log_in_place(std::string payload) {
  // The view points into payload, which is also passed by pointer, so it holds only until that
  // string is modified or moved from. In the table, body_text alone is marked as able to take the
  // payload.
  const std::string_view text(payload);
  return detail::decode_record(text, kExpectedRecord, kExpectedLength, kStoredLogFields, &payload);
}

}  // namespace prax::sorvik
