#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "prax_sorvik/error.hpp"
#include "prax_sorvik/stored_json.hpp"
#include "prax_sorvik/stored_record.hpp"

namespace prax::sorvik {

// A span as the store keeps it: an OpenTelemetry span flattened into one JSON object.
// The members are in the order of the record's array form.
struct StoredSpan {
  std::uint32_t schema_version = 0;
  std::string signal;
  std::string collector_id;
  std::string trace_id;
  std::string span_id;
  std::string parent_span_id;
  std::string trace_state;
  std::string name;
  std::string kind;
  std::int64_t start_ms = 0;
  std::int64_t end_ms = 0;
  std::string start_ns;
  std::string end_ns;
  std::uint64_t duration_ns = 0;
  StoredJson status;
  StoredJson resource;
  StoredJson scope;
  StoredJson attributes;
  std::vector<StoredJson> events;
  std::vector<StoredJson> links;
  std::uint32_t flags = 0;
  std::uint32_t dropped_attributes_count = 0;
  std::uint32_t dropped_events_count = 0;
  std::uint32_t dropped_links_count = 0;

  friend bool operator==(const StoredSpan&, const StoredSpan&) = default;
};

// Every field is required; the error carries the JSON reader's message.
Result<StoredSpan> decode_stored_span(std::string_view payload);

// The same record from a payload it may keep (see decode_stored_log_in_place); a span
// keeps nothing of it.
Result<StoredSpan> decode_stored_span_in_place(std::string payload);

template <>
inline Result<StoredSpan> decode_stored_record<StoredSpan>(std::string_view payload) {
  return decode_stored_span(payload);
}

template <>
inline Result<StoredSpan> decode_stored_record_in_place<StoredSpan>(std::string payload) {
  return decode_stored_span_in_place(std::move(payload));
}

// The service of a span: the text at resource.attributes["service.name"].value, or empty
// text when any step is missing or not an object, or the value is not a string.
std::string span_service_name(JsonView resource);

}  // namespace prax::sorvik
