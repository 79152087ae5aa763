#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "testing/arrow/decoded_frame.hpp"

namespace testing::arrow {

// Checks an Arrow IPC file as strictly as the host's Go reader (and newer arrow-go) does,
// plus what our writer promises beyond that:
//   - "ARROW1\0\0" at the start, "ARROW1" at the end, a positive footer length that fits;
//   - the footer and every message pass the flatbuffers verifier, version V5;
//   - the schema message at byte 8 (no body) and the footer's schema describe the same
//     fields and metadata;
//   - every Block: offset, metaDataLength and bodyLength multiples of 8, inside the file,
//     continuation marker at offset, int32 prefix == metaDataLength - 8,
//     Message.bodyLength == Block.bodyLength, the blocks contiguous after the schema;
//   - the end-of-stream marker right before the footer; no dictionaries;
//   - per batch: one node per field with the batch's length, the right buffer count per
//     type, every buffer 8-aligned inside the body, validity bitmaps, offsets and value
//     buffers long enough, null counts matching the bitmaps, Utf8 offsets monotonic.
// Any fault is an error text; no input makes it crash or read out of bounds.
std::expected<void, std::string> check_file_structure(std::string_view file);

// Decodes one frame as the host does (schema from the footer, batches from the footer's
// blocks), after check_file_structure has accepted the bytes.
std::expected<DecodedFrame, std::string> read_frame(std::string_view file);

}  // namespace testing::arrow
