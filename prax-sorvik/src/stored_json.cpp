#include "prax_sorvik/stored_json.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include "detail/stored_json_writer.hpp"
#include "prax_sorvik/json_document.hpp"
#include "prax_sorvik/json_number_text.hpp"

namespace prax::sorvik {
namespace detail {
namespace {

using Node = StoredJson::Node;

// Writes one value's nodes and texts into the thread's scratch buffers, which keep their
// room from one value to the next, so that a value costs one allocation of exactly its
// size once written (see finish). Texts are addressed with 32-bit offsets: a record is one
// gRPC message, far below 4 GiB.
// Byte order of two keys, as std::string_view's operator< gives it, eight bytes at a time:
// the members of one object mostly share long prefixes ("http.request.header.") and
// are compared once each, where a call to memcmp per pair costs more than the comparing.
bool key_less(std::string_view left, std::string_view right) noexcept {
  const std::size_t common = std::min(left.size(), right.size());
  std::size_t at = 0;
  for (; at + 8 <= common; at += 8) {
    std::uint64_t a = 0;
    std::uint64_t b = 0;
    std::memcpy(&a, left.data() + at, 8);
    std::memcpy(&b, right.data() + at, 8);
    if (a != b) return __builtin_bswap64(a) < __builtin_bswap64(b);
  }
  for (; at < common; ++at) {
    if (left[at] != right[at]) return static_cast<unsigned char>(left[at]) < static_cast<unsigned char>(right[at]);
  }
  return left.size() < right.size();
}

struct Scratch {
  std::vector<Node> nodes;
  std::string text;
};

Scratch& thread_scratch() {
  thread_local Scratch scratch;
  return scratch;
}

class Writer {
 public:
  // Holds the thread's scratch buffers by reference, so that writing a node does not go
  // through the thread-local lookup each time.
  explicit Writer(const JsonDocument* document = nullptr)
      : nodes_(thread_scratch().nodes), text_(thread_scratch().text), document_(document) {
    nodes_.clear();
    text_.clear();
  }

  void write_dom(simdjson::dom::element value) {
    switch (value.type()) {
      case simdjson::dom::element_type::OBJECT: write_dom_object(value.get_object().value_unsafe()); return;
      case simdjson::dom::element_type::ARRAY: {
        const std::size_t at = open(JsonKind::array);
        std::uint32_t size = 0;
        // A copy: the result that get_array() returns ends with this statement.
        const simdjson::dom::array array = value.get_array().value_unsafe();
        for (const simdjson::dom::element element : array) {
          write_dom(element);
          ++size;
        }
        close(at, size);
        return;
      }
      case simdjson::dom::element_type::STRING: write_text(value.get_string().value_unsafe()); return;
      case simdjson::dom::element_type::INT64: write_integer(value.get_int64().value_unsafe()); return;
      case simdjson::dom::element_type::UINT64: write_unsigned(value.get_uint64().value_unsafe()); return;
      case simdjson::dom::element_type::DOUBLE:
        if (!document_->holds_number_texts()) {
          write_floating(value.get_double().value_unsafe());
          return;
        }
        if (const auto text = document_->number_text(value)) {
          write_text(*text, JsonKind::number_text);
          return;
        }
        write_floating(value.get_double().value_unsafe());
        return;
      case simdjson::dom::element_type::BOOL: write_boolean(value.get_bool().value_unsafe()); return;
      case simdjson::dom::element_type::NULL_VALUE: nodes_.emplace_back(); return;
    }
    nodes_.emplace_back();
  }

  void write_nlohmann(const nlohmann::json& value) {
    switch (value.type()) {
      case nlohmann::json::value_t::object: {
        const std::size_t at = open(JsonKind::object);
        for (const auto& [key, member] : value.items()) {
          write_text(key);
          write_nlohmann(member);
        }
        close(at, static_cast<std::uint32_t>(value.size()));
        return;
      }
      case nlohmann::json::value_t::array: {
        const std::size_t at = open(JsonKind::array);
        for (const nlohmann::json& element : value) write_nlohmann(element);
        close(at, static_cast<std::uint32_t>(value.size()));
        return;
      }
      case nlohmann::json::value_t::string: write_text(value.get_ref<const std::string&>()); return;
      case nlohmann::json::value_t::number_integer: write_integer(value.get<std::int64_t>()); return;
      case nlohmann::json::value_t::number_unsigned: write_unsigned(value.get<std::uint64_t>()); return;
      case nlohmann::json::value_t::number_float: write_floating(value.get<double>()); return;
      case nlohmann::json::value_t::boolean: write_boolean(value.get<bool>()); return;
      case nlohmann::json::value_t::binary:
        if (const auto text = json_number_text_of(value)) {
          write_text(*text, JsonKind::number_text);
          return;
        }
        nodes_.emplace_back();
        return;
      default: nodes_.emplace_back(); return;
    }
  }

