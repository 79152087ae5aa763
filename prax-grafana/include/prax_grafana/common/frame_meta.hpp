#pragma once

#include <span>
#include <string_view>

#include <backend/frame_meta.hpp>

namespace prax::grafana {

// Shown when the record retrieval stopped at its limit and the store offered a next page.
// Outward text: keep byte for byte.
inline constexpr std::string_view kMoreResultsNotice =
    "More results are available. Use nextPageToken with the same query to request the next page.";

// The metadata of the signal frames ("Logs", "Trace"). Its custom object tells the front
// end which signal the frame carries ("praxSignal"), which fields hold JSON text
// ("praxJsonFields", in the caller's order), how to ask for the next page ("nextPageToken",
// one number per token byte, [] without a further page; "hasMore") and whether the frame
// shows one whole trace ("completeTrace": set only without a next page). The preferred
// visualisation is "logs" for the signal "logs" and "trace" otherwise; a non-empty token
// adds one warning notice. Every other metadata member stays absent.
// The token is the store's byte string (any bytes, not text).
platform::backend::FrameMeta frame_meta(std::string_view signal, std::string_view next_page_token,
                                        std::span<const std::string_view> json_fields, bool complete_trace);

}  // namespace prax::grafana
