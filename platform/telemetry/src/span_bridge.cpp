/*
 * Turns the subscriber's span callbacks into OTLP spans. on_new_span() chooses ids and the
 * sampling decision and stores the span in open_; on_record() and on_event() add to it; on_close()
 * removes it, sets the end time and hands it to the provider. open_ is shared by these callbacks
 * and guarded by mutex_. Unsampled spans stay in the map as well, so that their descendants can
 * find the trace id and decision.
 */
#include "telemetry/span_bridge.hpp"

#include <limits>
#include <optional>
#include <random>

#include "telemetry/otlp_export.hpp"
#include "telemetry/tracer_provider.hpp"

namespace platform::telemetry {

namespace {

namespace trace = opentelemetry::proto::trace::v1;

// Sampled (0x01), with "is-remote is known" (0x100) and a local parent.
constexpr std::uint32_t kLocalSampledFlags = 0x101;
// Bounds the search for an ancestor. A span with no known ancestor within 64 steps starts a new
// trace, and an event without one is dropped.
constexpr int kMaxAncestorWalk = 64;

// Zero is excluded because OTLP treats an all-zero span or trace id as invalid. The generator is
// per thread, so ids are drawn without a lock.
std::uint64_t random_nonzero() {
  thread_local std::mt19937_64 rng{[] {
    std::random_device device;
    std::seed_seq seed{device(), device(), device(), device()};
    return std::mt19937_64(seed);
  }()};
  std::uint64_t value = 0;
  while (value == 0) value = rng();
  return value;
}

// Writes the number as 8 bytes, most significant first: 0x0102 becomes six zero bytes followed by
// 01 and 02.
std::string id_bytes(std::uint64_t value) {
  std::string out(8, '\0');
  for (int i = 7; i >= 0; --i) {
    out[static_cast<std::size_t>(i)] = static_cast<char>(value & 0xff);
    value >>= 8;
  }
  return out;
}

// Times before 1970 become 0, since converting a negative count to unsigned would give a date far
// in the future.
std::uint64_t unix_nano(std::chrono::system_clock::time_point t) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  return ns < 0 ? 0 : static_cast<std::uint64_t>(ns);
}

void merge_fields(Attributes& attributes, const FieldList& fields) {
  for (const auto& field : fields) set_attribute(attributes, field.name, to_attribute_value(field.value));
}

}  // namespace

AttributeValue to_attribute_value(const FieldValue& value) {
  return std::visit(
      [](const auto& v) -> AttributeValue {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::uint64_t>) {
          // OTLP integers are signed 64-bit, so a larger value is sent as decimal text: 2^63
          // becomes "9223372036854775808" instead of a negative number.
          if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::to_string(v);
          return static_cast<std::int64_t>(v);
        } else {
          return v;
        }
      },
      value);
}

SpanBridgeLayer::SpanBridgeLayer(std::shared_ptr<TracerProvider> provider) : provider_(std::move(provider)) {}

void SpanBridgeLayer::on_new_span(const SpanOpened& opened, const Context& context) {
  OpenSpan state;
  state.started = std::chrono::steady_clock::now();
  auto& span = state.span;
  span.set_name(opened.metadata.name.empty() ? std::string("span") : opened.metadata.name);
  span.set_kind(trace::Span::SPAN_KIND_INTERNAL);
  span.set_flags(kLocalSampledFlags);
  span.set_start_time_unix_nano(unix_nano(std::chrono::system_clock::now()));
  span.set_span_id(id_bytes(random_nonzero()));
  merge_fields(state.attributes, opened.fields);

  std::lock_guard lock(mutex_);
  // The parent may be a span this layer was filtered from; the nearest ancestor it saw
  // is then the OTLP parent.
  SpanId ancestor = opened.metadata.parent;
  std::optional<bool> parent_sampled;
  for (int depth = 0; ancestor != kNoSpan && depth < kMaxAncestorWalk; ++depth) {
    // Unsampled ancestors match too. The child then takes over their trace id, and their decision
    // goes to the sampler as the parent's.
    if (auto it = open_.find(ancestor); it != open_.end()) {
      span.set_trace_id(it->second.span.trace_id());
      span.set_parent_span_id(it->second.span.span_id());
      parent_sampled = it->second.sampled;
      break;
    }
    auto metadata = context.span_metadata(ancestor);
    ancestor = metadata ? metadata->parent : kNoSpan;
  }
  // Still empty when no ancestor was found, so this span is a root. Two 8-byte halves make the
  // 16-byte trace id, which must be set before the sampler runs because the ratio test reads it.
  if (span.trace_id().empty()) span.set_trace_id(id_bytes(random_nonzero()) + id_bytes(random_nonzero()));
  state.sampled = provider_->sampler().should_sample(parent_sampled ? &*parent_sampled : nullptr, span.trace_id());
  if (!state.sampled) {
    // Keep only what children need to follow the decision.
    OpenSpan skeleton;
    skeleton.sampled = false;
    skeleton.span.set_trace_id(span.trace_id());
    skeleton.span.set_span_id(span.span_id());
    state = std::move(skeleton);
  }
  open_.insert_or_assign(opened.metadata.id, std::move(state));
}

