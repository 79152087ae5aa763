#pragma once

// Decoding of the store's JSON records on top of simdjson's DOM parser (JsonDocument). A record type
// describes its fields once, as a table of (JSON key, member) bindings in array-form
// order; decode_record reads either form against that table.

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <simdjson.h>

#include "prax_sorvik/error.hpp"
#include "prax_sorvik/json_document.hpp"
#include "prax_sorvik/stored_json.hpp"

namespace prax::sorvik::detail {

// Deeper documents are refused by the parser; the record itself is level 1.
inline constexpr std::size_t kMaxNestingLevels = 127;

template <typename R>
struct FieldBinding {
  std::string_view key;
  std::variant<std::uint32_t R::*, std::int32_t R::*, std::int64_t R::*, std::uint64_t R::*, std::string R::*,
               StoredJson R::*, std::vector<StoredJson> R::*>
      member;
  // A text field that may take over the payload's buffer when the record is decoded in
  // place (see place_text): the one text that usually fills most of the record.
  bool may_take_payload = false;
};

// The text of the field that may take over the payload, read but not yet placed: a view
// into the parsed document, valid until the thread parses again.
struct DeferredText {
  std::string_view text;
};

// The deferred text keeps the payload's buffer when it fills all but at most an eighth of
// it; a shorter text gets a buffer of its own and the payload goes. Keeping a buffer much
// larger than its text would hold more bytes at rest than the copy's allocation saves (and
// the freed payloads make room for the rows that follow).
inline bool worth_taking_payload(std::size_t text_size, std::size_t payload_size) {
  return payload_size - text_size <= payload_size / 8;
}

// Parses a whole document, nested at most kMaxNestingLevels deep. Small documents live in
// the thread's reused parser and stay valid until the next parse on this thread; an
// oversized one owns its parser, which is freed with the document.
std::expected<JsonDocument, JsonFault> parse_document(std::string_view payload);

// Field readers: each checks the JSON form and range the field's type allows.
// Their refusals carry no position; the record's walk adds it.
Result<std::uint32_t> read_u32(simdjson::dom::element value, const JsonDocument& document);
Result<std::int32_t> read_i32(simdjson::dom::element value, const JsonDocument& document);
Result<std::int64_t> read_i64(simdjson::dom::element value, const JsonDocument& document);
Result<std::uint64_t> read_u64(simdjson::dom::element value, const JsonDocument& document);
Result<std::string> read_text(simdjson::dom::element value, const JsonDocument& document);
StoredJson read_json(simdjson::dom::element value, const JsonDocument& document);
Result<std::vector<StoredJson>> read_json_list(simdjson::dom::element value, const JsonDocument& document);

// Error texts of the reader, without their position.
Error invalid_type(simdjson::dom::element value, const JsonDocument& document, std::string_view expected);
Error duplicate_field(std::string_view key);
Error missing_field(std::string_view key);
Error invalid_length(std::size_t length, std::string_view expected);
Error trailing_elements();

// `message` placed at a part of the document.
inline Error positioned(const JsonDocument& document, const Error& error, std::initializer_list<JsonStep> path) {
  return Error(document.positioned(error.message(), path));
}

template <typename R>
Result<void> read_field(R& record, const FieldBinding<R>& field, simdjson::dom::element value,
                        const JsonDocument& document, DeferredText& deferred) {
  return std::visit(
      [&](auto member) -> Result<void> {
        using Held = std::remove_reference_t<decltype(record.*member)>;
        if constexpr (std::is_same_v<Held, StoredJson>) {
          record.*member = read_json(value, document);
          return {};
        } else if constexpr (std::is_same_v<Held, std::string>) {
          if (!field.may_take_payload) {
            Result<std::string> read = read_text(value, document);
            if (!read) return std::unexpected(std::move(read.error()));
            record.*member = std::move(*read);
            return {};
          }
          if (value.get_string().get(deferred.text) != simdjson::SUCCESS) {
            return std::unexpected(invalid_type(value, document, "a string"));
          }
          return {};
        } else {
          Result<Held> read = [&] {
            if constexpr (std::is_same_v<Held, std::uint32_t>) return read_u32(value, document);
            else if constexpr (std::is_same_v<Held, std::int32_t>) return read_i32(value, document);
            else if constexpr (std::is_same_v<Held, std::int64_t>) return read_i64(value, document);
            else if constexpr (std::is_same_v<Held, std::uint64_t>) return read_u64(value, document);
            else return read_json_list(value, document);
          }();
          if (!read) return std::unexpected(std::move(read.error()));
          record.*member = std::move(*read);
          return {};
        }
      },
      field.member);
}

// Object form: members in any order, unknown keys skipped, every table key exactly once.
template <typename R, std::size_t N>
Result<R> read_object_form(simdjson::dom::object object, const JsonDocument& document,
                           const std::array<FieldBinding<R>, N>& fields, DeferredText& deferred) {
  static_assert(N <= 32, "the seen-set is one 32-bit word");
  R record{};
  std::uint32_t seen = 0;
  std::size_t ordinal = 0;
  // Writers list the fields in one order, mostly the table's or the keys' own, so the
  // search for each key starts just after the field the previous key named.
  std::size_t next = 0;
  for (const simdjson::dom::key_value_pair member : object) {
    const std::size_t at = ordinal++;
    std::size_t index = N;
    for (std::size_t step = 0; step < N; ++step) {
      const std::size_t candidate = next + step < N ? next + step : next + step - N;
      if (fields[candidate].key == member.key) {
        index = candidate;
        break;
      }
    }
    if (index == N) continue;  // not a record field; the parser already checked its form
    next = index + 1 < N ? index + 1 : 0;
    const std::uint32_t bit = std::uint32_t{1} << index;
    if (seen & bit) {
      return std::unexpected(positioned(document, duplicate_field(fields[index].key), {JsonStep::key(at)}));
    }
    seen |= bit;
    if (auto read = read_field(record, fields[index], member.value, document, deferred); !read) {
      return std::unexpected(positioned(document, read.error(), {JsonStep::value(at)}));
    }
  }
  for (std::size_t index = 0; index < N; ++index) {
    if (!(seen & (std::uint32_t{1} << index))) {
      return std::unexpected(positioned(document, missing_field(fields[index].key), {JsonStep::close()}));
    }
  }
  return record;
}

// Array form: exactly one element per field, in table order.
template <typename R, std::size_t N>
Result<R> read_array_form(simdjson::dom::array array, const JsonDocument& document, std::string_view expected_length,
                          const std::array<FieldBinding<R>, N>& fields, DeferredText& deferred) {
  R record{};
  std::size_t index = 0;
  for (const simdjson::dom::element value : array) {
    if (index == N) return std::unexpected(positioned(document, trailing_elements(), {JsonStep::element(index)}));
    if (auto read = read_field(record, fields[index], value, document, deferred); !read) {
      return std::unexpected(positioned(document, read.error(), {JsonStep::element(index)}));
    }
    ++index;
  }
  if (index < N) {
    return std::unexpected(positioned(document, invalid_length(index, expected_length), {JsonStep::close()}));
  }
  return record;
}

// Puts the deferred text into its field: into the payload's own buffer when `payload` is
// given and the text fills nearly all of it, else into a buffer of its own. Runs only once
// the whole record has been read, because the refusals are placed in the payload as it
// came, and the document is not read again after this.
template <typename R, std::size_t N>
void place_text(R& record, const std::array<FieldBinding<R>, N>& fields, DeferredText deferred, std::string* payload) {
  for (const FieldBinding<R>& field : fields) {
    if (!field.may_take_payload) continue;
    std::string R::*member = std::get<std::string R::*>(field.member);
    if (payload != nullptr && worth_taking_payload(deferred.text.size(), payload->size())) {
      // The text comes from the parser's own buffers, never from the payload itself, and
      // is never longer than its JSON form: the bytes are copied once, into room that is
      // already there.
      payload->assign(deferred.text);
      record.*member = std::move(*payload);
    } else {
      // The payload goes first, so that the text can have its room back rather than fresh
      // memory.
      if (payload != nullptr) std::string().swap(*payload);
      record.*member = std::string(deferred.text);
    }
  }
}

// expected_record: "struct StoredLog"; expected_length: "struct StoredLog with 19 elements".
// With `owned_payload` (the string that `payload` views), the record may take that string's
// buffer over for the field that may take the payload.
template <typename R, std::size_t N>
Result<R> decode_record(std::string_view payload, std::string_view expected_record, std::string_view expected_length,
                        const std::array<FieldBinding<R>, N>& fields, std::string* owned_payload = nullptr) {
  auto document = parse_document(payload);
  if (!document) {
    return std::unexpected(Error(document.error().message + json_position_text(payload, document.error().offset)));
  }
  const simdjson::dom::element root = document->root();
  DeferredText deferred;
  Result<R> record = [&]() -> Result<R> {
    simdjson::dom::object object;
    if (root.get_object().get(object) == simdjson::SUCCESS)
      return read_object_form(object, *document, fields, deferred);
    simdjson::dom::array array;
    if (root.get_array().get(array) == simdjson::SUCCESS) {
      return read_array_form(array, *document, expected_length, fields, deferred);
    }
    return std::unexpected(positioned(*document, invalid_type(root, *document, expected_record), {}));
  }();
  if (record) place_text(*record, fields, deferred, owned_payload);
  return record;
}

}  // namespace prax::sorvik::detail
