#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace platform::telemetry::detail {

// The gzip-wrapped deflate of `data` (what "Content-Encoding: gzip" announces), or
// nullopt when zlib fails.
std::optional<std::string> gzip_compress(std::string_view data);

}  // namespace platform::telemetry::detail