void SpanBridgeLayer::on_record(const SpanRecorded& record, const Context&) {
  std::lock_guard lock(mutex_);
  // The sampled check keeps an unsampled skeleton from collecting attributes that would never be
  // sent.
  if (auto it = open_.find(record.id); it != open_.end() && it->second.sampled) {
    merge_fields(it->second.attributes, record.values);
  }
}

void SpanBridgeLayer::on_event(const EventRecord& event, const Context& context) {
  std::lock_guard lock(mutex_);
  SpanId owner = event.parent;
  auto it = open_.end();
  for (int depth = 0; owner != kNoSpan && depth < kMaxAncestorWalk; ++depth) {
    // The search stops at the nearest span known here, even an unsampled one. An event in such a
    // span is dropped rather than moved to an ancestor further up.
    it = open_.find(owner);
    if (it != open_.end()) break;
    auto metadata = context.span_metadata(owner);
    owner = metadata ? metadata->parent : kNoSpan;
  }
  // An event outside any recorded span has no OTLP home.
  if (it == open_.end() || !it->second.sampled) return;
  auto* span_event = it->second.span.add_events();
  span_event->set_time_unix_nano(unix_nano(event.timestamp));
  span_event->set_name(event.message ? std::string(*event.message) : std::string("event"));
  Attributes attributes;
  merge_fields(attributes, event.fields);
  set_attribute(attributes, "level", std::string(level_name(event.level)));
  set_attribute(attributes, "target", std::string(event.target));
  for (const auto& [key, value] : attributes) *span_event->add_attributes() = to_key_value(key, value);
}

void SpanBridgeLayer::on_close(SpanId id, const Context&) {
  OpenSpan state;
  {
    std::lock_guard lock(mutex_);
    auto it = open_.find(id);
    if (it == open_.end()) return;
    // The state is moved out and erased under the lock, so the remaining work and the provider
    // call run without holding up other spans. An id not in the map was not seen by this layer and
    // is ignored.
    state = std::move(it->second);
    open_.erase(it);
  }
  if (!state.sampled) return;
  // Wall-clock start plus monotonic elapsed time: the end never precedes the start,
  // whatever the wall clock does meanwhile.
  const auto elapsed =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - state.started);
  state.span.set_end_time_unix_nano(state.span.start_time_unix_nano() + static_cast<std::uint64_t>(elapsed.count()));
  // Attributes are converted only now, because on_record() could still change them while the span
  // was open.
  for (const auto& [key, value] : state.attributes) *state.span.add_attributes() = to_key_value(key, value);
  provider_->on_end(std::move(state.span));
}

// Without a provider there is nothing to export to, so the caller gets a null layer and has to
// check for it.
std::unique_ptr<Layer> make_span_bridge_layer(std::shared_ptr<TracerProvider> provider) {
  if (!provider) return nullptr;
  return std::make_unique<SpanBridgeLayer>(std::move(provider));
}

}  // namespace platform::telemetry
