/*
 * Decodes an Arrow IPC file into a DecodedFrame that owns its data. read_frame lets check_file
 * validate the bytes first, then takes names, types and metadata from the footer's schema and
 * appends the cells of each batch to the fields. The helpers below do no checking of their own:
 * they depend on the bounds and null tests of check_file.
 */
#include "testing/arrow/read_frame.hpp"

#include <cstring>

#include <fmt/format.h>

#include "arrow_file.hpp"

namespace testing::arrow {
namespace {

using detail::fb::Buffer;

// An absent list gives an empty map. When a key occurs twice, the later value wins.
std::map<std::string, std::string> metadata_of(
    const flatbuffers::Vector<flatbuffers::Offset<detail::fb::KeyValue>>* list) {
  std::map<std::string, std::string> out;
  if (list) {
    for (const auto* kv : *list) out[kv->key()->str()] = kv->value()->str();
  }
  return out;
}

// Takes an element index, not a byte offset as the helper in arrow_file.cpp does: index 3 of an
// int32 buffer reads bytes 12 to 15.
template <class T>
T load(std::string_view bytes, std::int64_t index) {
  T value;
  std::memcpy(&value, bytes.data() + index * static_cast<std::int64_t>(sizeof(T)), sizeof value);
  return value;
}

// Bits count from the lowest of each byte, so row 10 is bit 2 of byte 1.
bool bit(std::string_view bytes, std::int64_t i) { return (static_cast<unsigned char>(bytes[i / 8]) >> (i % 8)) & 1; }

// Decodes row i of one batch and does not look at validity, so the caller must sort out nulls
// first. `buffers` holds validity, then values, or validity, offsets and data.
Value cell(const ArrowType& type, const std::vector<std::string_view>& buffers, std::int64_t i) {
  using Kind = ArrowType::Kind;
  switch (type.kind) {
    case Kind::null: return std::monostate{};
    case Kind::boolean: return bit(buffers[1], i);
    case Kind::timestamp: return load<std::int64_t>(buffers[1], i);
    case Kind::floating_point:
      return type.bit_width == 32 ? static_cast<double>(load<float>(buffers[1], i)) : load<double>(buffers[1], i);
    case Kind::integer:
      // Signed widths widen to int64 and unsigned ones to uint64, so the byte 0xFF becomes -1 as
      // Int8 and 255 as Uint8.
      switch (type.bit_width) {
        case 8:
          return type.is_signed ? Value(std::int64_t{load<std::int8_t>(buffers[1], i)})
                                : Value(std::uint64_t{load<std::uint8_t>(buffers[1], i)});
        case 16:
          return type.is_signed ? Value(std::int64_t{load<std::int16_t>(buffers[1], i)})
                                : Value(std::uint64_t{load<std::uint16_t>(buffers[1], i)});
        case 32:
          return type.is_signed ? Value(std::int64_t{load<std::int32_t>(buffers[1], i)})
                                : Value(std::uint64_t{load<std::uint32_t>(buffers[1], i)});
        default:
          return type.is_signed ? Value(load<std::int64_t>(buffers[1], i)) : Value(load<std::uint64_t>(buffers[1], i));
      }
    case Kind::binary:
    case Kind::utf8: {
      // With offsets 0, 2, 2, 5 over "abcde", row 1 is empty and row 2 is "cde". The bytes are
      // copied, as the storage goes away when read_frame returns.
      const auto begin = load<std::int32_t>(buffers[1], i);
      const auto end = load<std::int32_t>(buffers[1], i + 1);
      return std::string(buffers[2].substr(static_cast<std::size_t>(begin), static_cast<std::size_t>(end - begin)));
    }
  }
  return std::monostate{};
}

}  // namespace

std::expected<DecodedFrame, std::string> read_frame(std::string_view file) {
  auto checked = detail::check_file(file);
  if (!checked) return std::unexpected(std::move(checked.error()));
  const auto* schema = checked->footer->schema();

  DecodedFrame frame;
  frame.metadata = metadata_of(schema->custom_metadata());
  // These entries are copied out and also stay in frame.metadata.
  if (auto it = frame.metadata.find("name"); it != frame.metadata.end()) frame.name = it->second;
  if (auto it = frame.metadata.find("refId"); it != frame.metadata.end()) frame.ref_id = it->second;
  if (auto it = frame.metadata.find("meta"); it != frame.metadata.end()) {
    auto meta = nlohmann::json::parse(it->second, nullptr, false);
    if (meta.is_discarded()) return std::unexpected("schema metadata \"meta\" is not JSON: " + it->second);
    frame.meta = std::move(meta);
  }
  for (std::size_t f = 0; f < schema->fields()->size(); ++f) {
    const auto* field = schema->fields()->Get(static_cast<flatbuffers::uoffset_t>(f));
    DecodedField decoded;
    decoded.name = field->name()->str();
    decoded.nullable = field->nullable();
    decoded.type = checked->types[f];
    decoded.metadata = metadata_of(field->custom_metadata());
    if (auto it = decoded.metadata.find("labels"); it != decoded.metadata.end()) {
      const auto labels = nlohmann::json::parse(it->second, nullptr, false);
      // Unparsable text gives a discarded value, which is no object either, so one test covers
      // both cases.
      if (!labels.is_object())
        return std::unexpected(fmt::format("field \"{}\" labels are not a JSON object", decoded.name));
      for (const auto& [key, value] : labels.items()) {
        if (!value.is_string())
          return std::unexpected(fmt::format("field \"{}\" label {} is not a string", decoded.name, key));
      }
    }
    frame.fields.push_back(std::move(decoded));
  }

  // check_file has bounded every buffer, offset and length used below.
  frame.batch_count = checked->batches.size();
  for (const auto& [batch, body] : checked->batches) {
    // Buffer numbering starts again in each batch, and the fields must be visited in schema order
    // for the cursor to stay in step.
    std::uint32_t next = 0;
    frame.row_count += static_cast<std::size_t>(batch->length());
    for (std::size_t f = 0; f < frame.fields.size(); ++f) {
      DecodedField& field = frame.fields[f];
      const auto* node = batch->nodes()->Get(static_cast<flatbuffers::uoffset_t>(f));
      std::vector<std::string_view> buffers;
      for (int b = 0; b < detail::buffer_count(field.type); ++b) {
        const Buffer* buffer = batch->buffers()->Get(next++);
        buffers.push_back(
            body.substr(static_cast<std::size_t>(buffer->offset()), static_cast<std::size_t>(buffer->length())));
      }
      // A bitmap may be empty when the null count is 0, so the count decides whether buffers[0] is
      // read at all.
      const bool has_validity = node->null_count() > 0;
      for (std::int64_t i = 0; i < node->length(); ++i) {
        // The order of the tests matters: a Null column has no buffers, so its kind must be ruled
        // out before buffers[0] is touched. Its cells become null through cell() instead.
        if (field.type.kind != ArrowType::Kind::null && has_validity && !bit(buffers[0], i)) {
          field.values.emplace_back(std::monostate{});
        } else {
          // Values run on across batches while i restarts: after a batch of 3 rows, row 0 of the
          // next lands at index 3.
          field.values.push_back(cell(field.type, buffers, i));
        }
      }
    }
  }
  return frame;
}

}  // namespace testing::arrow
