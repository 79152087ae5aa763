#pragma once

// Checked bytes rewritten for protobuf's generated parser. The protocol reads keys and
// length prefixes as varints of up to ten bytes, and so does the strict walk; the
// generated parser takes at most five for either and refuses the message otherwise. In
// their shortest form a key (32 bits) and a length (below 2^31) always fit five bytes.

#include <optional>
#include <string>
#include <string_view>

namespace google::protobuf {
class Descriptor;
}

namespace store_client::detail {

// `bytes`, already accepted by the strict walk as one message of type `descriptor`, with
// every key and length prefix written in its shortest form. Nothing else changes: the same
// fields in the same order, every value's own bytes as they were (a varint value keeps its
// form), and length-delimited values other than nested messages copied whole. Unknown
// fields and groups are rewritten alike. std::nullopt for bytes the walk would refuse.
std::optional<std::string> shortest_wire_form(const google::protobuf::Descriptor& descriptor, std::string_view bytes);

}  // namespace store_client::detail
