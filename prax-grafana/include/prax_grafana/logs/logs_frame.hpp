#pragma once

#include <string_view>
#include <vector>

#include <backend/frame.hpp>
#include <prax_sorvik/error.hpp>
#include <prax_sorvik/stored_log.hpp>

namespace prax::grafana {

// The next-page token is the store's byte string (any bytes, not text); it goes to the
// frame metadata (see frame_meta).

// The one "Logs" frame of a log records answer, one row per record in the given order:
// "timestamp" (time), "body", "severity" (trace/debug/info/warn/error/critical/unknown by
// severity number), "id", "labels" (JSON object text of the resource, scope and record
// attributes under the prefixes "resource.", "scope.", "attributes." plus
// "prax.collector.id"), "traceID" and "spanID", with the "logs" frame metadata.
// A time that is a valid date but beyond the frame's signed 64-bit nanoseconds is written
// as null. Fails, without a frame, when a record time lies outside the calendar range:
// "Log timestamp is outside Grafana's supported range".
prax::Result<std::vector<platform::backend::Frame>> logs_frame(std::vector<prax::sorvik::StoredLog> rows,
                                                               std::string_view next_page_token);

}  // namespace prax::grafana
