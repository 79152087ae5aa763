/*
 * Keeps open spans in a reference-counted table and passes span and event notifications to a list
 * of layers, then decides which subscriber the process currently uses. A span starts with one
 * reference, gains one for each child or retain, and is erased once release brings the count to
 * zero. The table is guarded by mutex_, which is dropped before layers run because they receive
 * the subscriber and may query it. Lookup prefers the scoped override to the global default.
 */
#include "telemetry/subscriber.hpp"

#include <atomic>

namespace platform::telemetry {
namespace {

// Span ids are process-wide (not per subscriber) so that an id seen in one test's
// subscriber can never be confused with another's.
std::atomic<SpanId> next_span_id{1};

// The global default is set once and never cleared, so readers only ever see null or
// that one subscriber. std::atomic<std::shared_ptr> keeps loads and stores race-free.
std::atomic<std::shared_ptr<Subscriber>>& global_default() {
  static auto* slot = new std::atomic<std::shared_ptr<Subscriber>>();
  return *slot;
}

// Shared by the whole process, not per thread, so an override installed by one thread is seen by
// the others.
std::atomic<std::shared_ptr<Subscriber>>& scoped_override() {
  static auto* slot = new std::atomic<std::shared_ptr<Subscriber>>();
  return *slot;
}

std::mutex& install_mutex() {
  static auto* mutex = new std::mutex();
  return *mutex;
}

}  // namespace

Subscriber::Subscriber(std::vector<std::unique_ptr<Layer>> layers) : layers_(std::move(layers)) {}

Subscriber::~Subscriber() = default;

// One accepting layer is enough, yet later notifications go to all layers, so a layer that rejects
// must filter for itself. With no layers the answer is false.
bool Subscriber::enabled(std::string_view target, Level level) const {
  for (const auto& layer : layers_) {
    if (layer->enabled(target, level)) return true;
  }
  return false;
}

SpanId Subscriber::open_span(std::string_view name, std::string_view target, Level level, FieldList fields,
                             SpanId parent) {
  const SpanId id = next_span_id.fetch_add(1, std::memory_order_relaxed);
  auto metadata = std::make_shared<SpanMetadata>();
  metadata->id = id;
  metadata->name = std::string(name);
  metadata->target = std::string(target);
  metadata->level = level;
  {
    std::lock_guard lock(mutex_);
    // An unknown parent is not linked, so release will not later drop a reference that was never
    // taken.
    if (parent != kNoSpan) {
      auto it = spans_.find(parent);
      if (it != spans_.end()) {
        ++it->second.references;  // the child keeps its parent open
        metadata->parent = parent;
      }
    }
    spans_.emplace(id, Entry{metadata, fields, 1});
  }
  const SpanOpened opened{*metadata, fields};
  for (const auto& layer : layers_) layer->on_new_span(opened, *this);
  return id;
}

void Subscriber::record(SpanId id, FieldList values) {
  {
    std::lock_guard lock(mutex_);
    auto it = spans_.find(id);
    if (it == spans_.end()) return;
    for (const Field& field : values) set_field(it->second.fields, field.name, field.value);
  }
  const SpanRecorded recorded{id, values};
  for (const auto& layer : layers_) layer->on_record(recorded, *this);
}

void Subscriber::retain(SpanId id) {
  std::lock_guard lock(mutex_);
  auto it = spans_.find(id);
  if (it != spans_.end()) ++it->second.references;
}

void Subscriber::release(SpanId id) {
  // Closing a span drops its reference on the parent, which may close the parent in
  // turn: walk up instead of recursing.
  while (id != kNoSpan) {
    {
      std::lock_guard lock(mutex_);
      auto it = spans_.find(id);
      if (it == spans_.end() || --it->second.references > 0) return;
    }
    // The entry is still in the table here, so a layer can read the closing span's metadata and
    // fields.
    for (const auto& layer : layers_) layer->on_close(id, *this);
    SpanId parent = kNoSpan;
    {
      std::lock_guard lock(mutex_);
      auto it = spans_.find(id);
      if (it == spans_.end()) return;
      parent = it->second.metadata->parent;
      spans_.erase(it);
    }
    id = parent;
  }
}

void Subscriber::event(const EventRecord& event) {
  for (const auto& layer : layers_) layer->on_event(event, *this);
}

std::shared_ptr<const SpanMetadata> Subscriber::span_metadata(SpanId id) const {
  std::lock_guard lock(mutex_);
  auto it = spans_.find(id);
  if (it == spans_.end()) return nullptr;
  return it->second.metadata;
}

std::optional<FieldList> Subscriber::span_fields(SpanId id) const {
  std::lock_guard lock(mutex_);
  auto it = spans_.find(id);
  if (it == spans_.end()) return std::nullopt;
  return it->second.fields;
}

bool set_global_default(std::shared_ptr<Subscriber> subscriber) {
  if (!subscriber) return false;
  // Makes the check and the store one step; otherwise two callers could both see null and both
  // report success.
  std::lock_guard lock(install_mutex());
  if (global_default().load()) return false;
  global_default().store(std::move(subscriber));
  return true;
}

std::shared_ptr<Subscriber> current_subscriber() {
  if (auto scoped = scoped_override().load()) return scoped;
  return global_default().load();
}

ScopedSubscriber::ScopedSubscriber(std::shared_ptr<Subscriber> subscriber)
    : previous_(scoped_override().exchange(std::move(subscriber))) {}

// Puts back what the constructor displaced, so nested scopes must end in reverse order of
// creation.
ScopedSubscriber::~ScopedSubscriber() { scoped_override().store(std::move(previous_)); }

}  // namespace platform::telemetry
