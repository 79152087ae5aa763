#pragma once

#include <memory>
#include <mutex>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "telemetry/layer.hpp"

namespace platform::telemetry {

// The span registry with its stack of layers: it gives spans their ids, keeps the
// metadata and fields of every open span (so layers can look them up through Context),
// and forwards each notification to every layer in the order they were given.
//
// Thread-safe. The registry never holds its own lock while it calls a layer, so a
// layer may look spans up from inside a notification.
class Subscriber final : public Context {
 public:
  explicit Subscriber(std::vector<std::unique_ptr<Layer>> layers = {});
  ~Subscriber() override;

  Subscriber(const Subscriber&) = delete;
  Subscriber& operator=(const Subscriber&) = delete;

  // Whether any layer wants this target and level (lets emitters skip building fields).
  bool enabled(std::string_view target, Level level) const;

  // Registers a span holding one reference, and notifies the layers. A `parent` that is
  // not open is treated as no parent. A child holds a reference on its parent.
  SpanId open_span(std::string_view name, std::string_view target, Level level, FieldList fields, SpanId parent);
  // Merges `values` into the span's fields (set_field) and notifies the layers; a span
  // that is not open is ignored.
  void record(SpanId id, FieldList values);
  // Takes one more reference on an open span (a second handle).
  void retain(SpanId id);
  // Drops one reference; the span closes when none is left, and then drops its
  // reference on its parent.
  void release(SpanId id);
  void event(const EventRecord& event);

  std::shared_ptr<const SpanMetadata> span_metadata(SpanId id) const override;
  std::optional<FieldList> span_fields(SpanId id) const override;

 private:
  struct Entry {
    std::shared_ptr<const SpanMetadata> metadata;
    FieldList fields;
    std::size_t references = 1;
  };

  std::vector<std::unique_ptr<Layer>> layers_;
  mutable std::mutex mutex_;
  std::unordered_map<SpanId, Entry> spans_;
};

// Installs the process-wide default subscriber. Only the first call succeeds; a later
// call returns false and discards its subscriber. The default stays for the life of the
// process.
bool set_global_default(std::shared_ptr<Subscriber> subscriber);

// The subscriber that new root spans and span-less events go to: the scoped override
// when one is active, else the global default, else nullptr (nothing is recorded).
std::shared_ptr<Subscriber> current_subscriber();

// Test hook: makes `subscriber` the process-wide current subscriber (for every thread,
// since coroutines move between threads) until destroyed, then restores what was
// current before. The global default, if any, is left untouched. Nest in LIFO order.
class ScopedSubscriber {
 public:
  explicit ScopedSubscriber(std::shared_ptr<Subscriber> subscriber);
  ~ScopedSubscriber();
  ScopedSubscriber(const ScopedSubscriber&) = delete;
  ScopedSubscriber& operator=(const ScopedSubscriber&) = delete;

 private:
  std::shared_ptr<Subscriber> previous_;
};

}  // namespace platform::telemetry
