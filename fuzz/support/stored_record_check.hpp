#pragma once

// A second reading of the stored record formats: the payload read by the second JSON reader
// and checked against each record's field table (object form: every key once, unknown keys
// skipped; array form: one element per field in table order; kinds never coerced; integer
// ranges of the held types; nesting up to 127 levels). check_stored_record compares the
// system's decoding with it: the same verdict, the record's fields equal to what the text
// holds, and a refusal whose text names what the second reading refused.

#include <array>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_input.hpp"
#include "json_tree.hpp"
#include "stored_json_check.hpp"
#include <prax_sorvik/stored_log.hpp>
#include <prax_sorvik/stored_span.hpp>

namespace fuzz {

enum class FieldKind { u32, i32, i64, u64, text, json, json_list };

// The reader's name of each kind in its refusals ("expected u32", "expected a string").
inline std::string_view expected_name(FieldKind kind) {
  switch (kind) {
    case FieldKind::u32: return "u32";
    case FieldKind::i32: return "i32";
    case FieldKind::i64: return "i64";
    case FieldKind::u64: return "u64";
    case FieldKind::text: return "a string";
    case FieldKind::json_list: return "a sequence";
    case FieldKind::json: return "";
  }
  return "";
}

// What the second reading expects of a refusal: pieces its text must contain (none: any text).
struct Refusal {
  std::vector<std::string> pieces;
};

// The refusal of `value` as the field's kind, or nothing when the field takes it.
inline std::optional<Refusal> field_refusal(FieldKind kind, const json::Value& value) {
  const std::string expected = "expected " + std::string(expected_name(kind));
  switch (kind) {
    case FieldKind::json: return std::nullopt;
    case FieldKind::text:
      if (value.is_string()) return std::nullopt;
      return Refusal{{"invalid type", expected}};
    case FieldKind::json_list:
      if (value.is_array()) return std::nullopt;
      return Refusal{{"invalid type", expected}};
    default: break;
  }
  if (value.kind != json::Kind::number || !value.number.integer_syntax) return Refusal{{"invalid type", expected}};
  // Beyond 64 bits: out of every field's range; whether the reader calls it a wrong value
  // or a wrong type is its own choice, but it names the expected kind.
  if (!value.number.exact) return Refusal{{expected}};
  const json::Number& n = value.number;
  bool fits = false;
  switch (kind) {
    case FieldKind::u32: fits = !n.is_negative && n.unsigned_value <= std::numeric_limits<std::uint32_t>::max(); break;
    case FieldKind::i32:
      fits = n.is_negative ? n.negative >= std::numeric_limits<std::int32_t>::min()
                           : n.unsigned_value <= static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max());
      break;
    case FieldKind::i64:
      fits = n.is_negative || n.unsigned_value <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
      break;
    case FieldKind::u64: fits = !n.is_negative; break;
    default: break;
  }
  if (fits) return std::nullopt;
  return Refusal{{"invalid value", expected}};
}

// The record's field table as the second reading sees it, with how to compare a decoded
// field with the text's value.
template <typename R>
struct FieldSpec {
  std::string_view key;
  FieldKind kind;
  void (*check)(const R& record, const json::Value& expected, const std::string& key);
};

inline void field_mismatch(const std::string& key) { invariant_failed(("decoded field differs: " + key).c_str()); }

inline void check_unsigned(std::uint64_t held, const json::Value& expected, const std::string& key) {
  if (expected.number.is_negative || held != expected.number.unsigned_value) field_mismatch(key);
}
inline void check_signed(std::int64_t held, const json::Value& expected, const std::string& key) {
  const json::Number& n = expected.number;
  const bool same =
      n.is_negative ? held == n.negative : held >= 0 && static_cast<std::uint64_t>(held) == n.unsigned_value;
  if (!same) field_mismatch(key);
}
inline void check_text(std::string_view held, const json::Value& expected, const std::string& key) {
  if (held != expected.text) field_mismatch(key);
}
inline void check_json(const prax::sorvik::StoredJson& held, const json::Value& expected, const std::string& key) {
  check_same_json(held.view(), expected, key);
}
inline void check_json_list(const std::vector<prax::sorvik::StoredJson>& held, const json::Value& expected,
                            const std::string& key) {
  if (held.size() != expected.items.size()) field_mismatch(key);
  for (std::size_t i = 0; i < held.size(); ++i) {
    check_same_json(held[i].view(), expected.items[i], key + "[" + std::to_string(i) + "]");
  }
}