  // The value written, in one block of exactly its size; the scratch buffers keep their
  // room unless one value made them large.
  StoredJson finish() {
    StoredJson stored = StoredJsonWriter::from_parts(nodes_, text_);
    if (nodes_.capacity() * sizeof(Node) + text_.capacity() > kKeptScratchBytes) {
      std::vector<Node>().swap(nodes_);
      std::string().swap(text_);
    }
    return stored;
  }

 private:
  struct Member {
    std::string_view key;
    simdjson::dom::element value;
  };

  // Scratch room a thread keeps between values: plenty for the attribute collections of
  // ordinary records, while one huge value does not leave its room behind on the thread.
  static constexpr std::size_t kKeptScratchBytes = 64 * 1024;

  // Members in key order, each key once with its last value. Writers nearly always emit
  // keys in order already, so the members are written as they come; only an object that
  // turns out not to be in order is taken back and written again sorted.
  void write_dom_object(simdjson::dom::object object) {
    const std::size_t at = open(JsonKind::object);
    const std::size_t text_at = text_.size();
    std::string_view previous;
    std::uint32_t size = 0;
    for (const simdjson::dom::key_value_pair member : object) {
      if (size > 0 && !key_less(previous, member.key)) {
        nodes_.resize(at + 1);
        text_.resize(text_at);
        write_sorted_dom_object(object, at);
        return;
      }
      previous = member.key;
      write_text(member.key);
      write_dom(member.value);
      ++size;
    }
    close(at, size);
  }

  // The object opened at `at`, its members sorted (stably, so the last of a repeated key
  // is the one kept).
  void write_sorted_dom_object(simdjson::dom::object object, std::size_t at) {
    std::vector<Member> members;
    members.reserve(object.size());
    for (const simdjson::dom::key_value_pair member : object) members.push_back({member.key, member.value});
    std::stable_sort(members.begin(), members.end(),
                     [](const Member& left, const Member& right) { return left.key < right.key; });
    std::uint32_t size = 0;
    for (std::size_t index = 0; index < members.size(); ++index) {
      if (index + 1 < members.size() && members[index + 1].key == members[index].key) continue;
      write_text(members[index].key);
      write_dom(members[index].value);
      ++size;
    }
    close(at, size);
  }

  // Returns an index and not a reference, because appending the children can reallocate the
  // vector.
  std::size_t open(JsonKind kind) {
    nodes_.emplace_back().kind = kind;
    return nodes_.size() - 1;
  }

  // Must run after the last child is written, as end is the index just past the subtree. For
  // [1,[2,3]] the inner array is node 2 and gets size 2 and end 5; the outer one is node 0 and
  // also gets size 2 and end 5.
  void close(std::size_t at, std::uint32_t size) {
    nodes_[at].size = size;
    nodes_[at].end = static_cast<std::uint32_t>(nodes_.size());
  }

  void write_text(std::string_view text, JsonKind kind = JsonKind::string) {
    Node& node = nodes_.emplace_back();
    node.kind = kind;
    node.size = static_cast<std::uint32_t>(text.size());
    node.text_offset = static_cast<std::uint32_t>(text_.size());
    text_.append(text);
  }

  void write_integer(std::int64_t number) {
    // Non-negative numbers share one kind, so 5 is stored alike whether the parser reported it as
    // signed or unsigned.
    if (number >= 0) {
      write_unsigned(static_cast<std::uint64_t>(number));
      return;
    }
    Node& node = nodes_.emplace_back();
    node.kind = JsonKind::negative_integer;
    node.negative_integer = number;
  }

  void write_unsigned(std::uint64_t number) {
    Node& node = nodes_.emplace_back();
    node.kind = JsonKind::unsigned_integer;
    node.unsigned_integer = number;
  }

  void write_floating(double number) {
    Node& node = nodes_.emplace_back();
    node.kind = JsonKind::floating;
    node.floating = number;
  }

  void write_boolean(bool truth) {
    Node& node = nodes_.emplace_back();
    node.kind = JsonKind::boolean;
    node.boolean = truth;
  }

