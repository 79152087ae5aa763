#pragma once

// Comparing a StoredJson, read through JsonView, with the second reader's tree of the same
// text, node by node: kinds, numbers (exactly, by their text), strings, array elements in
// order, object members in ascending key order with the last value of a repeated key, and
// the member lookup the frame builders use.

#include <bit>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_input.hpp"
#include "json_tree.hpp"
#include <prax_sorvik/stored_json.hpp>

namespace fuzz {

// Nesting the stored-record reader accepts: 127 levels of containers, the record first.
inline constexpr std::size_t kStoredNestingLevels = 127;

inline std::string_view kind_name(json::Kind kind) {
  switch (kind) {
    case json::Kind::null: return "null";
    case json::Kind::boolean: return "boolean";
    case json::Kind::number: return "number";
    case json::Kind::string: return "string";
    case json::Kind::array: return "array";
    case json::Kind::object: return "object";
  }
  return "?";
}

// True when `view` holds the number the text wrote: a whole number inside 64 bits as that
// integer, any other number as its nearest double (bit for bit), whatever form holds it.
inline bool same_number(prax::sorvik::JsonView view, const json::Number& number) {
  using prax::sorvik::JsonKind;
  switch (view.kind()) {
    case JsonKind::unsigned_integer:
      return number.exact && !number.is_negative && view.unsigned_integer() == number.unsigned_value;
    case JsonKind::negative_integer:
      return number.exact && number.is_negative && view.negative_integer() == number.negative;
    case JsonKind::null:
    case JsonKind::boolean:
    case JsonKind::string:
    case JsonKind::array:
    case JsonKind::object: return false;
    case JsonKind::number_text: return !number.exact && view.number_text() == number.raw;
    default: {
      // A floating value, or any other form a number beyond 64 bits is held in: it reads back
      // as the number's nearest double, or as the number's own text (nothing lost). A whole
      // number inside 64 bits is never held so.
      if (number.exact) return false;
      const nlohmann::json held = view.to_json();
      if (held.is_string()) return view.kind() != JsonKind::floating && held.get<std::string>() == number.raw;
      return held.is_number() &&
             std::bit_cast<std::uint64_t>(held.get<double>()) == std::bit_cast<std::uint64_t>(number.floating);
    }
  }
}

inline void check_same_json(prax::sorvik::JsonView view, const json::Value& expected, const std::string& path) {
  auto fail = [&](std::string_view what) {
    invariant_failed(("stored JSON differs at " + (path.empty() ? std::string("the root") : path) + ": " +
                      std::string(what) + " (expected " + std::string(kind_name(expected.kind)) + ")")
                         .c_str());
  };
  if (!view) fail("no value");
  switch (expected.kind) {
    case json::Kind::null:
      if (!view.is_null()) fail("not null");
      return;
    case json::Kind::boolean: {
      const nlohmann::json held = view.to_json();
      if (!held.is_boolean() || held.get<bool>() != expected.truth) fail("another truth value");
      return;
    }
    case json::Kind::number:
      if (!same_number(view, expected.number)) fail("another number than " + expected.number.raw);
      return;
    case json::Kind::string:
      if (!view.is_string() || view.text() != expected.text) fail("another string");
      return;
    case json::Kind::array: {
      if (!view.is_array() || view.size() != expected.items.size()) fail("another array size");
      std::size_t index = 0;
      view.for_each_element([&](prax::sorvik::JsonView element) {
        if (index >= expected.items.size()) fail("more elements visited than it holds");
        check_same_json(element, expected.items[index], path + "[" + std::to_string(index) + "]");
        ++index;
      });
      if (index != expected.items.size()) fail("fewer elements visited than it holds");
      return;
    }
    case json::Kind::object: {
      const auto members = json::sorted_members(expected);
      if (!view.is_object() || view.size() != members.size()) fail("another member count");
      std::size_t index = 0;
      view.for_each_member([&](std::string_view key, prax::sorvik::JsonView value) {
        if (index >= members.size() || key != members[index].first) fail("members in another order or keys");
        const std::string inner = path + "." + std::string(key);
        check_same_json(value, *members[index].second, inner);
        // The lookup finds the same member (kind and size suffice: its content was just checked).
        const prax::sorvik::JsonView found = view.member(key);
        if (!found || found.kind() != value.kind() || found.size() != value.size() || found.text() != value.text()) {
          fail("member(" + std::string(key) + ") finds another value");
        }
        ++index;
      });
      if (index != members.size()) fail("fewer members visited than it holds");
      // A key between two present ones (or before the first) is absent.
      const std::string absent = members.empty() ? std::string("k") : std::string(members.front().first) + '\x01';
      if (json::member(&expected, absent) == nullptr && view.member(absent)) fail("an absent key is found");
      return;
    }
  }
}

}  // namespace fuzz
