/*
 * Builds the single "Trace" frame, one row per span, from stored spans. Nested data such as
 * attributes, events and links is written as JSON text, and the remaining values go into plain
 * text or number columns. The work runs in passes over the same rows, each pass releasing what no
 * later one reads, so the order of the passes matters both for memory use and for which error is
 * reported. A bad event or start timestamp fails the whole frame.
 */
#include "prax_grafana/traces/trace_frame.hpp"

#include <array>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "detail/record_fields.hpp"
#include "detail/unsigned_decimal.hpp"
#include "prax_grafana/common/frame_meta.hpp"
#include "prax_grafana/resources/attribute_values.hpp"

namespace prax::grafana {
namespace {

using Json = nlohmann::json;
using detail::field;
using detail::json_text;
using platform::backend::Float64Column;
using platform::backend::Frame;
using platform::backend::Int32Column;
using platform::backend::StringColumn;
using prax::sorvik::JsonView;

// The columns whose cells hold JSON text, as passed to the frame's metadata. These names must stay
// equal to the field names given in trace_frame.
constexpr std::array<std::string_view, 4> kTraceJsonFields{"serviceTags", "tags", "logs", "references"};

std::string text_or_empty(JsonView value) { return std::string(value.text()); }

// Fractions are kept: 1,500,000 ns gives 1.5 ms. Epoch times near 1.7e18 ns are beyond what a
// double holds exactly, and neighbouring values there are 256 ns apart, so the last digits are
// rounded.
double ns_to_ms(std::uint64_t ns) { return static_cast<double>(ns) / 1'000'000.0; }

std::string service_tags(const prax::sorvik::StoredSpan& row) {
  return json_text(Json(attribute_tags(row.resource.view().member("attributes"))));
}

// Joins three sources in a fixed order: the span's own attributes, an "error" tag for a failed
// status, and the scope's attributes. The result is an array, so equal keys from different sources
// stay as separate entries.
std::string span_tags(const prax::sorvik::StoredSpan& row) {
  Json::array_t tags = attribute_tags(row.attributes);
  const JsonView code = row.status.view().member("code");
  if (code.is_string() && code.text() == "error") {
    tags.push_back(Json{{"key", "error"}, {"type", "boolean"}, {"value", true}});
  }
  for (Json& tag : attribute_tags(row.scope.view().member("attributes"))) {
    // The prefix tells scope attributes from span attributes: "version" becomes
    // "otel.scope.version". The key is a string because attribute_tags wrote it from one.
    tag["key"] = "otel.scope." + tag["key"].get<std::string>();
    tags.push_back(std::move(tag));
  }
  return json_text(Json(std::move(tags)));
}

// Gives a JSON array with one object per event, or "[]" for a span without events. Each timestamp
// must be a string of unsigned decimal digits, and the first that is not ends the function with an
// error.
prax::Result<std::string> span_logs(const prax::sorvik::StoredSpan& row) {
  Json events = Json::array();
  for (const JsonView event : row.events) {
    const JsonView timestamp = event.member("timestamp_ns");
    if (!timestamp.is_string()) return std::unexpected(prax::Error("Span event timestamp missing"));
    auto ns = detail::parse_unsigned_decimal(timestamp.text());
    if (!ns) return std::unexpected(prax::Error("Invalid span event timestamp", std::move(ns.error())));

    const JsonView name = event.member("name");
    Json::array_t fields = attribute_tags(event.member("attributes"));
    // The event's name is also added as a last tag called "event". Unlike the tags from
    // attribute_tags it has no "type".
    fields.push_back(Json{{"key", "event"}, {"value", name.to_json()}});
    Json object = Json::object();
    object["fields"] = std::move(fields);
    object["name"] = name.to_json();
    object["timestamp"] = ns_to_ms(*ns);
    events.push_back(std::move(object));
  }
  return json_text(events);
}

// A link that lacks an ID still gets its entry, with null in that place, so this step has no
// failure to report.
std::string span_references(const prax::sorvik::StoredSpan& row) {
  Json references = Json::array();
  for (const JsonView link : row.links) {
    Json object = Json::object();
    object["spanID"] = link.member("span_id").to_json();
    object["tags"] = attribute_tags(link.member("attributes"));
    object["traceID"] = link.member("trace_id").to_json();
    references.push_back(std::move(object));
  }
  return json_text(references);
}

// "ok" gives 1 and "error" gives 2. A missing code, one that is not a string and an unknown text
// all give 0.
std::int32_t status_code(JsonView status) {
  const JsonView code = status.member("code");
  if (!code.is_string()) return 0;
  const std::string_view text = code.text();
  if (text == "ok") return 1;
  if (text == "error") return 2;
  return 0;
}

}  // namespace

prax::Result<std::vector<Frame>> trace_frame(std::vector<prax::sorvik::StoredSpan> rows,
                                             std::string_view next_page_token, bool complete_trace) {
  // Taken once at the start, because the rows are emptied on the way while every column is sized
  // from this count.
  const std::size_t n = rows.size();
  // Column by column in this order, so that an event failure anywhere is reported before
  // a start-time failure anywhere.
  StringColumn service_tag_texts, tag_texts, log_texts, reference_texts;
  service_tag_texts.reserve(n);
  tag_texts.reserve(n);
  log_texts.reserve(n);
  reference_texts.reserve(n);
  // Each row's attributes, events and links are released once their text is built (a
  // failure fails the whole frame anyway), so that the rows and the texts built from them
  // are not held in full at the same time.
  for (const auto& row : rows) service_tag_texts.push_back(service_tags(row));
  for (auto& row : rows) {
    tag_texts.push_back(span_tags(row));
    // span_tags is the last reader of the attributes. It also needs the status and scope, which
    // stay in the row because the final pass reads them again.
    row.attributes = nullptr;
  }
  for (auto& row : rows) {
    auto text = span_logs(row);
    if (!text) return std::unexpected(std::move(text.error()));
    log_texts.push_back(std::move(*text));
    // Swapping with an empty temporary frees the memory at once, while clear() would keep the
    // vector's capacity.
    std::vector<prax::sorvik::StoredJson>().swap(row.events);
  }
  for (auto& row : rows) {
    reference_texts.push_back(span_references(row));
    std::vector<prax::sorvik::StoredJson>().swap(row.links);
  }

  Float64Column start_times;
  start_times.reserve(n);
  for (const auto& row : rows) {
    // The start time is stored as decimal text, so it can fail to parse. The duration is already a
    // number and needs no check.
    auto ns = detail::parse_unsigned_decimal(row.start_ns);
    if (!ns) return std::unexpected(prax::Error("Invalid span start timestamp", std::move(ns.error())));
    start_times.push_back(ns_to_ms(*ns));
  }

  StringColumn trace_ids, span_ids, parent_span_ids, operation_names, service_names, service_namespaces, kinds,
      status_messages, library_names, library_versions, trace_states;
  Float64Column durations;
  Int32Column status_codes;
  for (auto* column : {&trace_ids, &span_ids, &parent_span_ids, &operation_names, &service_names, &service_namespaces,
                       &kinds, &status_messages, &library_names, &library_versions, &trace_states}) {
    column->reserve(n);
  }
  durations.reserve(n);
  status_codes.reserve(n);
  for (auto& row : rows) {
    // Values that are looked up inside the resource, status and scope are copied out first, and
    // whole strings are then moved. Nothing may read the row after its reset at the end of the
    // loop.
    service_names.push_back(prax::sorvik::span_service_name(row.resource));
    service_namespaces.push_back(
        text_or_empty(row.resource.view().member("attributes").member("service.namespace").member("value")));
    durations.push_back(ns_to_ms(row.duration_ns));
    status_codes.push_back(status_code(row.status));
    status_messages.push_back(text_or_empty(row.status.view().member("message")));
    library_names.push_back(text_or_empty(row.scope.view().member("name")));
    library_versions.push_back(text_or_empty(row.scope.view().member("version")));
    trace_ids.push_back(std::move(row.trace_id));
    span_ids.push_back(std::move(row.span_id));
    parent_span_ids.push_back(std::move(row.parent_span_id));
    operation_names.push_back(std::move(row.name));
    kinds.push_back(std::move(row.kind));
    trace_states.push_back(std::move(row.trace_state));
    // Drops the row's remaining resource, scope and status now, so that memory falls row by row
    // while the columns grow.
    row = prax::sorvik::StoredSpan{};
  }
  rows.clear();

  Frame frame;
  frame.name = "Trace";
  // Matches the 18 fields pushed below; adjust it when adding a column. With no rows the frame
  // still has all of them, each empty.
  frame.fields.reserve(18);
  frame.fields.push_back(field("traceID", std::move(trace_ids)));
  frame.fields.push_back(field("spanID", std::move(span_ids)));
  frame.fields.push_back(field("parentSpanID", std::move(parent_span_ids)));
  frame.fields.push_back(field("operationName", std::move(operation_names)));
  frame.fields.push_back(field("serviceName", std::move(service_names)));
  frame.fields.push_back(field("serviceNamespace", std::move(service_namespaces)));
  frame.fields.push_back(field("serviceTags", std::move(service_tag_texts)));
  frame.fields.push_back(field("startTime", std::move(start_times)));
  frame.fields.push_back(field("duration", std::move(durations)));
  frame.fields.push_back(field("logs", std::move(log_texts)));
  frame.fields.push_back(field("references", std::move(reference_texts)));
  frame.fields.push_back(field("tags", std::move(tag_texts)));
  frame.fields.push_back(field("kind", std::move(kinds)));
  frame.fields.push_back(field("statusCode", std::move(status_codes)));
  frame.fields.push_back(field("statusMessage", std::move(status_messages)));
  frame.fields.push_back(field("instrumentationLibraryName", std::move(library_names)));
  frame.fields.push_back(field("instrumentationLibraryVersion", std::move(library_versions)));
  frame.fields.push_back(field("traceState", std::move(trace_states)));
  frame.meta = frame_meta("traces", next_page_token, kTraceJsonFields, complete_trace);

  std::vector<Frame> frames;
  frames.push_back(std::move(frame));
  return frames;
}

}  // namespace prax::grafana
