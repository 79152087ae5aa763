#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "telemetry/filter.hpp"
#include "telemetry/layer.hpp"
#include "telemetry/subscriber.hpp"

namespace platform::telemetry {

// One notification as the test layer saw it.
struct RecordedItem {
  enum class Kind { span_opened, span_recorded, event, span_closed };

  Kind kind = Kind::event;
  SpanId span = kNoSpan;    // the span concerned (kNoSpan for events)
  SpanId parent = kNoSpan;  // span_opened: parent span; event: the event's span
  std::string name;         // span_opened: span name
  std::string target;       // span_opened, event
  Level level = Level::info;
  std::optional<std::string> message;  // event
  FieldList fields;                    // span_opened: opening fields; span_recorded: new values; event: fields
};

// A layer that keeps everything it is given, for tests. Thread-safe.
class TestLayer final : public Layer {
 public:
  void on_new_span(const SpanOpened& span, const Context& context) override;
  void on_record(const SpanRecorded& record, const Context& context) override;
  void on_event(const EventRecord& event, const Context& context) override;
  void on_close(SpanId id, const Context& context) override;

  std::vector<RecordedItem> items() const;
  std::vector<RecordedItem> events() const;  // only the events, in order
  std::vector<RecordedItem> spans() const;   // only span openings, in order
  void clear();

 private:
  std::vector<RecordedItem> items_of(RecordedItem::Kind kind) const;

  mutable std::mutex mutex_;
  std::vector<RecordedItem> items_;
};

// A subscriber with one TestLayer (behind an optional target filter), made the
// process-wide current subscriber for the life of this object (see ScopedSubscriber).
// Typical use: `TestSubscriber telemetry; ...code under test...; telemetry.events()`.
class TestSubscriber {
 public:
  explicit TestSubscriber(TargetPredicate filter = nullptr);

  std::vector<RecordedItem> items() const { return layer_->items(); }
  std::vector<RecordedItem> events() const { return layer_->events(); }
  std::vector<RecordedItem> spans() const { return layer_->spans(); }
  void clear() { layer_->clear(); }

  // The current fields of an open span, as layers would see them.
  std::optional<FieldList> span_fields(SpanId id) const { return subscriber_->span_fields(id); }
  const std::shared_ptr<Subscriber>& subscriber() const { return subscriber_; }

 private:
  TestLayer* layer_;  // owned by subscriber_
  std::shared_ptr<Subscriber> subscriber_;
  ScopedSubscriber scope_;
};

}  // namespace platform::telemetry
