#pragma once

// Comparing JSON text the system wrote with the value it was written from, both read by the
// second JSON reader: same kinds, same strings, members in the order the writer promises,
// and each number as the source wrote it: a whole number inside 64 bits as the same
// integer, a longer whole number as its own digits (nothing lost), any other number as a
// float that reads back bit for bit (optionally also in its shortest digits).

#include <bit>
#include <charconv>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_input.hpp"
#include "json_tree.hpp"

namespace fuzz {

// The significant digits of a decimal number's text: no sign, point, exponent, or
// leading and trailing zeros ("0.0150e3" gives "15").
inline std::string significant_digits(std::string_view text) {
  std::string digits;
  for (char c : text) {
    if (c == 'e' || c == 'E') break;
    if (c >= '0' && c <= '9') digits.push_back(c);
  }
  const auto first = digits.find_first_not_of('0');
  if (first == std::string::npos) return "0";
  digits.erase(0, first);
  digits.erase(digits.find_last_not_of('0') + 1);
  return digits;
}

// True when `text` (a float's JSON text) has no more digits than the shortest text that
// reads back as the same double.
inline bool is_shortest_form(std::string_view text, double value) {
  char buffer[64];
  const auto written = std::to_chars(buffer, buffer + sizeof buffer, value);
  return significant_digits(text) == significant_digits(std::string_view(buffer, written.ptr - buffer));
}

enum class MemberOrder { sorted, first_place };

struct WrittenRules {
  MemberOrder order = MemberOrder::sorted;
  bool shortest_floats = false;
};

// Why the number written differs from the source's, or empty when it does not.
inline std::string written_number_fault(const json::Number& written, const json::Number& source, bool shortest) {
  if (source.exact) {
    const bool same = written.exact && written.is_negative == source.is_negative &&
                      written.negative == source.negative && written.unsigned_value == source.unsigned_value;
    return same ? "" : "the integer " + source.raw + " written as " + written.raw;
  }
  if (source.integer_syntax) {
    return written.raw == source.raw ? "" : "the whole number " + source.raw + " written as " + written.raw;
  }
  if (written.integer_syntax ||
      std::bit_cast<std::uint64_t>(written.floating) != std::bit_cast<std::uint64_t>(source.floating)) {
    return "the float " + source.raw + " written as " + written.raw;
  }
  if (shortest && !is_shortest_form(written.raw, written.floating)) {
    return "the float " + source.raw + " written as " + written.raw + ", not in its shortest form";
  }
  return "";
}

// Why `written` differs from `source`, or empty when it does not.
inline std::string written_json_fault(const json::Value& written, const json::Value& source, const WrittenRules& rules,
                                      const std::string& path = "") {
  const std::string where = path.empty() ? "the root" : path;
  if (written.kind != source.kind) return where + ": another kind";
  switch (source.kind) {
    case json::Kind::null: return "";
    case json::Kind::boolean: return written.truth == source.truth ? "" : where + ": another truth value";
    case json::Kind::string: return written.text == source.text ? "" : where + ": another string";
    case json::Kind::number: {
      std::string fault = written_number_fault(written.number, source.number, rules.shortest_floats);
      return fault.empty() ? "" : where + ": " + fault;
    }
    case json::Kind::array: {
      if (written.items.size() != source.items.size()) return where + ": another array size";
      for (std::size_t i = 0; i < source.items.size(); ++i) {
        std::string fault =
            written_json_fault(written.items[i], source.items[i], rules, path + "[" + std::to_string(i) + "]");
        if (!fault.empty()) return fault;
      }
      return "";
    }
    case json::Kind::object: {
      const auto members =
          rules.order == MemberOrder::sorted ? json::sorted_members(source) : json::ordered_members(source);
      if (written.keys.size() != members.size()) return where + ": another member count";
      for (std::size_t i = 0; i < members.size(); ++i) {
        if (written.keys[i] != members[i].first) return where + ": members in another order";
        std::string fault =
            written_json_fault(written.items[i], *members[i].second, rules, path + "." + std::string(members[i].first));
        if (!fault.empty()) return fault;
      }
      return "";
    }
  }
  return "";
}

// True when `text` has no white space outside its strings.
inline bool is_compact(std::string_view text) {
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      return false;
    }
  }
  return true;
}

// Reads `text` as the JSON the system wrote and aborts unless it is compact and equal to
// `source` under `rules`; `what` names the text in the report.
inline void check_written_json(std::string_view text, const json::Value& source, const WrittenRules& rules,
                               std::string_view what) {
  const std::optional<json::Value> written = json::read(text);
  if (!written) invariant_failed(("written " + std::string(what) + " is not JSON: " + std::string(text)).c_str());
  if (!is_compact(text))
    invariant_failed(("written " + std::string(what) + " is not compact: " + std::string(text)).c_str());
  const std::string fault = written_json_fault(*written, source, rules);
  if (!fault.empty()) {
    invariant_failed(("written " + std::string(what) + " differs at " + fault + ": " + std::string(text)).c_str());
  }
}

}  // namespace fuzz
