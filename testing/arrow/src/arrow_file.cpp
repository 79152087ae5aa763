/*
 * Validates an Arrow IPC file and hands out typed views of its footer and record batches.
 * check_file copies the bytes into aligned storage, checks the magic, verifies the footer and
 * turns its schema into column types, then walks the footer's blocks in file order. Each block
 * goes through message_at for its framing and check_batch for its nodes and buffers. Later steps
 * rely on what earlier ones have established and do not test it again, so the order of the checks
 * matters.
 */
#include "arrow_file.hpp"

#include <algorithm>
#include <bit>
#include <cstring>

#include <fmt/format.h>

#include "testing/arrow/read_frame.hpp"

namespace testing::arrow::detail {
namespace {

constexpr std::string_view kMagic{"ARROW1", 6};
// The explicit size keeps the two zeros; built from the bare literal, the view would stop at the
// first zero and hold 6 characters.
constexpr std::string_view kLeadingMagic{"ARROW1\0\0", 8};
constexpr std::uint32_t kContinuation = 0xFFFFFFFF;

using Error = std::unexpected<std::string>;

// Copies with memcpy because `at` need not suit T's alignment: the footer length sits at size -
// 10. There is no bounds check, so callers must first prove that the value fits.
template <class T>
T load(std::string_view bytes, std::size_t at) {
  T value;
  std::memcpy(&value, bytes.data() + at, sizeof value);
  return value;
}

bool aligned8(std::int64_t n) { return n % 8 == 0; }

// A message at `offset`: continuation marker, int32 length, verified flatbuffer.
std::expected<const fb::Message*, std::string> message_at(std::string_view file, std::int64_t offset,
                                                          std::int64_t limit, std::int32_t* length_out) {
  if (offset < 0 || offset + 8 > limit) return Error(fmt::format("message at {} lies outside the file", offset));
  if (load<std::uint32_t>(file, offset) != kContinuation) {
    return Error(fmt::format("message at {} lacks the continuation marker", offset));
  }
  const auto length = load<std::int32_t>(file, offset + 4);
  // The length leaves out the 8 bytes before the flatbuffer: 240 makes 248 in total and passes,
  // 244 makes 252 and is refused.
  if (length <= 0 || !aligned8(8 + length) || offset + 8 + length > limit) {
    return Error(fmt::format("message at {} has a bad metadata length {}", offset, length));
  }
  const auto* start = reinterpret_cast<const std::uint8_t*>(file.data() + offset + 8);
  // Verification has to come before any accessor is used, because accessors follow offsets stored
  // in the bytes without checking them.
  flatbuffers::Verifier verifier(start, static_cast<std::size_t>(length));
  if (!fb::VerifyMessageBuffer(verifier)) return Error(fmt::format("message at {} fails verification", offset));
  const fb::Message* message = fb::GetMessage(start);
  if (message->version() != fb::MetadataVersion::V5) {
    return Error(fmt::format("message at {} has metadata version {}", offset, static_cast<int>(message->version())));
  }
  *length_out = length;
  return message;
}

// A schema in a canonical text form, to compare the footer's copy with the message's.
std::expected<std::string, std::string> describe(const fb::Schema* schema) {
  if (!schema) return Error("schema missing");
  if (schema->endianness() != fb::Endianness::Little) return Error("schema is big-endian");
  if (!schema->fields()) return Error("schema has no field list");
  if (schema->features() && schema->features()->size() > 0) return Error("schema lists features");
  // Schema metadata comes first, then each field with its own metadata behind it, as in
  // [name=cpu]|value:true:Float64. Entries keep their file order, so reordered metadata counts as
  // a difference.
  std::string text;
  const auto metadata = [&](const auto* list) -> std::expected<void, std::string> {
    if (!list) return {};
    for (const auto* kv : *list) {
      // metadata_of in read_frame.cpp dereferences both without a test and relies on this one.
      if (!kv->key() || !kv->value()) return Error("metadata entry without key or value");
      text += fmt::format("[{}={}]", kv->key()->string_view(), kv->value()->string_view());
    }
    return {};
  };
  if (auto ok = metadata(schema->custom_metadata()); !ok) return Error(ok.error());
  for (const auto* field : *schema->fields()) {
    if (!field->name()) return Error("field without a name");
    const auto type = field_type(*field);
    if (!type) return Error(fmt::format("field \"{}\": {}", field->name()->string_view(), type.error()));
    if (field->dictionary())
      return Error(fmt::format("field \"{}\" is dictionary-encoded", field->name()->string_view()));
    if (field->children() && field->children()->size() > 0) {
      return Error(fmt::format("field \"{}\" has children", field->name()->string_view()));
    }
    text += fmt::format("|{}:{}:{}", field->name()->string_view(), field->nullable(), type->name());
    if (auto ok = metadata(field->custom_metadata()); !ok) return Error(ok.error());
  }
  return text;
}

// Counts the set bits (1 means valid) and subtracts. Whole bytes go through popcount, the last
// length % 8 rows bit by bit from the lowest, so padding bits are ignored. With 10 rows and bytes
// 0xFF 0x01, 8 + 1 rows are valid and 1 is null.
std::int64_t count_nulls(std::string_view bitmap, std::int64_t length) {
  std::int64_t valid = 0;
  for (std::int64_t i = 0; i < length / 8; ++i) valid += std::popcount(static_cast<unsigned char>(bitmap[i]));
  for (std::int64_t i = length / 8 * 8; i < length; ++i) valid += (bitmap[i / 8] >> (i % 8)) & 1;
  return length - valid;
}

// Gives the least size of the whole values buffer, not of one value: 10 rows need 2 bytes as
// packed booleans, 80 as timestamps, 20 as Int16. Timestamps need their own case because
// field_type sets no bit_width for them.
std::int64_t value_width_bytes(const ArrowType& type, std::int64_t length) {
  switch (type.kind) {
    case ArrowType::Kind::boolean: return (length + 7) / 8;
    case ArrowType::Kind::timestamp: return length * 8;
    default: return length * (type.bit_width / 8);
  }
}

// One batch's nodes and buffers against the schema.
std::expected<void, std::string> check_batch(const fb::RecordBatch& batch, std::string_view body,
                                             const std::vector<ArrowType>& types, std::size_t index) {
  const auto fail = [&](std::string text) { return Error(fmt::format("record batch {}: {}", index, text)); };
  if (batch.compression()) return fail("body is compressed");
  if (!batch.nodes() || !batch.buffers()) return fail("nodes or buffers missing");
  if (batch.nodes()->size() != types.size()) {
    return fail(fmt::format("{} nodes for {} fields", batch.nodes()->size(), types.size()));
  }
  std::size_t expected_buffers = 0;
  // Fixing the total up front lets the loop below call Get(next++) without a range test. Null,
  // Int64 and Utf8 columns together need 0 + 2 + 3 = 5 buffers.
  for (const auto& type : types) expected_buffers += static_cast<std::size_t>(buffer_count(type));
  if (batch.buffers()->size() != expected_buffers) {
    return fail(fmt::format("{} buffers where the schema needs {}", batch.buffers()->size(), expected_buffers));
  }
  const std::int64_t length = batch.length();
  if (length < 0) return fail("negative length");
  // The batch has one flat buffer list, so this cursor runs on across fields and does not restart
  // for each.
  std::uint32_t next = 0;
  for (std::size_t f = 0; f < types.size(); ++f) {
    const auto* node = batch.nodes()->Get(static_cast<flatbuffers::uoffset_t>(f));
    if (node->length() != length)
      return fail(fmt::format("field {} has {} rows, the batch {}", f, node->length(), length));
    if (node->null_count() < 0 || node->null_count() > length) return fail(fmt::format("field {} null count", f));
    std::vector<std::string_view> buffers;
    for (int b = 0; b < buffer_count(types[f]); ++b) {
      const auto* buffer = batch.buffers()->Get(next++);
      // The offset is bounded first, then the length against what remains, so their sum is never
      // formed and cannot overflow. In a 64-byte body, 56+8 passes and 56+16 fails.
      if (!aligned8(buffer->offset()) || buffer->offset() < 0 || buffer->length() < 0 ||
          buffer->offset() > static_cast<std::int64_t>(body.size()) ||
          buffer->length() > static_cast<std::int64_t>(body.size()) - buffer->offset()) {
        return fail(fmt::format("field {} buffer {} at {}+{} is misaligned or outside the body", f, b, buffer->offset(),
                                buffer->length()));
      }
      buffers.push_back(
          body.substr(static_cast<std::size_t>(buffer->offset()), static_cast<std::size_t>(buffer->length())));
    }
    if (types[f].kind == ArrowType::Kind::null) continue;
    const std::int64_t bitmap_bytes = (length + 7) / 8;
    const auto validity_size = static_cast<std::int64_t>(buffers[0].size());
    // With nulls the bitmap is required, and its size is tested before count_nulls reads it.
    // Without nulls it may be empty, but a bitmap that is present must cover the rows.
    if (node->null_count() > 0) {
      if (validity_size < bitmap_bytes) return fail(fmt::format("field {} validity bitmap too short", f));
      if (count_nulls(buffers[0], length) != node->null_count()) {
        return fail(fmt::format("field {} null count differs from its bitmap", f));
      }
    } else if (validity_size != 0 && validity_size < bitmap_bytes) {
      return fail(fmt::format("field {} validity bitmap too short", f));
    }
    if (types[f].kind == ArrowType::Kind::utf8 || types[f].kind == ArrowType::Kind::binary) {
      const std::string_view offsets = buffers[1];
      if (length == 0 && offsets.empty()) continue;
      // Row i spans offsets i to i + 1, so n rows need n + 1: "ab", "", "cde" are stored as 0, 2,
      // 2, 5, which takes 16 bytes. Equal neighbours are an empty value, not an error.
      if (static_cast<std::int64_t>(offsets.size()) < (length + 1) * 4)
        return fail(fmt::format("field {} offsets too short", f));
      std::int32_t previous = load<std::int32_t>(offsets, 0);
      if (previous < 0) return fail(fmt::format("field {} offsets negative", f));
      for (std::int64_t i = 1; i <= length; ++i) {
        const auto current = load<std::int32_t>(offsets, static_cast<std::size_t>(i * 4));
        if (current < previous) return fail(fmt::format("field {} offsets decrease at {}", f, i));
        previous = current;
      }
      // After the loop the last offset is the largest, so this one comparison bounds the bytes of
      // every row.
      if (previous > static_cast<std::int64_t>(buffers[2].size()))
        return fail(fmt::format("field {} offsets pass its data", f));
    } else if (static_cast<std::int64_t>(buffers[1].size()) < value_width_bytes(types[f], length)) {
      return fail(fmt::format("field {} values buffer too short", f));
    }
  }
  return {};
}

}  // namespace

std::expected<CheckedFile, std::string> check_file(std::string_view input) {
  CheckedFile checked;
  // The + 1 covers a partial last word and gives even an empty input a buffer: 26 bytes get 4
  // words. Later reads go through this copy, not the caller's bytes.
  checked.storage.resize(input.size() / 8 + 1);
  std::copy_n(input.data(), input.size(), reinterpret_cast<char*>(checked.storage.data()));
  const std::string_view file(reinterpret_cast<const char*>(checked.storage.data()), input.size());
  const auto size = static_cast<std::int64_t>(file.size());

  if (size < 8 + 8 + 10 || file.substr(0, 8) != kLeadingMagic) return Error("file does not start with ARROW1 magic");
  if (file.substr(file.size() - 6) != kMagic) return Error("file does not end with ARROW1 magic");
  const auto footer_length = load<std::int32_t>(file, file.size() - 10);
  // Worked back from the end: 1000 bytes with a footer length of 302 put the footer at 1000 - 10 -
  // 302 = 688. The 64-bit arithmetic keeps a negative or huge length from wrapping before the test
  // below.
  const std::int64_t footer_start = size - 10 - footer_length;
  if (footer_length <= 0 || footer_start < 16)
    return Error(fmt::format("footer length {} does not fit", footer_length));
  if (!aligned8(footer_start)) return Error(fmt::format("footer starts at {}, not 8-aligned", footer_start));
  const auto* footer_bytes = reinterpret_cast<const std::uint8_t*>(file.data() + footer_start);
  flatbuffers::Verifier footer_verifier(footer_bytes, static_cast<std::size_t>(footer_length));
  if (!footer_verifier.VerifyBuffer<fb::Footer>(nullptr)) return Error("footer fails verification");
  checked.footer = flatbuffers::GetRoot<fb::Footer>(footer_bytes);
  if (checked.footer->version() != fb::MetadataVersion::V5) return Error("footer version is not V5");
  if (checked.footer->dictionaries() && checked.footer->dictionaries()->size() > 0)
    return Error("file has dictionaries");
  if (!checked.footer->recordBatches()) return Error("footer has no record batch list");

  const auto footer_schema = describe(checked.footer->schema());
  if (!footer_schema) return Error("footer " + footer_schema.error());
  // describe has just accepted this schema, so field_type has a value for each field. Footer order
  // makes types[f] match node f of a batch.
  for (const auto* field : *checked.footer->schema()->fields()) checked.types.push_back(*field_type(*field));

  // The stream: schema message, the batches back to back, end-of-stream, footer.
  std::int32_t schema_length = 0;
  const auto schema_message = message_at(file, 8, footer_start, &schema_length);
  if (!schema_message) return Error("schema " + schema_message.error());
  if ((*schema_message)->header_type() != fb::MessageHeader::Schema) return Error("first message is not a schema");
  if ((*schema_message)->bodyLength() != 0) return Error("schema message has a body");
  const auto message_schema = describe((*schema_message)->header_as_Schema());
  if (!message_schema) return Error("schema message " + message_schema.error());
  if (*message_schema != *footer_schema) return Error("schema message and footer schema differ");

  // Where the next block must start: 8 bytes of magic, 8 of marker and length, then the schema. A
  // schema of 240 bytes gives 256.
  std::int64_t position = 8 + 8 + schema_length;
  std::size_t index = 0;
  for (const fb::Block* block : *checked.footer->recordBatches()) {
    const auto fail = [&](std::string text) { return Error(fmt::format("block {}: {}", index, text)); };
    if (!aligned8(block->offset()) || !aligned8(block->metaDataLength()) || !aligned8(block->bodyLength())) {
      return fail("offset or lengths not multiples of 8");
    }
    // An exact match rules out gaps, overlaps and blocks out of order. A block at 256 with 200
    // bytes of metadata and 64 of body moves `position` to 520.
    if (block->offset() != position) return fail(fmt::format("offset {}, expected {}", block->offset(), position));
    if (block->metaDataLength() < 8 || block->bodyLength() < 0 ||
        block->bodyLength() > footer_start - block->offset() - block->metaDataLength()) {
      return fail("lies outside the file");
    }
    std::int32_t length = 0;
    const auto message = message_at(file, block->offset(), footer_start, &length);
    if (!message) return fail(message.error());
    if (length != block->metaDataLength() - 8) {
      return fail(fmt::format("metaDataLength {} but the message prefix says {}", block->metaDataLength(), length));
    }
    if ((*message)->header_type() != fb::MessageHeader::RecordBatch) return fail("not a record batch");
    if ((*message)->bodyLength() != block->bodyLength()) {
      return fail(fmt::format("bodyLength {} but the message says {}", block->bodyLength(), (*message)->bodyLength()));
    }
    const std::string_view body = file.substr(static_cast<std::size_t>(block->offset() + block->metaDataLength()),
                                              static_cast<std::size_t>(block->bodyLength()));
    if (auto ok = check_batch(*(*message)->header_as_RecordBatch(), body, checked.types, index); !ok)
      return Error(ok.error());
    checked.batches.push_back({(*message)->header_as_RecordBatch(), body});
    position = block->offset() + block->metaDataLength() + block->bodyLength();
    ++index;
  }
  // The position is compared first, which keeps both loads in front of the footer. Without
  // batches, the marker must follow the schema directly.
  if (position + 8 != footer_start || load<std::uint32_t>(file, position) != kContinuation ||
      load<std::int32_t>(file, position + 4) != 0) {
    return Error(fmt::format("no end-of-stream marker at {} right before the footer at {}", position, footer_start));
  }
  // Moving the vector keeps its heap block, so the footer pointer and the views stay valid. A
  // copied CheckedFile would still point into the original's storage.
  return checked;
}

}  // namespace testing::arrow::detail

namespace testing::arrow {

std::expected<void, std::string> check_file_structure(std::string_view file) {
  auto checked = detail::check_file(file);
  if (!checked) return std::unexpected(std::move(checked.error()));
  return {};
}

}  // namespace testing::arrow