  std::vector<Node>& nodes_;
  std::string& text_;
  const JsonDocument* document_;  // set when writing from its DOM
};

}  // namespace

StoredJson StoredJsonWriter::from_parts(std::span<const StoredJson::Node> nodes, std::string_view text) {
  StoredJson stored;
  stored.node_count_ = static_cast<std::uint32_t>(nodes.size());
  stored.text_size_ = static_cast<std::uint32_t>(text.size());
  const std::size_t node_bytes = nodes.size_bytes();
  stored.storage_ = std::make_unique_for_overwrite<std::byte[]>(node_bytes + text.size());
  std::memcpy(stored.storage_.get(), nodes.data(), node_bytes);
  if (!text.empty()) std::memcpy(stored.storage_.get() + node_bytes, text.data(), text.size());
  return stored;
}

StoredJson StoredJsonWriter::from_dom(simdjson::dom::element value, const JsonDocument& document) {
  if (value.type() == simdjson::dom::element_type::NULL_VALUE) return StoredJson();
  Writer writer(&document);
  writer.write_dom(value);
  return writer.finish();
}

StoredJson StoredJsonWriter::from_nlohmann(const nlohmann::json& value) {
  if (value.is_null()) return StoredJson();
  Writer writer;
  writer.write_nlohmann(value);
  return writer.finish();
}

}  // namespace detail

StoredJson::StoredJson(const nlohmann::json& value) : StoredJson(detail::StoredJsonWriter::from_nlohmann(value)) {}

StoredJson::StoredJson(const StoredJson& other) : node_count_(other.node_count_), text_size_(other.text_size_) {
  if (!other.storage_) return;
  const std::size_t bytes = std::size_t{node_count_} * sizeof(Node) + text_size_;
  storage_ = std::make_unique_for_overwrite<std::byte[]>(bytes);
  std::memcpy(storage_.get(), other.storage_.get(), bytes);
}

StoredJson& StoredJson::operator=(const StoredJson& other) {
  if (this != &other) *this = StoredJson(other);
  return *this;
}

StoredJson::StoredJson(StoredJson&& other) noexcept
    : storage_(std::move(other.storage_)),
      node_count_(std::exchange(other.node_count_, 0)),
      text_size_(std::exchange(other.text_size_, 0)) {}

StoredJson& StoredJson::operator=(StoredJson&& other) noexcept {
  storage_ = std::move(other.storage_);
  node_count_ = std::exchange(other.node_count_, 0);
  text_size_ = std::exchange(other.text_size_, 0);
  return *this;
}

nlohmann::json StoredJson::to_json() const { return view().to_json(); }

// Compares the rebuilt nlohmann values, so numbers are equal by value across kinds: 1 equals 1.0.
// Both documents are converted in full, which is costly for large ones.
bool operator==(const StoredJson& left, const StoredJson& right) { return left.to_json() == right.to_json(); }

JsonView::JsonView(const StoredJson& document) : document_(&document), index_(0) {}

const StoredJson::Node& JsonView::node() const noexcept {
  static const StoredJson::Node kNull{};
  if (document_ == nullptr || index_ >= document_->node_count_) return kNull;
  return document_->nodes()[index_];
}

// Index of the next sibling. In [1,[2,3]] the number at node 1 leads to 2, while the inner array
// at node 2 leads straight to 5.
std::uint32_t JsonView::next_index() const noexcept {
  const StoredJson::Node& current = node();
  return current.kind == JsonKind::array || current.kind == JsonKind::object ? current.end : index_ + 1;
}

std::string_view JsonView::text() const noexcept {
  if (!is_string()) return {};
  const StoredJson::Node& current = node();
  return std::string_view(document_->texts() + current.text_offset, current.size);
}

std::string_view JsonView::number_text() const noexcept {
  if (document_ == nullptr || kind() != JsonKind::number_text) return {};
  const StoredJson::Node& current = node();
  return std::string_view(document_->texts() + current.text_offset, current.size);
}

// Walks the members from the first and steps over each value's subtree. A missing key, or a value
// that is not an object, gives a default view, so lookups can be chained. Looking for "b" among
// "a" and "c" stops at "c".
JsonView JsonView::member(std::string_view key) const noexcept {
  if (!is_object()) return {};
  std::uint32_t index = index_ + 1;
  for (std::uint32_t member = 0; member < node().size; ++member) {
    const JsonView name(document_, index);
    // A key is a string and takes exactly one node, so its value is always the next one.
    const JsonView value(document_, index + 1);
    const std::string_view name_text = name.text();
    if (name_text == key) return value;
    if (key < name_text) return {};  // members are in key order
    index = value.next_index();
  }
  return {};
}

nlohmann::json JsonView::to_json() const {
  if (document_ == nullptr) return nullptr;
  const StoredJson::Node& current = node();
  switch (current.kind) {
    case JsonKind::null: return nullptr;
    case JsonKind::boolean: return current.boolean;
    case JsonKind::negative_integer: return current.negative_integer;
    case JsonKind::unsigned_integer: return current.unsigned_integer;
    case JsonKind::floating: return current.floating;
    case JsonKind::string: return std::string(text());
    case JsonKind::number_text: return json_number_text<nlohmann::json>(number_text());
    case JsonKind::array: {
      nlohmann::json array(nlohmann::json::value_t::array);
      auto& items = array.get_ref<nlohmann::json::array_t&>();
      items.reserve(current.size);
      for_each_element([&](JsonView element) { items.push_back(element.to_json()); });
      return array;
    }
    case JsonKind::object: {
      nlohmann::json object(nlohmann::json::value_t::object);
      auto& members = object.get_ref<nlohmann::json::object_t&>();
      for_each_member([&](std::string_view key, JsonView value) {
        members.emplace_hint(members.end(), std::string(key), value.to_json());
      });
      return object;
    }
  }
  return nullptr;
}

}  // namespace prax::sorvik
