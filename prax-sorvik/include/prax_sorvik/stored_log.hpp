#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "prax_sorvik/error.hpp"
#include "prax_sorvik/stored_json.hpp"
#include "prax_sorvik/stored_record.hpp"

namespace prax::sorvik {

// A log record as the store keeps it: an OpenTelemetry log record flattened into one JSON
// object. The members are in the order of the record's array form.
struct StoredLog {
  std::uint32_t schema_version = 0;
  std::string signal;
  std::string record_id;
  std::string collector_id;
  std::int64_t timestamp_ms = 0;
  std::string timestamp_ns;
  std::string observed_timestamp_ns;
  std::int32_t severity_number = 0;
  std::string severity_text;
  std::string body_text;
  StoredJson body;
  std::string trace_id;
  std::string span_id;
  std::uint32_t flags = 0;
  StoredJson resource;
  StoredJson scope;
  StoredJson attributes;
  std::uint32_t dropped_attributes_count = 0;
  std::string event_name;

  friend bool operator==(const StoredLog&, const StoredLog&) = default;
};

// Every field is required; the error carries the JSON reader's message.
Result<StoredLog> decode_stored_log(std::string_view payload);

// The same record from a payload it may keep: when the body text fills nearly all of the
// payload, the body text is written into the payload's own buffer (the record then holds
// the only copy of those bytes) instead of into one of its own. The same errors.
Result<StoredLog> decode_stored_log_in_place(std::string payload);

template <>
inline Result<StoredLog> decode_stored_record<StoredLog>(std::string_view payload) {
  return decode_stored_log(payload);
}

template <>
inline Result<StoredLog> decode_stored_record_in_place<StoredLog>(std::string payload) {
  return decode_stored_log_in_place(std::move(payload));
}

}  // namespace prax::sorvik
