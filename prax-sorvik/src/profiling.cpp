/*
 * Times the phases of a request and reports them as telemetry, when the PRAX_PROFILE switch is on.
 * A RequestScope opens the request's span and number; start_phase hangs a phase below it and emits
 * a "start" event, and finish_phase or the guard's destructor emits the "end" event and the
 * metrics. The switch, the id counters and the clock are process-wide atomics shared by all
 * threads. With profiling off, guards still exist but emit nothing.
 */
#include "prax_sorvik/profiling.hpp"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>

#include <telemetry/event.hpp>

namespace prax::sorvik::profiling {
namespace {

namespace telemetry = platform::telemetry;
using telemetry::Field;
using telemetry::FieldList;
using telemetry::Level;

// -1: not read yet; 0: off; 1: on. One relaxed load on the hot path.
std::atomic<int> profiling_state{-1};
// Serialises the writers of profiling_state; readers that find it already set do not take it.
std::mutex profiling_init_mutex;

// Ids start at 1 and are drawn only while profiling is on.
std::atomic<std::uint64_t> next_request_id{1};
std::atomic<std::uint64_t> next_phase_id{1};

// Null means the steady clock; tests can put their own function here.
std::atomic<ProfilingClock> profiling_clock{nullptr};

std::chrono::steady_clock::time_point now() {
  ProfilingClock clock = profiling_clock.load(std::memory_order_relaxed);
  return clock ? clock() : std::chrono::steady_clock::now();
}

bool read_profiling_switch() {
  std::lock_guard lock(profiling_init_mutex);
  int state = profiling_state.load(std::memory_order_acquire);
  // Checked again under the lock: another thread may have read the environment, or a test forced a
  // value, while this one waited.
  if (state < 0) {
    state = profiling_switch_on(std::getenv("PRAX_PROFILE")) ? 1 : 0;
    profiling_state.store(state, std::memory_order_release);
  }
  return state == 1;
}

}  // namespace

bool profiling_switch_on(const char* value) noexcept {
  // One byte, the digit 1: "true", "01", " 1", "1\n" and "" are all off.
  return value != nullptr && value[0] == '1' && value[1] == '\0';
}

// The environment is consulted once and the answer kept, so changing PRAX_PROFILE later has no
// effect until the state is reset.
bool profiling_enabled() {
  const int state = profiling_state.load(std::memory_order_acquire);
  if (state >= 0) return state == 1;
  return read_profiling_switch();
}

// Back to "not read yet", so the next profiling_enabled() reads the environment again.
void reset_profiling_enabled_for_testing() {
  std::lock_guard lock(profiling_init_mutex);
  profiling_state.store(-1, std::memory_order_release);
}

void force_profiling_enabled_for_testing(bool enabled) {
  std::lock_guard lock(profiling_init_mutex);
  profiling_state.store(enabled ? 1 : 0, std::memory_order_release);
}

void reset_profiling_counters_for_testing() {
  next_request_id.store(1);
  next_phase_id.store(1);
}

std::uint64_t peek_next_request_id() noexcept { return next_request_id.load(); }
std::uint64_t peek_next_phase_id() noexcept { return next_phase_id.load(); }

void set_profiling_clock_for_testing(ProfilingClock clock) noexcept {
  profiling_clock.store(clock, std::memory_order_relaxed);
}

// With profiling off the scope stays inactive and uses up no request id; start_phase then treats
// it like a null scope.
RequestScope RequestScope::open() {
  RequestScope scope;
  if (!profiling_enabled()) return scope;
  scope.active_ = true;
  scope.request_id_ = next_request_id.fetch_add(1);
  FieldList fields;
  fields.push_back(Field{"request_id", scope.request_id_});
  scope.span_ = telemetry::Span::open("prax_query", kProfileTarget, Level::info, std::move(fields));
  return scope;
}

// The source is left disabled and finished, so its destructor emits no second end for the phase
// that moved here.
PhaseGuard::PhaseGuard(PhaseGuard&& other) noexcept
    : items(other.items),
      bytes(other.bytes),
      decode_us(other.decode_us),
      enabled_(std::exchange(other.enabled_, false)),
      request_id_(other.request_id_),
      phase_id_(other.phase_id_),
      phase_(other.phase_),
      started_(other.started_),
      span_(std::move(other.span_)),
      context_(std::move(other.context_)),
      finished_(std::exchange(other.finished_, true)) {}

PhaseGuard& PhaseGuard::operator=(PhaseGuard&& other) noexcept {
  // Without this check, self-assignment would end the guard's own running phase as interrupted.
  if (this != &other) {
    drop_phase_guard(*this);  // the phase this guard held ends as if dropped
    items = other.items;
    bytes = other.bytes;
    decode_us = other.decode_us;
    enabled_ = std::exchange(other.enabled_, false);
    request_id_ = other.request_id_;
    phase_id_ = other.phase_id_;
    phase_ = other.phase_;
    started_ = other.started_;
    span_ = std::move(other.span_);
    context_ = std::move(other.context_);
    finished_ = std::exchange(other.finished_, true);
  }
  return *this;
}

PhaseGuard::~PhaseGuard() { drop_phase_guard(*this); }

PhaseGuard start_phase(std::string_view phase, const RequestScope* scope) {
  if (!profiling_enabled()) {
    // A disabled guard: record_phase_event returns at once for it, so callers need not ask whether
    // profiling is on.
    return PhaseGuard(phase, std::chrono::steady_clock::now());
  }
  const bool in_scope = scope != nullptr && scope->active();
  PhaseGuard guard(phase, {});
  guard.enabled_ = true;
  // A phase outside an active scope draws a request id of its own from the same counter, so its
  // events do not mix with another request's.
  guard.request_id_ = in_scope ? scope->request_id() : next_request_id.fetch_add(1);
  // The guard keeps its own handle on the request's span, which the metrics event needs when the
  // phase ends.
  if (in_scope) guard.context_ = scope->span().clone();
  FieldList fields;
  fields.push_back(Field{"phase", std::string(phase)});
  // `outcome` is declared empty here and recorded when the phase ends.
  guard.span_ = platform::telemetry::Span::open("prax_phase", kProfileTarget, Level::info, std::move(fields),
                                                in_scope ? &scope->span() : nullptr);
  guard.phase_id_ = next_phase_id.fetch_add(1);
  // Read after the span is opened, so that opening it does not count towards the phase.
  guard.started_ = now();
  record_phase_event(guard, "start", "pending");
  return guard;
}

// Emits one phase event and, for "end" only, also records the outcome on the span and emits the
// metrics. `items`, `bytes` and `decode_us` are read at this moment, so they must be set before
// the phase ends.
void record_phase_event(PhaseGuard& guard, std::string_view event, std::string_view outcome) {
  if (!guard.enabled_) return;
  const bool is_end = event == "end";
  if (is_end) {
    // A phase ends once: after an "end" (whoever recorded it) the guard is finished, so
    // dropping it later adds no "interrupted" end and a repeated "end" is ignored.
    if (guard.finished_) return;
    guard.finished_ = true;
  }
  // A clock that runs backwards, as a test clock may, is reported as zero; cast to unsigned, a
  // negative time would become enormous.
  const auto elapsed = now() - guard.started_;
  const auto elapsed_us =
      elapsed.count() < 0
          ? std::uint64_t{0}
          : static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(elapsed).count());
  const auto decode_low = static_cast<std::uint64_t>(guard.decode_us);

