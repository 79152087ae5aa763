#pragma once

// A second JSON reader for the targets that compare the system's JSON readers (simdjson
// underneath) with an independent reading: nlohmann's SAX parser building a plain tree that
// keeps what a DOM would lose. Objects keep every member in document order, repeated keys
// included, so a target can apply whichever rule its reader promises (last value in key
// order, first place with the last value, or refusal). Numbers keep their own text, so a
// whole number beyond 64 bits is still known exactly. Each value knows how many containers
// deep it reaches, for the readers' nesting limits.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace fuzz::json {

enum class Kind { null, boolean, number, string, array, object };

// A number as written. `integer_syntax`: no fraction and no exponent. `exact` holds when it
// is a whole number inside [-2^63, 2^64), then `negative` or `unsigned_value` is its value.
struct Number {
  std::string raw;
  bool integer_syntax = false;
  bool exact = false;
  bool is_negative = false;
  std::int64_t negative = 0;
  std::uint64_t unsigned_value = 0;
  double floating = 0;  // the nearest double
};

struct Value {
  Kind kind = Kind::null;
  bool truth = false;
  Number number;
  std::string text;               // a string's content
  std::vector<Value> items;       // an array's elements, or an object's member values
  std::vector<std::string> keys;  // an object's keys, in document order, repeats kept
  std::size_t depth = 0;          // containers on the deepest path down from here, this one included

  bool is_object() const { return kind == Kind::object; }
  bool is_array() const { return kind == Kind::array; }
  bool is_string() const { return kind == Kind::string; }
};

inline Number number_of_text(std::string raw) {
  Number number;
  number.integer_syntax = raw.find_first_of(".eE") == std::string::npos;
  number.floating = std::strtod(raw.c_str(), nullptr);
  if (number.integer_syntax) {
    const bool negative = !raw.empty() && raw[0] == '-';
    const std::string digits = negative ? raw.substr(1) : raw;
    // JSON has no leading zeros, so the length decides the range before the digits do.
    constexpr std::string_view kMaxUnsigned = "18446744073709551615";
    constexpr std::string_view kMinNegative = "9223372036854775808";
    const std::string_view bound = negative ? kMinNegative : kMaxUnsigned;
    const bool fits = digits.size() < bound.size() || (digits.size() == bound.size() && digits <= bound);
    if (fits) {
      number.exact = true;
      std::uint64_t magnitude = 0;
      for (char c : digits) magnitude = magnitude * 10 + static_cast<std::uint64_t>(c - '0');
      if (negative && magnitude != 0) {
        number.is_negative = true;
        number.negative = magnitude == (std::uint64_t{1} << 63) ? INT64_MIN : -static_cast<std::int64_t>(magnitude);
      } else {
        number.unsigned_value = magnitude;  // "-0" is the whole number 0
      }
    }
  }
  number.raw = std::move(raw);
  return number;
}

// Thrown by read() for a number beyond the range of a double (nlohmann refuses it; JSON does
// not, and a reader that keeps a number's text may accept it): the verdict on such an input
// is the reader's, so a target leaves it to its other checks.
struct BeyondDoubleRange {};

// A target's check of one input, with an input the second reading cannot judge (see
// BeyondDoubleRange) left to the reader's own verdict.
template <typename Check>
int unless_beyond_double_range(Check&& check) {
  try {
    return check();
  } catch (const BeyondDoubleRange&) {
    return 0;
  }
}

namespace detail {

// Builds the tree on nlohmann's SAX events without recursion.
class TreeBuilder {
 public:
  using json = nlohmann::json;

  bool null() { return add(Value{}); }
  bool boolean(bool truth) {
    Value value;
    value.kind = Kind::boolean;
    value.truth = truth;
    return add(std::move(value));
  }
  bool number_integer(json::number_integer_t number) { return add_number(std::to_string(number)); }
  bool number_unsigned(json::number_unsigned_t number) { return add_number(std::to_string(number)); }
  bool number_float(json::number_float_t, const json::string_t& raw) { return add_number(raw); }
  bool string(json::string_t& text) {
    Value value;
    value.kind = Kind::string;
    value.text = std::move(text);
    return add(std::move(value));
  }
  bool binary(json::binary_t&) { return false; }
  bool start_object(std::size_t) { return open(Kind::object); }
  bool key(json::string_t& key) {
    open_.back()->keys.push_back(std::move(key));
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(Kind::array); }
  bool end_array() { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& error) {
    constexpr int kNumberOverflow = 406;  // nlohmann's out_of_range.406
    beyond_double_range = error.id == kNumberOverflow;
    return false;
  }