// One table entry: the member's name as its JSON key, its kind, and its comparison.
// clang-format off
#define FUZZ_FIELD(R, m, kind, how) \
  {#m, FieldKind::kind, [](const R& r, const json::Value& e, const std::string& k) { how(r.m, e, k); }}
// clang-format on

inline const std::array<FieldSpec<prax::sorvik::StoredLog>, 19>& stored_log_fields() {
  using R = prax::sorvik::StoredLog;
  static const std::array<FieldSpec<R>, 19> fields = {{
      FUZZ_FIELD(R, schema_version, u32, check_unsigned),
      FUZZ_FIELD(R, signal, text, check_text),
      FUZZ_FIELD(R, record_id, text, check_text),
      FUZZ_FIELD(R, collector_id, text, check_text),
      FUZZ_FIELD(R, timestamp_ms, i64, check_signed),
      FUZZ_FIELD(R, timestamp_ns, text, check_text),
      FUZZ_FIELD(R, observed_timestamp_ns, text, check_text),
      FUZZ_FIELD(R, severity_number, i32, check_signed),
      FUZZ_FIELD(R, severity_text, text, check_text),
      FUZZ_FIELD(R, body_text, text, check_text),
      FUZZ_FIELD(R, body, json, check_json),
      FUZZ_FIELD(R, trace_id, text, check_text),
      FUZZ_FIELD(R, span_id, text, check_text),
      FUZZ_FIELD(R, flags, u32, check_unsigned),
      FUZZ_FIELD(R, resource, json, check_json),
      FUZZ_FIELD(R, scope, json, check_json),
      FUZZ_FIELD(R, attributes, json, check_json),
      FUZZ_FIELD(R, dropped_attributes_count, u32, check_unsigned),
      FUZZ_FIELD(R, event_name, text, check_text),
  }};
  return fields;
}

inline const std::array<FieldSpec<prax::sorvik::StoredSpan>, 24>& stored_span_fields() {
  using R = prax::sorvik::StoredSpan;
  static const std::array<FieldSpec<R>, 24> fields = {{
      FUZZ_FIELD(R, schema_version, u32, check_unsigned),
      FUZZ_FIELD(R, signal, text, check_text),
      FUZZ_FIELD(R, collector_id, text, check_text),
      FUZZ_FIELD(R, trace_id, text, check_text),
      FUZZ_FIELD(R, span_id, text, check_text),
      FUZZ_FIELD(R, parent_span_id, text, check_text),
      FUZZ_FIELD(R, trace_state, text, check_text),
      FUZZ_FIELD(R, name, text, check_text),
      FUZZ_FIELD(R, kind, text, check_text),
      FUZZ_FIELD(R, start_ms, i64, check_signed),
      FUZZ_FIELD(R, end_ms, i64, check_signed),
      FUZZ_FIELD(R, start_ns, text, check_text),
      FUZZ_FIELD(R, end_ns, text, check_text),
      FUZZ_FIELD(R, duration_ns, u64, check_unsigned),
      FUZZ_FIELD(R, status, json, check_json),
      FUZZ_FIELD(R, resource, json, check_json),
      FUZZ_FIELD(R, scope, json, check_json),
      FUZZ_FIELD(R, attributes, json, check_json),
      FUZZ_FIELD(R, events, json_list, check_json_list),
      FUZZ_FIELD(R, links, json_list, check_json_list),
      FUZZ_FIELD(R, flags, u32, check_unsigned),
      FUZZ_FIELD(R, dropped_attributes_count, u32, check_unsigned),
      FUZZ_FIELD(R, dropped_events_count, u32, check_unsigned),
      FUZZ_FIELD(R, dropped_links_count, u32, check_unsigned),
  }};
  return fields;
}

#undef FUZZ_FIELD

// The second reading's verdict on a payload: the value of each field in table order, or
// the refusal.
struct RecordReading {
  std::optional<Refusal> refusal;
  std::vector<const json::Value*> fields;
};

template <typename R, std::size_t N>
RecordReading read_record(const std::optional<json::Value>& document, std::string_view record_name,
                          const std::array<FieldSpec<R>, N>& fields) {
  if (!document || document->depth > kStoredNestingLevels) return {Refusal{}, {}};
  const std::string record = "struct " + std::string(record_name);
  if (document->is_object()) {
    std::vector<const json::Value*> found(N, nullptr);
    for (std::size_t m = 0; m < document->keys.size(); ++m) {
      std::size_t index = 0;
      while (index < N && fields[index].key != document->keys[m]) ++index;
      if (index == N) continue;
      if (found[index] != nullptr) return {Refusal{{"duplicate field `" + std::string(fields[index].key) + "`"}}, {}};
      if (auto refused = field_refusal(fields[index].kind, document->items[m])) return {std::move(refused), {}};
      found[index] = &document->items[m];
    }
    for (std::size_t index = 0; index < N; ++index) {
      if (found[index] == nullptr) return {Refusal{{"missing field `" + std::string(fields[index].key) + "`"}}, {}};
    }
    return {std::nullopt, std::move(found)};
  }
  if (document->is_array()) {
    std::vector<const json::Value*> found;
    for (std::size_t index = 0; index < document->items.size(); ++index) {
      if (index == N) return {Refusal{}, {}};  // more elements than fields
      if (auto refused = field_refusal(fields[index].kind, document->items[index])) return {std::move(refused), {}};
      found.push_back(&document->items[index]);
    }
    if (found.size() < N) {
      return {Refusal{{"invalid length " + std::to_string(found.size()) + ", expected " + record + " with " +
                       std::to_string(N) + " elements"}},
              {}};
    }
    return {std::nullopt, std::move(found)};
  }
  return {Refusal{{"invalid type", "expected " + record}}, {}};
}

// Compares one decoding of `payload` as R with the second reading of the same payload.
template <typename R, std::size_t N>
void check_decoding(const prax::Result<R>& decoded, const RecordReading& expected,
                    const std::array<FieldSpec<R>, N>& fields, std::string_view record_name) {
  const std::string name(record_name);
  if (expected.refusal) {
    if (decoded) invariant_failed((name + " accepted where the second reading refuses").c_str());
    const std::string text = decoded.error().message();
    for (const std::string& piece : expected.refusal->pieces) {
      if (text.find(piece) == std::string::npos) {
        invariant_failed((name + " refusal \"" + text + "\" lacks \"" + piece + "\"").c_str());
      }
    }
    return;
  }
  if (!decoded) {
    invariant_failed((name + " refused where the second reading accepts: " + decoded.error().message()).c_str());
  }
  for (std::size_t index = 0; index < N; ++index) {
    fields[index].check(*decoded, *expected.fields[index], name + "." + std::string(fields[index].key));
  }
}

// Decodes `payload` as a stored log and as a stored span and checks both against the
// second reading, which is kept with the decodings (its field values point into `document`).
struct StoredDecodings {
  prax::Result<prax::sorvik::StoredLog> log;
  prax::Result<prax::sorvik::StoredSpan> span;
  std::unique_ptr<const std::optional<json::Value>> document;
  RecordReading log_reading;
  RecordReading span_reading;
};

inline StoredDecodings check_stored_record(std::string_view payload) {
  auto document = std::make_unique<const std::optional<json::Value>>(json::read(payload));
  StoredDecodings decoded{prax::sorvik::decode_stored_log(payload), prax::sorvik::decode_stored_span(payload), nullptr,
                          read_record(*document, "StoredLog", stored_log_fields()),
                          read_record(*document, "StoredSpan", stored_span_fields())};
  decoded.document = std::move(document);
  check_decoding(decoded.log, decoded.log_reading, stored_log_fields(), "StoredLog");
  check_decoding(decoded.span, decoded.span_reading, stored_span_fields(), "StoredSpan");
  return decoded;
}

}  // namespace fuzz