  FieldList fields;
  fields.reserve(9);
  fields.push_back(Field{"request_id", guard.request_id_});
  fields.push_back(Field{"phase_id", guard.phase_id_});
  fields.push_back(Field{"phase", std::string(guard.phase_)});
  fields.push_back(Field{"event", std::string(event)});
  fields.push_back(Field{"outcome", std::string(outcome)});
  fields.push_back(Field{"elapsed_us", elapsed_us});
  fields.push_back(Field{"items", guard.items});
  fields.push_back(Field{"bytes", guard.bytes});
  fields.push_back(Field{"decode_us", decode_low});
  platform::telemetry::emit_event(Level::info, kProfileTarget, std::string_view("Prax query phase"), std::move(fields),
                                  &guard.span_);

  if (!is_end) return;
  guard.span_.record("outcome", std::string(outcome));

  // Split so that the fraction of a millisecond survives: 2,001,500,000 ns is 2 s and 1,500,000
  // ns, giving 2000 + 1.5 = 2001.5 ms.
  const auto whole_seconds = std::chrono::duration_cast<std::chrono::seconds>(elapsed);
  const auto sub_nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed - whole_seconds);
  const double duration_ms = elapsed.count() < 0 ? 0.0
                                                 : static_cast<double>(whole_seconds.count()) * 1000.0 +
                                                       static_cast<double>(sub_nanos.count()) / 1'000'000.0;
  const double decode_ms = static_cast<double>(guard.decode_us) / 1000.0;

  FieldList metrics;
  metrics.reserve(7);
  metrics.push_back(Field{"phase", std::string(guard.phase_)});
  metrics.push_back(Field{"outcome", std::string(outcome)});
  metrics.push_back(Field{"histogram.prax.phase.duration_ms", duration_ms});
  metrics.push_back(Field{"histogram.prax.phase.decode_ms", decode_ms});
  metrics.push_back(Field{"monotonic_counter.prax.phase.operations", std::uint64_t{1}});
  metrics.push_back(Field{"monotonic_counter.prax.phase.items", guard.items});
  metrics.push_back(Field{"monotonic_counter.prax.phase.bytes", guard.bytes});
  // "In the current context": the target's prax_query span, not the phase's own span.
  platform::telemetry::emit_event(Level::info, kProfileTarget, std::nullopt, std::move(metrics), &guard.context_);
}

// Takes the guard over, so the caller's is inert afterwards and its destructor adds nothing.
void finish_phase(PhaseGuard&& guard, std::string_view outcome) {
  PhaseGuard owned(std::move(guard));
  record_phase_event(owned, "end", outcome);
  owned.finished_ = true;
}  // `owned` drops here: its span closes, nothing more is emitted

// Shared by the destructor and move assignment. The end event comes before the spans close because
// it is emitted on them; a second call finds the guard finished and emits nothing.
void drop_phase_guard(PhaseGuard& guard) {
  if (!guard.finished_) record_phase_event(guard, "end", kOutcomeInterrupted);
  guard.finished_ = true;
  guard.span_.close();
  guard.context_.close();
  guard.enabled_ = false;
}

}  // namespace prax::sorvik::profiling
