#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "telemetry/layer.hpp"

namespace platform::telemetry {

// Receives one complete log line, newline included. Called from any thread; the layer
// serialises calls, so a writer sees one line at a time.
using LineWriter = std::function<void(std::string_view line)>;

// Writes each line to standard error with one write() (repeated only if the kernel
// takes part of it), so lines of concurrent threads never interleave.
void write_line_to_stderr(std::string_view line);

// The host's log-line format: one compact JSON object per event, with "@level",
// "@message" (empty for events without a message), "@timestamp" in UTC with six
// fractional digits and "Z", "target", the event's fields in order, and "span" (the
// event's span: its "name" and fields) when the event has one. A field whose name would
// clash with one of those keys (or, inside "span", with "name") is written as
// "fields.<name>". Spans themselves write
// nothing. Strings that are not valid UTF-8 are written with U+FFFD replacements.
class JsonLogLayer final : public Layer {
 public:
  explicit JsonLogLayer(LineWriter writer = write_line_to_stderr);

  void on_event(const EventRecord& event, const Context& context) override;

  // The line for one event, without writing it (newline included).
  static std::string format(const EventRecord& event, const Context& context);

 private:
  LineWriter writer_;
  std::mutex mutex_;
};

// "2006-01-02T15:04:05.000000Z": UTC, microseconds.
std::string format_timestamp(std::chrono::system_clock::time_point time);

}  // namespace platform::telemetry
