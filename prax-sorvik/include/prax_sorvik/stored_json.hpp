#pragma once

// A JSON value of a stored record (a body, a resource, attribute collections, span events
// and links), held as one flat run of nodes followed by the texts they point into, in one
// block of exactly their size, instead of a tree of separately allocated values. Rows keep
// thousands of these; the frame builders read them through JsonView.
//
// Objects hold their members in ascending byte order of key, each key once (a repeated
// key keeps its last value), which is the order and the content a nlohmann::json object
// would have; whole numbers at or above zero are unsigned, as nlohmann's reader makes them.
// A number that neither 64-bit integers nor doubles hold (a whole number outside
// [-2^63, 2^64), or one beyond the double range) is held as its own text, so that it is
// shown as it was written.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace prax::sorvik {

enum class JsonKind : std::uint8_t {
  null,
  boolean,
  negative_integer,
  unsigned_integer,
  floating,
  string,
  array,
  object,
  number_text,
};

namespace detail {
class StoredJsonWriter;
}

class JsonView;

class StoredJson {
 public:
  // One value in document order. A container is followed by its elements (an object by
  // key, value, key, value, ...); `end` is the index just past its last descendant, so a
  // reader can step over it. Texts are (offset, length) in the text buffer.
  struct Node {
    JsonKind kind = JsonKind::null;
    std::uint32_t size = 0;  // text length (a string's or a number's), or the number of elements or members
    union {
      std::uint64_t unsigned_integer = 0;
      bool boolean;
      std::int64_t negative_integer;
      double floating;
      std::uint32_t text_offset;
      std::uint32_t end;
    };
  };

  // JSON null. Holds no memory.
  StoredJson() = default;
  StoredJson(std::nullptr_t) {}
  // A copy of a nlohmann value, for rows built by hand; a number carried as text (see
  // json_number_text.hpp) becomes a number_text value.
  StoredJson(const nlohmann::json& value);

  StoredJson(const StoredJson& other);
  StoredJson& operator=(const StoredJson& other);
  // The moved-from value is JSON null.
  StoredJson(StoredJson&& other) noexcept;
  StoredJson& operator=(StoredJson&& other) noexcept;
  ~StoredJson() = default;

  JsonView view() const;
  nlohmann::json to_json() const;

  // Equal when they hold equal JSON values.
  friend bool operator==(const StoredJson& left, const StoredJson& right);

 private:
  friend class JsonView;
  friend class detail::StoredJsonWriter;

  const Node* nodes() const noexcept { return reinterpret_cast<const Node*>(storage_.get()); }
  const char* texts() const noexcept {
    return reinterpret_cast<const char*>(storage_.get()) + std::size_t{node_count_} * sizeof(Node);
  }

  // node_count_ nodes, then text_size_ bytes of text; no block for JSON null.
  std::unique_ptr<std::byte[]> storage_;
  std::uint32_t node_count_ = 0;
  std::uint32_t text_size_ = 0;
};

// A value inside a StoredJson, or no value at all (a missing member, a missing document);
// valid while the StoredJson it reads lives and is not changed.
class JsonView {
 public:
  JsonView() = default;
  JsonView(const StoredJson& document);

  // False for no value; a JSON null is a value.
  explicit operator bool() const noexcept { return document_ != nullptr; }

  JsonKind kind() const noexcept { return node().kind; }
  bool is_null() const noexcept { return kind() == JsonKind::null; }
  bool is_object() const noexcept { return document_ != nullptr && kind() == JsonKind::object; }
  bool is_array() const noexcept { return document_ != nullptr && kind() == JsonKind::array; }
  bool is_string() const noexcept { return document_ != nullptr && kind() == JsonKind::string; }

  // The text of a string value; empty for anything else.
  std::string_view text() const noexcept;
  // The text of a number held as text (number_text); empty for anything else.
  std::string_view number_text() const noexcept;

  // The number of an unsigned or a negative whole number; 0 for anything else.
  std::uint64_t unsigned_integer() const noexcept {
    return kind() == JsonKind::unsigned_integer ? node().unsigned_integer : 0;
  }
  std::int64_t negative_integer() const noexcept {
    return kind() == JsonKind::negative_integer ? node().negative_integer : 0;
  }

  // The member of an object under `key`; no value when this is not an object or lacks it.
  JsonView member(std::string_view key) const noexcept;

  // The number of elements or members of a container, 0 for anything else.
  std::size_t size() const noexcept { return is_array() || is_object() ? node().size : 0; }

  // Visits the members of an object in key order as (key, value); nothing for anything else.
  template <typename Visit>
  void for_each_member(Visit&& visit) const {
    if (!is_object()) return;
    std::uint32_t index = index_ + 1;
    for (std::uint32_t member = 0; member < node().size; ++member) {
      const JsonView key(document_, index);
      const JsonView value(document_, index + 1);
      visit(key.text(), value);
      index = value.next_index();
    }
  }

  // Visits the elements of an array in order; nothing for anything else.
  template <typename Visit>
  void for_each_element(Visit&& visit) const {
    if (!is_array()) return;
    std::uint32_t index = index_ + 1;
    for (std::uint32_t element = 0; element < node().size; ++element) {
      const JsonView value(document_, index);
      visit(value);
      index = value.next_index();
    }
  }

  // The value as a nlohmann value (null for no value); a number_text value becomes the
  // binary value that carries a number's text (see json_number_text.hpp).
  nlohmann::json to_json() const;

 private:
  JsonView(const StoredJson* document, std::uint32_t index) : document_(document), index_(index) {}

  const StoredJson::Node& node() const noexcept;
  std::uint32_t next_index() const noexcept;

  const StoredJson* document_ = nullptr;
  std::uint32_t index_ = 0;
};

inline JsonView StoredJson::view() const { return JsonView(*this); }

}  // namespace prax::sorvik
