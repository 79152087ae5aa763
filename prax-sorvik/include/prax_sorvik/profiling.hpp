#pragma once

#include <chrono>
#include <cstdint>
#include <string_view>

#include <telemetry/span.hpp>

namespace prax::sorvik::profiling {

// Target of every profiling span and event; the telemetry set-up lets only this through.
inline constexpr std::string_view kProfileTarget = "prax_profile";

// Phase names.
inline constexpr std::string_view kPhaseDatasourceConnect = "datasource_connect";
inline constexpr std::string_view kPhaseGrafanaTarget = "grafana_target";
inline constexpr std::string_view kPhaseNativeQuery = "native_query";

// Outcomes a phase ends with.
inline constexpr std::string_view kOutcomeOk = "ok";
inline constexpr std::string_view kOutcomeError = "error";
inline constexpr std::string_view kOutcomeTimeout = "timeout";
inline constexpr std::string_view kOutcomeInterrupted = "interrupted";

// Whether PRAX_PROFILE is exactly "1". Read from the environment on the first call only;
// every later call returns that answer (one atomic load). Thread-safe.
bool profiling_enabled();

// The rule alone: true exactly for the one-byte value "1" (nullptr = unset).
bool profiling_switch_on(const char* value) noexcept;

// Test hooks. `reset` forgets the stored answer so the next call reads the environment
// again; `force` stores an answer without reading it. `reset_profiling_counters` puts
// both id counters back to 1, as in a fresh process.
void reset_profiling_enabled_for_testing();
void force_profiling_enabled_for_testing(bool enabled);
void reset_profiling_counters_for_testing();

// The values the next request scope (or scope-less phase) and the next phase would
// take. Reading them moves nothing.
std::uint64_t peek_next_request_id() noexcept;
std::uint64_t peek_next_phase_id() noexcept;

// The clock phases measure with. Test hook: replace it (nullptr restores the steady
// clock) to drive long durations without waiting them out.
using ProfilingClock = std::chrono::steady_clock::time_point (*)();
void set_profiling_clock_for_testing(ProfilingClock clock) noexcept;

// The profiling context of one query target: its request id and its `prax_query` span.
// Passed down the call chain by pointer (coroutines change threads, so it cannot live
// in thread-local state); nullptr means "outside any target". Movable, not copyable.
class RequestScope {
 public:
  // Inert: no request id, no span.
  RequestScope() noexcept = default;

  // When profiling is enabled, takes the next request id and opens the span
  // `prax_query` { request_id }; otherwise returns an inert scope and takes nothing.
  static RequestScope open();

  RequestScope(RequestScope&&) noexcept = default;
  RequestScope& operator=(RequestScope&&) noexcept = default;
  RequestScope(const RequestScope&) = delete;
  RequestScope& operator=(const RequestScope&) = delete;

  bool active() const noexcept { return active_; }
  std::uint64_t request_id() const noexcept { return request_id_; }
  const platform::telemetry::Span& span() const noexcept { return span_; }

 private:
  bool active_ = false;
  std::uint64_t request_id_ = 0;
  platform::telemetry::Span span_;
};

// One running phase. Ends exactly once: through finish_phase with the caller's outcome,
// or, when destroyed unfinished (an abandoned coroutine unwinding), with "interrupted".
// Movable (the moved-from guard is inert), not copyable. Belongs to one task.
class PhaseGuard {
 public:
  PhaseGuard(PhaseGuard&& other) noexcept;
  PhaseGuard& operator=(PhaseGuard&& other) noexcept;
  PhaseGuard(const PhaseGuard&) = delete;
  PhaseGuard& operator=(const PhaseGuard&) = delete;
  ~PhaseGuard();

  bool enabled() const noexcept { return enabled_; }
  std::uint64_t request_id() const noexcept { return request_id_; }
  std::uint64_t phase_id() const noexcept { return phase_id_; }
  std::string_view phase() const noexcept { return phase_; }
  std::chrono::steady_clock::time_point started() const noexcept { return started_; }
  bool finished() const noexcept { return finished_; }
  const platform::telemetry::Span& span() const noexcept { return span_; }

  // What the phase handled; an owner may add to these before the phase ends.
  std::uint64_t items = 0;
  std::uint64_t bytes = 0;
  unsigned __int128 decode_us = 0;

 private:
  friend PhaseGuard start_phase(std::string_view phase, const RequestScope* scope);
  friend void record_phase_event(PhaseGuard& guard, std::string_view event, std::string_view outcome);
  friend void finish_phase(PhaseGuard&& guard, std::string_view outcome);
  friend void drop_phase_guard(PhaseGuard& guard);

  PhaseGuard(std::string_view phase, std::chrono::steady_clock::time_point started) noexcept
      : phase_(phase), started_(started) {}

  bool enabled_ = false;
  std::uint64_t request_id_ = 0;
  std::uint64_t phase_id_ = 0;
  std::string_view phase_;  // one of the kPhase* constants (static storage)
  std::chrono::steady_clock::time_point started_;
  platform::telemetry::Span span_;     // prax_phase; none when not enabled
  platform::telemetry::Span context_;  // the scope's prax_query span, for the metrics event
  bool finished_ = false;
};

// Starts a phase (one of the kPhase* names, which must outlive the guard). Inside a
// target's scope the phase takes the scope's request id and its span is a child of the
// scope's `prax_query`; with `scope` nullptr (or inert) it takes a fresh request id and
// a root span. Emits the "start" event. With profiling off: an inert guard.
PhaseGuard start_phase(std::string_view phase, const RequestScope* scope = nullptr);

// Emits "Prax query phase" for the guard; when `event` is "end", also records the
// outcome on the span, emits the metrics event and marks the phase finished (a later
// "end" or drop adds nothing). Nothing for an inert guard.
void record_phase_event(PhaseGuard& guard, std::string_view event, std::string_view outcome);

// Ends the phase with `outcome` and closes its span.
void finish_phase(PhaseGuard&& guard, std::string_view outcome);

// What dropping a guard does: an unfinished phase ends "interrupted"; the span closes.
// Afterwards the guard is finished and inert.
void drop_phase_guard(PhaseGuard& guard);

}  // namespace prax::sorvik::profiling
