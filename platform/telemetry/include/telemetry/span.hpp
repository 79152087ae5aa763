#pragma once

#include <memory>
#include <string_view>

#include "telemetry/field.hpp"
#include "telemetry/layer.hpp"

namespace platform::telemetry {

class Subscriber;

// A handle on an open span. The span closes when its last handle is destroyed (and its
// children have closed). A default-constructed Span is "none": records nothing.
//
// There is no "current span" in thread-local state: whoever needs a parent passes the
// Span explicitly, because coroutines resume on other threads.
class Span {
 public:
  Span() noexcept = default;

  // Opens a span as a child of `parent` (in the parent's subscriber) or, with no parent
  // or a none parent, as a root span of current_subscriber(). Without any subscriber
  // the result is none.
  static Span open(std::string_view name, std::string_view target, Level level, FieldList fields = {},
                   const Span* parent = nullptr);

  Span(Span&& other) noexcept;
  Span& operator=(Span&& other) noexcept;
  Span(const Span&) = delete;
  Span& operator=(const Span&) = delete;
  ~Span();

  // A second handle on the same span; the span stays open until both are gone.
  Span clone() const;

  // Records a field value into the span (replacing an earlier value of that name).
  void record(std::string_view name, FieldValue value);

  // Drops this handle now (the same as destroying it).
  void close() noexcept;

  bool is_none() const noexcept { return id_ == kNoSpan; }
  SpanId id() const noexcept { return id_; }
  const std::shared_ptr<Subscriber>& subscriber() const noexcept { return subscriber_; }

 private:
  Span(std::shared_ptr<Subscriber> subscriber, SpanId id) noexcept : subscriber_(std::move(subscriber)), id_(id) {}

  std::shared_ptr<Subscriber> subscriber_;
  SpanId id_ = kNoSpan;
};

}  // namespace platform::telemetry
