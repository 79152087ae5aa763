/*
 * Turns a page of stored logs into one frame with seven columns, one row per record in the order
 * given. A first pass checks and converts the timestamps; a second builds the labels and moves the
 * texts out of the rows. Resource, scope and record attributes are flattened into one JSON object
 * per row, with a prefix telling their origins apart. The columns are filled in step, so index i
 * means the same record in each of them.
 */
#include "prax_grafana/logs/logs_frame.hpp"

#include <array>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "detail/calendar_time.hpp"
#include "detail/record_fields.hpp"
#include "prax_grafana/common/frame_meta.hpp"
#include "prax_grafana/resources/attribute_values.hpp"

namespace prax::grafana {
namespace {

using Json = nlohmann::json;
using detail::field;
using detail::json_text;
using platform::backend::Frame;
using platform::backend::NullableTimeColumn;
using platform::backend::StringColumn;
using prax::sorvik::JsonView;

// Must name the column exactly as logs_frame does, since the frame's meta refers to it by this
// text.
constexpr std::array<std::string_view, 1> kLogsJsonFields{"labels"};

// The ranges are OpenTelemetry severity numbers, four to a level: 10 gives "info" and 17 gives
// "error". Its fatal range, 21 to 24, is called "critical" here. Zero, negative numbers and
// anything above 24 give "unknown".
std::string_view severity_text(std::int32_t severity_number) {
  if (severity_number >= 1 && severity_number <= 4) return "trace";
  if (severity_number >= 5 && severity_number <= 8) return "debug";
  if (severity_number >= 9 && severity_number <= 12) return "info";
  if (severity_number >= 13 && severity_number <= 16) return "warn";
  if (severity_number >= 17 && severity_number <= 20) return "error";
  if (severity_number >= 21 && severity_number <= 24) return "critical";
  return "unknown";
}

// Adds each member under prefix, dot and key: "host.name" with the prefix "resource" becomes
// "resource.host.name". Without the prefix, equal keys from two sources would overwrite each
// other.
void add_labels(Json& labels, JsonView source, std::string_view prefix) {
  source.for_each_member([&](std::string_view key, JsonView typed_value) {
    Json value = attribute_value_json(typed_value);
    std::string label_key;
    label_key.reserve(prefix.size() + 1 + key.size());
    label_key.append(prefix).append(".").append(key);
    // Label values are all made strings: a string stays as it is, while the number 42 becomes the
    // text "42" and a list its JSON text.
    labels[std::move(label_key)] = value.is_string() ? std::move(value) : Json(json_text(value));
  });
}

std::string log_labels(const prax::sorvik::StoredLog& row) {
  Json labels = Json::object();
  add_labels(labels, row.resource.view().member("attributes"), "resource");
  add_labels(labels, row.scope.view().member("attributes"), "scope");
  add_labels(labels, row.attributes, "attributes");
  // The other keys start with "resource.", "scope." or "attributes.", so this one cannot collide
  // with them.
  labels["prax.collector.id"] = row.collector_id;
  return json_text(labels);
}

}  // namespace

// Takes the rows by value because it empties them. An empty page still gives a frame, with seven
// empty columns.
prax::Result<std::vector<Frame>> logs_frame(std::vector<prax::sorvik::StoredLog> rows,
                                            std::string_view next_page_token) {
  const std::size_t n = rows.size();
  NullableTimeColumn timestamps;
  timestamps.reserve(n);
  // Checked for the whole page before any text is moved, so one timestamp out of range refuses the
  // page before the costly work starts.
  for (const auto& row : rows) {
    if (!detail::in_calendar_range(row.timestamp_ms)) {
      return std::unexpected(prax::Error("Log timestamp is outside Grafana's supported range"));
    }
    timestamps.push_back(detail::frame_time_from_ms(row.timestamp_ms));
  }

  StringColumn bodies, severities, ids, labels, trace_ids, span_ids;
  bodies.reserve(n);
  severities.reserve(n);
  ids.reserve(n);
  labels.reserve(n);
  trace_ids.reserve(n);
  span_ids.reserve(n);
  // The rows are ours: their texts move into the columns instead of being copied, and each
  // row is released as soon as its frame row is built, so the page is never held twice.
  for (auto& row : rows) {
    // Labels are read while the row is still whole; the moves and the reset below take its
    // contents away.
    labels.push_back(log_labels(row));
    bodies.push_back(std::move(row.body_text));
    severities.emplace_back(severity_text(row.severity_number));
    ids.push_back(std::move(row.record_id));
    trace_ids.push_back(std::move(row.trace_id));
    span_ids.push_back(std::move(row.span_id));
    row = prax::sorvik::StoredLog{};
  }
  rows.clear();

  Frame frame;
  frame.name = "Logs";
  frame.fields.reserve(7);
  frame.fields.push_back(field("timestamp", std::move(timestamps)));
  frame.fields.push_back(field("body", std::move(bodies)));
  frame.fields.push_back(field("severity", std::move(severities)));
  frame.fields.push_back(field("id", std::move(ids)));
  frame.fields.push_back(field("labels", std::move(labels)));
  frame.fields.push_back(field("traceID", std::move(trace_ids)));
  frame.fields.push_back(field("spanID", std::move(span_ids)));
  // The next page token travels in the frame's meta, not in a column.
  frame.meta = frame_meta("logs", next_page_token, kLogsJsonFields, false);

  std::vector<Frame> frames;
  frames.push_back(std::move(frame));
  return frames;
}

}  // namespace prax::grafana
