#pragma once

// nlohmann's values hold no whole number outside [-2^63, 2^64) and no number beyond the
// double range, yet stored records and facet values may carry them, and users must see
// them as written. Such a number travels in a nlohmann value as a binary value of its own
// subtype holding the number's text, and detail::append_compact writes it back as that text
// (compact_json_text in json_text.hpp builds on it).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace prax::sorvik {

inline constexpr std::uint8_t kJsonNumberTextSubtype = 0x4e;

template <typename Json>
Json json_number_text(std::string_view text) {
  return Json::binary(std::vector<std::uint8_t>(text.begin(), text.end()), kJsonNumberTextSubtype);
}

// The text of a number carried as above; nothing for any other value.
template <typename Json>
std::optional<std::string_view> json_number_text_of(const Json& value) {
  if (!value.is_binary()) return std::nullopt;
  const auto& bytes = value.get_binary();
  if (!bytes.has_subtype() || bytes.subtype() != kJsonNumberTextSubtype) return std::nullopt;
  return std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

namespace detail {

// Appends the compact JSON text of `value`, exactly as nlohmann writes it (invalid UTF-8
// replaced), except that numbers carried as text are written as that text.
template <typename Json>
void append_compact(std::string& out, const Json& value) {
  constexpr auto kReplace = Json::error_handler_t::replace;
  if (const auto text = json_number_text_of(value)) {
    out.append(*text);
  } else if (value.is_object()) {
    out.push_back('{');
    bool first = true;
    for (const auto& [key, member] : value.items()) {
      if (!first) out.push_back(',');
      first = false;
      out.append(Json(key).dump(-1, ' ', false, kReplace));
      out.push_back(':');
      append_compact(out, member);
    }
    out.push_back('}');
  } else if (value.is_array()) {
    out.push_back('[');
    bool first = true;
    for (const auto& element : value) {
      if (!first) out.push_back(',');
      first = false;
      append_compact(out, element);
    }
    out.push_back(']');
  } else {
    out.append(value.dump(-1, ' ', false, kReplace));
  }
}

}  // namespace detail

}  // namespace prax::sorvik
