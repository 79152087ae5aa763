#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "telemetry/field.hpp"

namespace platform::telemetry {

// Identifies an open span within its subscriber; 0 means "no span" (a root span's
// parent, an event without a span). Ids are never reused while the process lives.
using SpanId = std::uint64_t;
inline constexpr SpanId kNoSpan = 0;

// What never changes about a span once it is opened.
struct SpanMetadata {
  SpanId id = kNoSpan;
  SpanId parent = kNoSpan;  // kNoSpan for a root span
  std::string name;         // e.g. "prax_phase"
  std::string target;       // e.g. "prax_profile"
  Level level = Level::info;
};

// A span has just been opened. `fields` holds the values given at opening, in order.
struct SpanOpened {
  const SpanMetadata& metadata;
  const FieldList& fields;
};

// Values recorded into an open span after it was opened (e.g. its `outcome` at the end).
// `values` holds only the newly recorded fields; the registry has already merged them
// into the span's fields when the layer sees this.
struct SpanRecorded {
  SpanId id;
  const FieldList& values;
};

// One event. `parent` is the span the event belongs to: the span passed explicitly by
// the emitter (the current span travels as a value, never in thread-local state).
struct EventRecord {
  std::string_view target;
  Level level;
  std::optional<std::string_view> message;  // absent for events that carry only fields
  const FieldList& fields;
  std::chrono::system_clock::time_point timestamp;
  SpanId parent = kNoSpan;
};

// The span registry as layers see it. Lookups are thread-safe and return copies (or
// immutable shared data), so a layer may keep what it got. A span can be looked up from
// its opening until its SpanClosed notification has returned to the registry.
class Context {
 public:
  virtual ~Context() = default;

  // The metadata of an open span, or nullptr when `id` is not (or no longer) open.
  virtual std::shared_ptr<const SpanMetadata> span_metadata(SpanId id) const = 0;

  // The current fields of an open span (opening values plus everything recorded since,
  // in first-seen order), or nullopt when `id` is not open.
  virtual std::optional<FieldList> span_fields(SpanId id) const = 0;
};

// A consumer of spans and events: the JSON log layer, the span and metric bridges, the
// test layer. The registry calls a layer from whatever thread emits, possibly from
// several threads at once, so a layer must be thread-safe. A layer must not throw.
//
// Order guarantees per span: on_new_span, then any on_record, then on_close exactly
// once. A span closes only after all its children have closed (a child keeps its parent
// open), so a parent's on_close always follows its children's.
class Layer {
 public:
  virtual ~Layer() = default;

  // Whether this layer wants spans and events of this target and level. The registry
  // does not consult it; the per-layer filter (filter.hpp) does. A layer that filters
  // on its own may override it.
  virtual bool enabled(std::string_view /*target*/, Level /*level*/) const { return true; }

  virtual void on_new_span(const SpanOpened& /*span*/, const Context& /*context*/) {}
  virtual void on_record(const SpanRecorded& /*record*/, const Context& /*context*/) {}
  virtual void on_event(const EventRecord& /*event*/, const Context& /*context*/) {}
  // The span is still visible through `context` during this call.
  virtual void on_close(SpanId /*id*/, const Context& /*context*/) {}
};

}  // namespace platform::telemetry