  bool beyond_double_range = false;

  std::optional<Value> take() {
    if (!root_ || !open_.empty()) return std::nullopt;
    return std::move(*root_);
  }

 private:
  bool add_number(std::string raw) {
    Value value;
    value.kind = Kind::number;
    value.number = number_of_text(std::move(raw));
    return add(std::move(value));
  }

  bool add(Value value) {
    if (open_.empty()) {
      root_ = std::move(value);
      return true;
    }
    open_.back()->items.push_back(std::move(value));
    return true;
  }

  bool open(Kind kind) {
    Value value;
    value.kind = kind;
    value.depth = 1;
    Value* placed = nullptr;
    if (open_.empty()) {
      root_ = std::move(value);
      placed = &*root_;
    } else {
      open_.back()->items.push_back(std::move(value));
      placed = &open_.back()->items.back();
    }
    open_.push_back(placed);
    return true;
  }

  bool close() {
    Value* done = open_.back();
    open_.pop_back();
    if (!open_.empty()) open_.back()->depth = std::max(open_.back()->depth, done->depth + 1);
    return true;
  }

  std::optional<Value> root_;
  // The containers being filled, outermost first. Pointers stay valid: a container only
  // grows while it is the innermost open one, and its elements are never moved after.
  std::vector<Value*> open_;
};

}  // namespace detail

// The one JSON value of `text` (white space around it allowed), or nothing when `text` is
// not exactly one well-formed JSON value; throws BeyondDoubleRange (see there). Two places
// where nlohmann is more lenient than JSON: a leading byte-order mark is refused (nlohmann
// skips it), and so is a zero byte (nlohmann takes it for the end of the input; JSON allows
// it nowhere unescaped).
inline std::optional<Value> read(std::string_view text) {
  if (text.size() >= 3 && std::memcmp(text.data(), "\xEF\xBB\xBF", 3) == 0) return std::nullopt;
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  detail::TreeBuilder builder;
  const bool parsed =
      nlohmann::json::sax_parse(text.begin(), text.end(), &builder, nlohmann::json::input_format_t::json, true, false);
  if (builder.beyond_double_range) throw BeyondDoubleRange{};
  if (!parsed) return std::nullopt;
  return builder.take();
}

// An object's members in ascending byte order of key, each key once with its last value:
// what a sorted map of the object holds.
inline std::vector<std::pair<std::string_view, const Value*>> sorted_members(const Value& object) {
  std::map<std::string_view, const Value*> members;
  for (std::size_t i = 0; i < object.keys.size(); ++i) members.insert_or_assign(object.keys[i], &object.items[i]);
  return {members.begin(), members.end()};
}

// An object's members in the order each key first appears, with its last value: what an
// insertion-ordered map of the object holds.
inline std::vector<std::pair<std::string_view, const Value*>> ordered_members(const Value& object) {
  std::vector<std::pair<std::string_view, const Value*>> members;
  for (std::size_t i = 0; i < object.keys.size(); ++i) {
    auto found = std::find_if(members.begin(), members.end(), [&](const auto& m) { return m.first == object.keys[i]; });
    if (found == members.end()) {
      members.emplace_back(object.keys[i], &object.items[i]);
    } else {
      found->second = &object.items[i];
    }
  }
  return members;
}

// The last value of `key` in an object, or null when it is absent or `value` is no object.
inline const Value* member(const Value* value, std::string_view key) {
  if (value == nullptr || !value->is_object()) return nullptr;
  for (std::size_t i = value->keys.size(); i-- > 0;) {
    if (value->keys[i] == key) return &value->items[i];
  }
  return nullptr;
}

// The value as a nlohmann value (objects keep the last value of a repeated key). A whole
// number beyond 64 bits becomes its nearest double, as nlohmann reads it.
inline nlohmann::json to_nlohmann(const Value& value) {
  switch (value.kind) {
    case Kind::null: return nullptr;
    case Kind::boolean: return value.truth;
    case Kind::number:
      if (value.number.exact) {
        if (value.number.is_negative) return value.number.negative;
        return value.number.unsigned_value;
      }
      return value.number.floating;
    case Kind::string: return value.text;
    case Kind::array: {
      nlohmann::json array = nlohmann::json::array();
      for (const Value& item : value.items) array.push_back(to_nlohmann(item));
      return array;
    }
    case Kind::object: {
      nlohmann::json object = nlohmann::json::object();
      for (std::size_t i = 0; i < value.keys.size(); ++i) object[value.keys[i]] = to_nlohmann(value.items[i]);
      return object;
    }
  }
  return nullptr;
}

}  // namespace fuzz::json
