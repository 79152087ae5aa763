/*
 * Builds stored records as compact JSON text, one function for a log and one for a span. Members
 * keep the order written here and dump() adds no spaces, and tests rely on that: they search the
 * text for fragments such as "attributes":{} and replace them. Both kinds share one trace id and
 * collector id.
 */
#pragma once

// Stored records as the store keeps them, for the end-to-end tests of the record roads:
// complete StoredLog and StoredSpan JSON with the given ids and texts.

#include <string>

#include <nlohmann/json.hpp>

namespace prax::grafana::test {

// The body is written twice, as "body_text" and "body". Nanosecond times are strings and the
// millisecond time is a number; 1700000000123 is 1700000000123456789 cut to milliseconds, so
// change them together.
inline std::string stored_log(const std::string& record_id, const std::string& body) {
  return nlohmann::ordered_json{
      {"schema_version", 3},
      {"signal", "log"},
      {"record_id", record_id},
      {"collector_id", "collector-a"},
      {"timestamp_ms", 1700000000123},
      {"timestamp_ns", "1700000000123456789"},
      {"observed_timestamp_ns", "1700000000200000000"},
      {"severity_number", 17},
      {"severity_text", "ERROR"},
      {"body_text", body},
      {"body", body},
      {"trace_id", "0af7651916cd43dd8448eb211c80319c"},
      {"span_id", "b7ad6b7169203331"},
      {"flags", 1},
      {"resource", {{"attributes", {{"host.name", {{"type", "string"}, {"value", "web-1"}}}}}}},
      {"scope", {{"name", "app.logger"}, {"version", "1.2.0"}}},
      {"attributes", nlohmann::ordered_json::object()},
      {"dropped_attributes_count", 0},
      {"event_name", ""},
  }
      .dump();
}

// The times agree with each other: end minus start is 100 ms, or 100000000 ns, which is also
// "duration_ns". Spans placed in one trace need different ids from the caller, as the trace id is
// fixed.
inline std::string stored_span(const std::string& span_id, const std::string& name) {
  return nlohmann::ordered_json{
      {"schema_version", 3},
      {"signal", "span"},
      {"collector_id", "collector-a"},
      {"trace_id", "0af7651916cd43dd8448eb211c80319c"},
      {"span_id", span_id},
      {"parent_span_id", ""},
      {"trace_state", ""},
      {"name", name},
      {"kind", "SPAN_KIND_SERVER"},
      {"start_ms", 1700000000123},
      {"end_ms", 1700000000223},
      {"start_ns", "1700000000123000000"},
      {"end_ns", "1700000000223000000"},
      {"duration_ns", 100000000},
      {"status", {{"code", "STATUS_CODE_UNSET"}, {"message", ""}}},
      {"resource", {{"attributes", {{"service.name", {{"type", "string"}, {"value", "checkout"}}}}}}},
      {"scope", {{"name", "app.tracer"}, {"version", "1.0.0"}}},
      {"attributes", nlohmann::ordered_json::object()},
      {"events", nlohmann::ordered_json::array()},
      {"links", nlohmann::ordered_json::array()},
      {"flags", 1},
      {"dropped_attributes_count", 0},
      {"dropped_events_count", 0},
      {"dropped_links_count", 0},
  }
      .dump();
}

}  // namespace prax::grafana::test
