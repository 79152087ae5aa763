/*
 * Provides a move-only handle to a span that a subscriber tracks by id. Each live handle stands
 * for one reference: open() starts with one, clone() retains another, and close() or destruction
 * releases it. An empty handle ignores these calls, so callers need no check when there is no
 * subscriber.
 */
#include "telemetry/span.hpp"

#include "telemetry/subscriber.hpp"

namespace platform::telemetry {

Span Span::open(std::string_view name, std::string_view target, Level level, FieldList fields, const Span* parent) {
  std::shared_ptr<Subscriber> subscriber;
  SpanId parent_id = kNoSpan;
  // A child uses its parent's subscriber, not the current one, because the parent id has meaning
  // only there.
  if (parent != nullptr && !parent->is_none()) {
    subscriber = parent->subscriber_;
    parent_id = parent->id_;
  } else {
    subscriber = current_subscriber();
  }
  if (!subscriber) return Span();
  const SpanId id = subscriber->open_span(name, target, level, std::move(fields), parent_id);
  return Span(std::move(subscriber), id);
}

Span::Span(Span&& other) noexcept : subscriber_(std::move(other.subscriber_)), id_(std::exchange(other.id_, kNoSpan)) {}

Span& Span::operator=(Span&& other) noexcept {
  if (this != &other) {
    // The span held so far must be released before its id is overwritten, or its reference would
    // never be given back.
    close();
    subscriber_ = std::move(other.subscriber_);
    id_ = std::exchange(other.id_, kNoSpan);
  }
  return *this;
}

Span::~Span() { close(); }

Span Span::clone() const {
  if (is_none()) return Span();
  subscriber_->retain(id_);
  return Span(subscriber_, id_);
}

void Span::record(std::string_view name, FieldValue value) {
  if (is_none()) return;
  FieldList values;
  values.push_back(Field{std::string(name), std::move(value)});
  subscriber_->record(id_, std::move(values));
}

void Span::close() noexcept {
  if (is_none()) return;
  // The handle is emptied before release() runs, so a second close() does nothing. The local
  // pointer keeps the subscriber alive during the call.
  const SpanId id = std::exchange(id_, kNoSpan);
  auto subscriber = std::move(subscriber_);
  subscriber->release(id);
}

}  // namespace platform::telemetry
