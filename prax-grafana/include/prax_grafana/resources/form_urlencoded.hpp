#pragma once

// A reader of application/x-www-form-urlencoded text, the query strings of the query
// editor's resource calls. Reading never fails: whatever the host forwards gives a map.

#include <map>
#include <string>
#include <string_view>

namespace prax::grafana {

// Parameter name to value, sorted by name.
using FormParameters = std::map<std::string, std::string, std::less<>>;

// One name or value as the form encoding writes it: "+" becomes a space and each "%XX"
// with two hex digits becomes that byte; a "%" not followed by two hex digits stays as it
// is. The decoded bytes are read as UTF-8, each invalid sequence becoming U+FFFD, so the
// result is always valid UTF-8 (and can travel in a protobuf string or a JSON text).
std::string decode_form_component(std::string_view encoded);

// The pairs of `query` (the URL's part after "?", without the "?"): split at "&", each at
// its first "=" (a pair without "=" has the empty value), empty pieces skipped, names and
// values decoded as above. When a name occurs more than once the last occurrence wins.
FormParameters parse_form_urlencoded(std::string_view query);

}  // namespace prax::grafana
