#pragma once

// One whole JSON document read with simdjson's DOM, for the readers of stored records,
// facet values, query targets and data-source settings.
//
// simdjson 3.0 holds no whole number outside [-2^63, 2^64) and no number beyond the
// double range, and refuses such a document; it also gives no position with its errors.
// Both are rare, so the common document pays nothing for them: only when the DOM refuses
// a document does a second reader (Boost.JSON's, which reports the offset of every fault
// and reads any number) decide. When that one finds no fault, the document is read again
// with a stand-in double for each number the DOM cannot hold; `number_text` gives such a
// number's own text back.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <simdjson.h>

namespace prax::sorvik {

// A refusal of the JSON reader: its text and the byte offset where it was found.
struct JsonFault {
  std::string message;
  std::size_t offset = 0;
};

// " at line L column C" for a byte offset in `document`, both counted from 1 (columns in
// bytes, as a byte offset within its line).
std::string json_position_text(std::string_view document, std::size_t offset);

// One step from a container to a part of it, for placing a refusal in the document. Members
// and elements are counted from 0 in document order (a repeated key counts each time).
struct JsonStep {
  enum class Part : std::uint8_t { member_key, member_value, element, close };
  Part part;
  std::size_t ordinal = 0;

  static JsonStep key(std::size_t ordinal) { return {Part::member_key, ordinal}; }
  static JsonStep value(std::size_t ordinal) { return {Part::member_value, ordinal}; }
  static JsonStep element(std::size_t ordinal) { return {Part::element, ordinal}; }
  // The closing brace or bracket.
  static JsonStep close() { return {Part::close, 0}; }
};

struct JsonReadLimits {
  // Levels of nesting allowed, the document's own value counting as the first.
  std::size_t max_levels = 0;
  // Documents up to this size are read by the calling thread's reused parser.
  std::size_t reused_parser_capacity = 0;
};

class JsonDocument {
 public:
  // Reads the whole of `text` (white space may surround the value, nothing else). The
  // document views `text`, which must outlive it; a small document also lives in the
  // thread's reused parser, so it must be read before the thread parses another one with
  // the same limits (and never held across a suspension).
  static std::expected<JsonDocument, JsonFault> parse(std::string_view text, const JsonReadLimits& limits);

  JsonDocument(JsonDocument&&) noexcept = default;
  JsonDocument& operator=(JsonDocument&&) noexcept = default;
  ~JsonDocument();

  simdjson::dom::element root() const noexcept { return root_; }
  std::string_view text() const noexcept { return text_; }

  // The document's own text of a number that the DOM holds only as a stand-in (a whole
  // number outside [-2^63, 2^64), or one beyond the double range); nothing for any other
  // value. Costs nothing for a document without such numbers.
  std::optional<std::string_view> number_text(simdjson::dom::element value) const;
  bool holds_number_texts() const noexcept { return !stand_ins_.empty(); }

  // The byte offset of the part of the document that `path` leads to from its root (the
  // root itself for an empty path). A step that does not fit the document stops there.
  std::size_t offset_of(std::initializer_list<JsonStep> path) const noexcept;
  // `message` followed by the position of that part.
  std::string positioned(std::string_view message, std::initializer_list<JsonStep> path) const;

 private:
  struct StandIn {
    double value;
    std::string_view text;
  };

  JsonDocument() = default;

  std::string_view text_;
  std::unique_ptr<simdjson::dom::parser> own_parser_;
  simdjson::dom::element root_;
  std::vector<StandIn> stand_ins_;  // in ascending order of value

  friend class JsonDocumentReader;
};

}  // namespace prax::sorvik
