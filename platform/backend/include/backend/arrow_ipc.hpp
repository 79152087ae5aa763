#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "backend/frame.hpp"

namespace platform::backend {

// Encodes one frame as one Arrow IPC *file*, the form in which the host decodes each
// frame of a QueryData answer: "ARROW1" at both ends, the schema (with the metadata keys
// "name", "refId" and, when the frame has metadata, "meta"; per field "tstype" and
// "labels") in the schema message and in the footer, and all rows in one record batch.
// A frame with zero rows gets no record batch, as the host's own SDK writes it.
//
// Fails, with a text saying why, when the frame cannot be encoded: fields of different
// lengths, a string column whose bytes exceed Arrow's 32-bit offsets, or metadata that is
// not valid UTF-8.
std::expected<std::string, std::string> encode_arrow_ipc(const Frame& frame, std::string_view ref_id);

// The same file written into `file`, replacing what it held. Room `file` already has is
// written over in place: a buffer kept from one frame to the next costs no fresh pages,
// whose clearing by the kernel costs about as much as writing a large file. On failure
// `file` is left empty.
std::expected<void, std::string> encode_arrow_ipc_into(const Frame& frame, std::string_view ref_id, std::string& file);

}  // namespace platform::backend
