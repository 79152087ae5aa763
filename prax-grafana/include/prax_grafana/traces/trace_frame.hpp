#pragma once

#include <string_view>
#include <vector>

#include <backend/frame.hpp>
#include <prax_sorvik/error.hpp>
#include <prax_sorvik/stored_span.hpp>

namespace prax::grafana {

// The next-page token is the store's byte string (any bytes, not text); it goes to the
// frame metadata (see frame_meta).

// The one "Trace" frame of a trace opened by its ID, one row per span in the given order,
// with the eighteen fields Grafana's trace view reads; resource attributes, span tags,
// events and links travel as JSON text ("serviceTags", "tags", "logs", "references").
// `complete_trace` goes to the frame metadata unchanged. Fails, without a frame, with
// "Span event timestamp missing" or "Invalid span event timestamp" (any row's events are
// checked before any row's start) or "Invalid span start timestamp"; the last two carry
// the number-reading error as their cause.
prax::Result<std::vector<platform::backend::Frame>> trace_frame(std::vector<prax::sorvik::StoredSpan> rows,
                                                                std::string_view next_page_token, bool complete_trace);

}  // namespace prax::grafana
