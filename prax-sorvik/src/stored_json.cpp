#include "prax_sorvik/stored_json.hpp"

#include <algorithm>
#include <limits>
#include <string_view>
#include <vector>

#include "detail/stored_json_writer.hpp"
#include "prax_sorvik/json_document.hpp"
#include "prax_sorvik/json_number_text.hpp"

namespace prax::sorvik {
namespace detail {
namespace {

using Node = StoredJson::Node;

// Node and text totals of a value, to reserve both buffers exactly once. A repeated
// object key is counted with its value; the few spare slots are not worth a second pass.
struct Totals {
  std::size_t nodes = 0;
  std::size_t text = 0;
};

void count(simdjson::dom::element value, const JsonDocument& document, Totals& totals) {
  ++totals.nodes;
  switch (value.type()) {
    case simdjson::dom::element_type::OBJECT: {
      const simdjson::dom::object object = value.get_object().value_unsafe();
      for (const simdjson::dom::key_value_pair member : object) {
        ++totals.nodes;
        totals.text += member.key.size();
        count(member.value, document, totals);
      }
      break;
    }
    case simdjson::dom::element_type::ARRAY: {
      const simdjson::dom::array array = value.get_array().value_unsafe();
      for (const simdjson::dom::element element : array) count(element, document, totals);
      break;
    }
    case simdjson::dom::element_type::STRING:
      totals.text += value.get_string().value_unsafe().size();
      break;
    case simdjson::dom::element_type::DOUBLE:
      if (const auto text = document.number_text(value)) totals.text += text->size();
      break;
    default:
      break;
  }
}

// Appends nodes to one StoredJson. Texts are addressed with 32-bit offsets: a record is
// one gRPC message, far below 4 GiB.
class Writer {
 public:
  Writer(std::vector<Node>& nodes, std::string& text, const JsonDocument* document = nullptr)
      : nodes_(nodes), text_(text), document_(document) {}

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

 private:
  struct Member {
    std::string_view key;
    simdjson::dom::element value;
  };

  // Members in key order, each key once with its last value. Writers nearly always emit
  // keys in order already; only an object that is not gets sorted.
  void write_dom_object(simdjson::dom::object object) {
    const std::size_t at = open(JsonKind::object);
    bool ordered = true;
    std::string_view previous;
    bool first = true;
    for (const simdjson::dom::key_value_pair member : object) {
      if (!first && !(previous < member.key)) {
        ordered = false;
        break;
      }
      previous = member.key;
      first = false;
    }
    std::uint32_t size = 0;
    if (ordered) {
      for (const simdjson::dom::key_value_pair member : object) {
        write_text(member.key);
        write_dom(member.value);
        ++size;
      }
    } else {
      std::vector<Member> members;
      members.reserve(object.size());
      for (const simdjson::dom::key_value_pair member : object) members.push_back({member.key, member.value});
      std::stable_sort(members.begin(), members.end(),
                       [](const Member& left, const Member& right) { return left.key < right.key; });
      for (std::size_t index = 0; index < members.size(); ++index) {
        if (index + 1 < members.size() && members[index + 1].key == members[index].key) continue;
        write_text(members[index].key);
        write_dom(members[index].value);
        ++size;
      }
    }
    close(at, size);
  }

  std::size_t open(JsonKind kind) {
    nodes_.emplace_back().kind = kind;
    return nodes_.size() - 1;
  }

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

StoredJson StoredJsonWriter::from_dom(simdjson::dom::element value, const JsonDocument& document) {
  StoredJson stored;
  if (value.type() == simdjson::dom::element_type::NULL_VALUE) return stored;
  Totals totals;
  count(value, document, totals);
  stored.nodes_.reserve(totals.nodes);
  stored.text_.reserve(totals.text);
  Writer(stored.nodes_, stored.text_, &document).write_dom(value);
  return stored;
}

StoredJson StoredJsonWriter::from_nlohmann(const nlohmann::json& value) {
  StoredJson stored;
  if (value.is_null()) return stored;
  Writer(stored.nodes_, stored.text_).write_nlohmann(value);
  return stored;
}

}  // namespace detail

StoredJson::StoredJson(const nlohmann::json& value) : StoredJson(detail::StoredJsonWriter::from_nlohmann(value)) {}

nlohmann::json StoredJson::to_json() const { return view().to_json(); }

bool operator==(const StoredJson& left, const StoredJson& right) { return left.to_json() == right.to_json(); }

JsonView::JsonView(const StoredJson& document) : document_(&document), index_(0) {}

const StoredJson::Node& JsonView::node() const noexcept {
  static const StoredJson::Node kNull{};
  if (document_ == nullptr || index_ >= document_->nodes_.size()) return kNull;
  return document_->nodes_[index_];
}

std::uint32_t JsonView::next_index() const noexcept {
  const StoredJson::Node& current = node();
  return current.kind == JsonKind::array || current.kind == JsonKind::object ? current.end : index_ + 1;
}

std::string_view JsonView::text() const noexcept {
  if (!is_string()) return {};
  const StoredJson::Node& current = node();
  return std::string_view(document_->text_).substr(current.text_offset, current.size);
}

std::string_view JsonView::number_text() const noexcept {
  if (document_ == nullptr || kind() != JsonKind::number_text) return {};
  const StoredJson::Node& current = node();
  return std::string_view(document_->text_).substr(current.text_offset, current.size);
}

JsonView JsonView::member(std::string_view key) const noexcept {
  if (!is_object()) return {};
  std::uint32_t index = index_ + 1;
  for (std::uint32_t member = 0; member < node().size; ++member) {
    const JsonView name(document_, index);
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
