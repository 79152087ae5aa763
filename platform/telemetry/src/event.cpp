/*
 * Stamps an event with the current time and hands it to one subscriber, or drops it when there is
 * none.
 */
#include "telemetry/event.hpp"

#include <chrono>

#include "telemetry/subscriber.hpp"

namespace platform::telemetry {

void emit_event(Level level, std::string_view target, std::optional<std::string_view> message, FieldList fields,
                const Span* parent) {
  std::shared_ptr<Subscriber> subscriber;
  SpanId parent_id = kNoSpan;
  // The parent's own subscriber must take the event, because that registry issued the span id.
  if (parent != nullptr && !parent->is_none()) {
    subscriber = parent->subscriber();
    parent_id = parent->id();
  } else {
    subscriber = current_subscriber();
  }
  if (!subscriber) return;
  const EventRecord record{target, level, message, fields, std::chrono::system_clock::now(), parent_id};
  subscriber->event(record);
}

}  // namespace platform::telemetry
