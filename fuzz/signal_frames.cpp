// Stored records to the "Logs" and "Trace" frames, with the attribute readers. The input is
// one or more payloads separated by the byte 0x1E (which no JSON text holds); each is
// decoded as a stored log and as a stored span (and checked against the second reading of
// stored records), and the records that decode become the rows of one frame of each kind.
// Each frame is compared with a second reading of the frame rules over the second JSON
// reader's values: the refusals in their order, every column cell by cell, the metadata,
// and every JSON text (the labels, "serviceTags", "tags", "logs", "references") read back
// and compared value by value: members in ascending key order, strings as they are,
// whole numbers as written and floats bit for bit in their shortest form.

#include <algorithm>
#include <charconv>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "calendar_oracle.hpp"
#include "fuzz_input.hpp"
#include "json_tree.hpp"
#include "stored_record_check.hpp"
#include "written_json_check.hpp"
#include <backend/frame.hpp>
#include <prax_grafana/common/frame_meta.hpp>
#include <prax_grafana/logs/logs_frame.hpp>
#include <prax_grafana/traces/trace_frame.hpp>

namespace {

using fuzz::frame_time;
using fuzz::in_calendar;

using fuzz::json::Kind;
using fuzz::json::member;
using fuzz::json::Value;
using platform::backend::Field;
using platform::backend::Frame;
using platform::backend::TimeNs;

// ---------------------------------------------------------------------------------------
// Building expected values

Value null_value() { return Value{}; }

Value string_value(std::string text) {
  Value value;
  value.kind = Kind::string;
  value.text = std::move(text);
  return value;
}

Value boolean_value(bool truth) {
  Value value;
  value.kind = Kind::boolean;
  value.truth = truth;
  return value;
}

// std::to_chars without a format writes the shortest text that reads back as the same double, so
// raw holds the exact characters the written JSON must show. 1.5 gives "1.5". The longest such
// text fits well within 64 bytes, so the result's error code is not examined.
Value float_value(double number) {
  char buffer[64];
  const auto written = std::to_chars(buffer, buffer + sizeof buffer, number);
  Value value;
  value.kind = Kind::number;
  value.number.raw = std::string(buffer, written.ptr);
  value.number.floating = number;
  return value;
}

Value array_value(std::vector<Value> items) {
  Value value;
  value.kind = Kind::array;
  value.items = std::move(items);
  return value;
}

// An object from members in any order (the written text must list them sorted).
Value object_value(std::vector<std::pair<std::string, Value>> members) {
  Value value;
  value.kind = Kind::object;
  // Keys and items are filled in parallel and keep the order of the list given, so items[0] is the
  // value of the first member listed. check_trace_frame relies on this when it rewrites a tag's
  // "key".
  for (auto& [key, member] : members) {
    value.keys.push_back(std::move(key));
    value.items.push_back(std::move(member));
  }
  return value;
}

// An absent member is expected as an explicit JSON null, not as a member left out of the object.
Value copy_or_null(const Value* value) { return value != nullptr ? *value : null_value(); }

// A value that is present but not a string counts the same as an absent one: both give the empty
// text.
std::string text_or_empty(const Value* value) { return value != nullptr && value->is_string() ? value->text : ""; }

// ---------------------------------------------------------------------------------------
// The attribute readers

Value attribute_value(const Value* typed) {
  const Value* value = member(typed, "value");
  const Value* type = member(typed, "type");
  const auto is_kind = [&](std::string_view kind) {
    return type != nullptr && type->is_string() && type->text == kind;
  };
  // The declared type decides the shape. A "map" whose value is absent or not an object becomes an
  // empty object, not null; "array" below follows the same rule with an empty array.
  if (is_kind("map")) {
    std::vector<std::pair<std::string, Value>> members;
    if (value != nullptr && value->is_object()) {
      // Each entry is itself a typed value with its own "type" and "value", so the conversion
      // recurses and drops the wrappers at every depth.
      for (const auto& [key, entry] : fuzz::json::sorted_members(*value))
        members.emplace_back(key, attribute_value(entry));
    }
    return object_value(std::move(members));
  }
  if (is_kind("array")) {
    std::vector<Value> items;
    if (value != nullptr && value->is_array()) {
      for (const Value& item : value->items) items.push_back(attribute_value(&item));
    }
    return array_value(std::move(items));
  }
  // Only a number written as an integer and held exactly can turn into text. One declared
  // "integer" but written with a fraction or exponent falls through and is copied as it is.
  if (is_kind("integer") && value != nullptr && value->kind == Kind::number && value->number.integer_syntax &&
      value->number.exact) {
    const fuzz::json::Number& n = value->number;
    // From 2^53 upwards a double can no longer hold every whole number, so such integers are
    // expected as decimal strings. 9007199254740991 stays a number, while 9007199254740992 becomes
    // the string "9007199254740992".
    constexpr std::uint64_t kExactLimit = std::uint64_t{1} << 53;
    // A positive value above the signed 64-bit maximum is not turned into text:
    // 9223372036854775807 becomes a string, but 9223372036854775808 stays a number.
    const bool in_signed_range = n.is_negative || n.unsigned_value <= static_cast<std::uint64_t>(INT64_MAX);
    // Adding one before negating avoids signed overflow for the lowest 64-bit value, whose
    // positive counterpart does not fit the signed type. The one is given back in unsigned
    // arithmetic, so that value yields 2^63, and -1 yields -(0) + 1 = 1.
    const std::uint64_t magnitude =
        n.is_negative ? static_cast<std::uint64_t>(-(n.negative + 1)) + 1 : n.unsigned_value;
    if (in_signed_range && magnitude >= kExactLimit) {
      return string_value(n.is_negative ? std::to_string(n.negative) : std::to_string(n.unsigned_value));
    }
  }
  // Everything else is taken as written, whatever its declared type; a missing "value" becomes
  // null.
  return copy_or_null(value);
}

// Turns an attribute collection into a list of key, type and value objects in ascending key order.
// An absent collection, or one that is not an object, gives an empty list.
std::vector<Value> attribute_tags(const Value* collection) {
  std::vector<Value> tags;
  if (collection == nullptr || !collection->is_object()) return tags;
  for (const auto& [key, typed] : fuzz::json::sorted_members(*collection)) {
    // "key" must stay the first member listed, because the scope tags are renamed through
    // items[0]. A missing "type" is shown as null.
    tags.push_back(object_value({{"key", string_value(std::string(key))},
                                 {"type", copy_or_null(member(typed, "type"))},
                                 {"value", attribute_value(typed)}}));
  }
  return tags;
}

// ---------------------------------------------------------------------------------------
// Checks

const fuzz::WrittenRules kFrameJson{fuzz::MemberOrder::sorted, true};

// Finds a column by position and insists on its name, empty labels and exact C++ column type, so a
// reordered or retyped field fails here before any cell is compared. The reference returned points
// into the frame, which must outlive it.
template <typename Column>
const Column& column(const Frame& frame, std::size_t index, std::string_view name) {
  FUZZ_CHECK(index < frame.fields.size());
  const Field& field = frame.fields[index];
  if (field.name != name)
    fuzz::invariant_failed(("field " + std::to_string(index) + " is not " + std::string(name)).c_str());
  FUZZ_CHECK(field.labels.empty());
  const Column* values = std::get_if<Column>(&field.values);
  if (values == nullptr) fuzz::invariant_failed(("field " + std::string(name) + " has another column type").c_str());
  return *values;
}

// Compares the whole column with one ==, so a differing length fails as well as a differing cell.
// That is enough for the float columns too: their expected values come from ms_of, which never
// gives NaN, the one value unequal to itself.
template <typename Column>
void check_column(const Frame& frame, std::size_t index, std::string_view name, const Column& expected) {
  if (!(column<Column>(frame, index, name) == expected)) {
    fuzz::invariant_failed(("field " + std::string(name) + " differs from the second reading").c_str());
  }
}

// For columns whose cells are JSON texts: each cell is read back and compared by value under
// kFrameJson. The row counts are compared first because the loop indexes both vectors with the
// same row.
void check_json_column(const Frame& frame, std::size_t index, std::string_view name,
                       const std::vector<Value>& expected) {
  const auto& texts = column<platform::backend::StringColumn>(frame, index, name);
  FUZZ_CHECK(texts.size() == expected.size());
  for (std::size_t row = 0; row < texts.size(); ++row)
    fuzz::check_written_json(texts[row], expected[row], kFrameJson, name);
}

// Builds the whole expected metadata and compares it in one step. A non-empty token means more
// pages exist: it sets hasMore and adds the warning notice.
void check_meta(const Frame& frame, std::string_view signal, std::string_view token,
                std::vector<std::string> json_fields, bool complete_trace) {
  platform::backend::FrameMeta meta;
  nlohmann::json bytes = nlohmann::json::array();
  // The token may hold bytes that are not valid UTF-8, so it is expected as an array of numbers.
  // The cast keeps high bytes positive where char is signed: the bytes 00 ff 61 become [0, 255,
  // 97], not [0, -1, 97].
  for (char c : token) bytes.push_back(static_cast<unsigned char>(c));
  // completeTrace is true only when the caller says so and there is no token; a pending page
  // overrides the caller's flag.
  meta.custom = nlohmann::json{{"praxSignal", signal},
                               {"praxJsonFields", json_fields},
                               {"nextPageToken", bytes},
                               {"hasMore", !token.empty()},
                               {"completeTrace", token.empty() && complete_trace}};
  meta.preferred_visualisation_type =
      signal == "logs" ? platform::backend::VisualisationType::logs : platform::backend::VisualisationType::trace;
  if (!token.empty()) {
    meta.notices.push_back(
        {platform::backend::NoticeSeverity::warning,
         "More results are available. Use nextPageToken with the same query to request the next page."});
  }
  FUZZ_CHECK(frame.meta.has_value() && *frame.meta == meta);
}

// Severity numbers fall into bands of four, so 9 to 12 are all "info". Zero, negative numbers and
// anything above 24 are "unknown".
std::string severity_text(std::int32_t number) {
  if (number >= 1 && number <= 4) return "trace";
  if (number >= 5 && number <= 8) return "debug";
  if (number >= 9 && number <= 12) return "info";
  if (number >= 13 && number <= 16) return "warn";
  if (number >= 17 && number <= 20) return "error";
  if (number >= 21 && number <= 24) return "critical";
  return "unknown";
}

// An unsigned decimal: an optional "+", then digits only, at most 2^64 - 1.
std::optional<std::uint64_t> unsigned_decimal(std::string_view text) {
  if (!text.empty() && text[0] == '+') text.remove_prefix(1);
  // Tested after the sign is removed, so a lone "+" is refused just like an empty text.
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests for overflow before multiplying. With value 1844674407370955161, digit 5 passes, since
    // (2^64 - 1 - 5) / 10 is that same number, and gives exactly 2^64 - 1. Digit 6 lowers the
    // limit by one and is refused.
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

// 1500000 ns gives 1.5 ms. Counts above 2^53 may round in the conversion to double before the
// division, and the frame's value must equal this result exactly, so the order of the two
// operations matters.
double ms_of(std::uint64_t ns) { return static_cast<double>(ns) / 1'000'000.0; }

// ---------------------------------------------------------------------------------------
// The frames

struct LogRow {
  prax::sorvik::StoredLog record;
  std::vector<const Value*> fields;  // the second reading's values, in table order
};
// check_trace_frame reads fields by position: 14 is the status, 15 the resource, 16 the scope, 17
// the attributes, 18 the events and 19 the links. A change in the table order must be followed
// there.
struct SpanRow {
  prax::sorvik::StoredSpan record;
  std::vector<const Value*> fields;
};

void check_logs_frame(const std::vector<LogRow>& rows, std::string_view token) {
  std::vector<prax::sorvik::StoredLog> records;
  // The records are copied because logs_frame takes its vector by move, while the rows are still
  // needed to work out the expected cells.
  for (const LogRow& row : rows) records.push_back(row.record);
  auto frames = prax::grafana::logs_frame(std::move(records), token);
  // One timestamp outside the calendar refuses the whole frame, not just its row. This comes
  // before the test for success, as a refusal is then the required result and there are no columns
  // to compare.
  for (const LogRow& row : rows) {
    if (!in_calendar(row.record.timestamp_ms)) {
      FUZZ_CHECK(!frames && frames.error().message() == "Log timestamp is outside Grafana's supported range");
      return;
    }
  }
  if (!frames) fuzz::invariant_failed(("logs frame refused: " + frames.error().message()).c_str());
  FUZZ_CHECK(frames->size() == 1);
  const Frame& frame = frames->front();
  FUZZ_CHECK(frame.name == "Logs" && frame.fields.size() == 7);
  FUZZ_CHECK(platform::backend::check_field_lengths(frame).has_value());

  platform::backend::NullableTimeColumn times;
  platform::backend::StringColumn bodies, severities, ids, trace_ids, span_ids;
  for (const LogRow& row : rows) {
    times.push_back(frame_time(row.record.timestamp_ms));
    bodies.emplace_back(row.record.body_text);
    severities.push_back(severity_text(row.record.severity_number));
    ids.push_back(row.record.record_id);
    trace_ids.push_back(row.record.trace_id);
    span_ids.push_back(row.record.span_id);
  }
  check_column(frame, 0, "timestamp", times);
  check_column(frame, 1, "body", bodies);
  check_column(frame, 2, "severity", severities);
  check_column(frame, 3, "id", ids);
  check_column(frame, 5, "traceID", trace_ids);
  check_column(frame, 6, "spanID", span_ids);

  const auto& labels = column<platform::backend::StringColumn>(frame, 4, "labels");
  FUZZ_CHECK(labels.size() == rows.size());
  for (std::size_t r = 0; r < rows.size(); ++r) {
    // Label key to its converted value; the text shows a string as it is, anything else as JSON.
    std::vector<std::pair<std::string, Value>> expected;
    // Prefixes the attribute keys with their origin: "service.name" in the resource becomes
    // "resource.service.name". A source that is absent or not an object adds no labels.
    const auto add = [&](const Value* source, std::string_view prefix) {
      if (source == nullptr || !source->is_object()) return;
      for (const auto& [key, typed] : fuzz::json::sorted_members(*source)) {
        expected.emplace_back(std::string(prefix) + "." + std::string(key), attribute_value(typed));
      }
    };
    const std::vector<const Value*>& fields = rows[r].fields;
    // A log's table positions differ from a span's: 14 is the resource, 15 the scope and 16 the
    // log's own attributes, which are passed directly and not through an "attributes" member.
    add(member(fields[14], "attributes"), "resource");
    add(member(fields[15], "attributes"), "scope");
    add(fields[16], "attributes");
    expected.emplace_back("prax.collector.id", string_value(rows[r].record.collector_id));
    // Each source was added in its own key order, but the written object is sorted over all
    // labels, so "attributes." keys and "prax.collector.id" must move ahead of "resource." and
    // "scope." keys. The distinct prefixes keep labels of different sources from sharing a key.
    std::sort(expected.begin(), expected.end(), [](const auto& a, const auto& b) { return a.first < b.first; });

    const auto written = fuzz::json::read(labels[r]);
    FUZZ_CHECK(written && written->is_object() && fuzz::is_compact(labels[r]));
    // Equal counts make the index loop valid and also catch a label that is written but not
    // expected.
    FUZZ_CHECK(written->keys.size() == expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
      if (written->keys[i] != expected[i].first)
        fuzz::invariant_failed(("labels differ at " + expected[i].first).c_str());
      // Every label value is a JSON string, whatever the attribute's type. A string attribute
      // appears as its bare text, while true appears as the text "true" and a map as its JSON
      // text, which is parsed again for the comparison.
      FUZZ_CHECK(written->items[i].is_string());
      if (expected[i].second.is_string()) {
        FUZZ_CHECK(written->items[i].text == expected[i].second.text);
      } else {
        fuzz::check_written_json(written->items[i].text, expected[i].second, kFrameJson, "label " + expected[i].first);
      }
    }
  }
  check_meta(frame, "logs", token, {"labels"}, false);
}

void check_trace_frame(const std::vector<SpanRow>& rows, std::string_view token, bool complete_trace) {
  std::vector<prax::sorvik::StoredSpan> records;
  for (const SpanRow& row : rows) records.push_back(row.record);
  auto frames = prax::grafana::trace_frame(std::move(records), token, complete_trace);

  // Event timestamps of all rows are read before any start time, and this order decides which
  // refusal is expected. If the first span has a bad start and the second a bad event timestamp,
  // the event's message must be the one returned.
  std::vector<Value> logs;
  for (const SpanRow& row : rows) {
    std::vector<Value> events;
    for (const Value& event : row.fields[18]->items) {
      const Value* timestamp = member(&event, "timestamp_ns");
      // A timestamp that is present but not a string, such as a plain number, counts as missing.
      // Only a string that is not an unsigned decimal counts as invalid.
      if (timestamp == nullptr || !timestamp->is_string()) {
        FUZZ_CHECK(!frames && frames.error().message() == "Span event timestamp missing");
        return;
      }
      const auto ns = unsigned_decimal(timestamp->text);
      if (!ns) {
        FUZZ_CHECK(!frames && frames.error().message() == "Invalid span event timestamp");
        return;
      }
      std::vector<Value> fields = attribute_tags(member(&event, "attributes"));
      // The event's name is appended after its attributes as a further field under the key
      // "event". Unlike the attribute tags, this one has no "type" member.
      fields.push_back(object_value({{"key", string_value("event")}, {"value", copy_or_null(member(&event, "name"))}}));
      events.push_back(object_value({{"fields", array_value(std::move(fields))},
                                     {"name", copy_or_null(member(&event, "name"))},
                                     {"timestamp", float_value(ms_of(*ns))}}));
    }
    logs.push_back(array_value(std::move(events)));
  }
  platform::backend::Float64Column starts;
  // Reached only when every event timestamp was accepted. The values double as the expected
  // "startTime" column.
  for (const SpanRow& row : rows) {
    const auto ns = unsigned_decimal(row.record.start_ns);
    if (!ns) {
      FUZZ_CHECK(!frames && frames.error().message() == "Invalid span start timestamp");
      return;
    }
    starts.push_back(ms_of(*ns));
  }
  if (!frames) fuzz::invariant_failed(("trace frame refused: " + frames.error().message()).c_str());
  FUZZ_CHECK(frames->size() == 1);
  const Frame& frame = frames->front();
  FUZZ_CHECK(frame.name == "Trace" && frame.fields.size() == 18);
  FUZZ_CHECK(platform::backend::check_field_lengths(frame).has_value());

  platform::backend::StringColumn trace_ids, span_ids, parents, names, services, namespaces, kinds, messages,
      library_names, library_versions, states;
  platform::backend::Float64Column durations;
  platform::backend::Int32Column codes;
  std::vector<Value> service_tags, references, tags;
  for (const SpanRow& row : rows) {
    const prax::sorvik::StoredSpan& span = row.record;
    const Value* status = row.fields[14];
    const Value* resource_attributes = member(row.fields[15], "attributes");
    const Value* scope = row.fields[16];
    trace_ids.push_back(span.trace_id);
    span_ids.push_back(span.span_id);
    parents.push_back(span.parent_span_id);
    names.push_back(span.name);
    // The declared type of "service.name" is not looked at: a string value is shown as it is, and
    // anything else gives an empty service name.
    services.push_back(text_or_empty(member(member(resource_attributes, "service.name"), "value")));
    namespaces.push_back(text_or_empty(member(member(resource_attributes, "service.namespace"), "value")));
    durations.push_back(ms_of(span.duration_ns));
    kinds.push_back(span.kind);
    const std::string code = text_or_empty(member(status, "code"));
    const Value* code_value = member(status, "code");
    const bool is_text = code_value != nullptr && code_value->is_string();
    // "ok" gives 1 and "error" gives 2. A missing status, a code that is not a string and any
    // other text all give 0.
    codes.push_back(is_text && code == "ok" ? 1 : is_text && code == "error" ? 2 : 0);
    messages.push_back(text_or_empty(member(status, "message")));
    library_names.push_back(text_or_empty(member(scope, "name")));
    library_versions.push_back(text_or_empty(member(scope, "version")));
    states.push_back(span.trace_state);

    service_tags.push_back(array_value(attribute_tags(resource_attributes)));
    std::vector<Value> links;
    // A link without "span_id" or "trace_id" still produces a reference, with null in that place,
    // so there are as many references as links.
    for (const Value& link : row.fields[19]->items) {
      links.push_back(object_value({{"spanID", copy_or_null(member(&link, "span_id"))},
                                    {"tags", array_value(attribute_tags(member(&link, "attributes")))},
                                    {"traceID", copy_or_null(member(&link, "trace_id"))}}));
    }
    references.push_back(array_value(std::move(links)));
    std::vector<Value> span_tags = attribute_tags(row.fields[17]);
    // The order within "tags" is part of the check: the span's own attributes, then this error tag
    // when the status is "error", then the scope's attributes.
    if (is_text && code == "error") {
      span_tags.push_back(object_value(
          {{"key", string_value("error")}, {"type", string_value("boolean")}, {"value", boolean_value(true)}}));
    }
    // The temporary vector lives until the loop ends, so its tags can be changed and moved out. A
    // scope attribute "name" ends up under the key "otel.scope.name".
    for (Value& tag : attribute_tags(member(scope, "attributes"))) {
      tag.items[0].text = "otel.scope." + tag.items[0].text;  // "key" comes first
      span_tags.push_back(std::move(tag));
    }
    tags.push_back(array_value(std::move(span_tags)));
  }
  check_column(frame, 0, "traceID", trace_ids);
  check_column(frame, 1, "spanID", span_ids);
  check_column(frame, 2, "parentSpanID", parents);
  check_column(frame, 3, "operationName", names);
  check_column(frame, 4, "serviceName", services);
  check_column(frame, 5, "serviceNamespace", namespaces);
  check_json_column(frame, 6, "serviceTags", service_tags);
  check_column(frame, 7, "startTime", starts);
  check_column(frame, 8, "duration", durations);
  check_json_column(frame, 9, "logs", logs);
  check_json_column(frame, 10, "references", references);
  check_json_column(frame, 11, "tags", tags);
  check_column(frame, 12, "kind", kinds);
  check_column(frame, 13, "statusCode", codes);
  check_column(frame, 14, "statusMessage", messages);
  check_column(frame, 15, "instrumentationLibraryName", library_names);
  check_column(frame, 16, "instrumentationLibraryVersion", library_versions);
  check_column(frame, 17, "traceState", states);
  check_meta(frame, "traces", token, {"serviceTags", "tags", "logs", "references"}, complete_trace);
}

}  // namespace

namespace {

// Each payload can add a row to the logs, to the spans, to both or to neither. The frames are
// checked even when no payload decodes, which covers frames without rows.
int check_input(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes = fuzz::bytes_of(data, size);
  // Kept until all frames are checked, since the rows copy only pointers from the readings'
  // fields, not the values.
  std::vector<fuzz::StoredDecodings> decodings;
  std::vector<LogRow> logs;
  std::vector<SpanRow> spans;
  // The bound includes the size itself, so empty input is one empty payload and a trailing
  // separator adds another. For three bytes with the separator in the middle, start goes 0, 2, 4
  // and the loop ends after two payloads.
  for (std::size_t start = 0; start <= bytes.size();) {
    // When no separator is left, find returns npos and the minimum cuts it to the end of the
    // input.
    const std::size_t end = std::min(bytes.find('\x1e', start), bytes.size());
    decodings.push_back(fuzz::check_stored_record(bytes.substr(start, end - start)));
    fuzz::StoredDecodings& decoded = decodings.back();
    if (decoded.log) logs.push_back({*decoded.log, decoded.log_reading.fields});
    if (decoded.span) spans.push_back({*decoded.span, decoded.span_reading.fields});
    start = end + 1;
  }
  // A next-page token of a few bytes (any bytes) on every other input.
  const std::string token = size % 2 == 0 ? std::string()
                                          : std::string(
                                                "\x00\xff"
                                                "a",
                                                3);
  check_logs_frame(logs, token);
  // With an odd size the token is set, so completeTrace must come out false although true is
  // passed. With an even size the token is empty and the same call expects true.
  check_trace_frame(spans, token, true);
  // The second pass has no token, so the flag alone decides completeTrace: sizes 1, 5 and 9 expect
  // true, the others false.
  check_trace_frame(spans, std::string(), size % 4 == 1);
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return fuzz::json::unless_beyond_double_range([&] { return check_input(data, size); });
}
