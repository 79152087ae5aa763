/*
 * Checks the Arrow IPC file encoding of frames by reading it back and by comparing exact bytes. A
 * parameterised suite sends each sample frame through a strict reader and through the npm reader,
 * and compares names, types, nullability, metadata and values with what the test helpers derive
 * from the source frame. Separate tests pin the layout of a tiny file, the refusal of bad input
 * and the reuse of an output buffer. The builder functions return a fresh frame on each call, so
 * the tests share no mutable state.
 */
#include "backend/arrow_ipc.hpp"

#include <cstring>
#include <limits>

#include <gtest/gtest.h>

#include "arrow_test_support.hpp"
#include <backend/arrow/arrow_format_generated.h>
#include <testing/arrow/npm_reader.hpp>
#include <testing/arrow/read_frame.hpp>

namespace platform::backend {
namespace {

namespace ta = ::testing::arrow;
namespace fb = arrow::fb;
using namespace std::chrono_literals;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

TimeNs at(std::int64_t ns) { return TimeNs{std::chrono::nanoseconds{ns}}; }

FrameMeta logs_meta() {
  FrameMeta meta;
  // nlohmann reads the outer list as an object because every entry is a pair led by a string. {1,
  // 255} is led by a number, so the token stays the array [1, 255].
  meta.custom = nlohmann::json{{"praxSignal", "logs"},
                               {"praxJsonFields", {"labels"}},
                               {"nextPageToken", {1, 255}},
                               {"hasMore", true},
                               {"completeTrace", false}};
  meta.preferred_visualisation_type = VisualisationType::logs;
  meta.notices.push_back({NoticeSeverity::warning, "More results are available."});
  return meta;
}

// A frame with every column type, nulls, labels, unicode and the extremes of each type.
Frame all_types_frame() {
  // Each column has three rows, since columns of unequal length are refused. "maybe text" holds
  // both a null and an empty string, which must stay distinct, and the two unnamed fields have to
  // be matched by position, not by name.
  return Frame{
      .name = "all types ✓",
      .fields =
          {
              {.name = "Time", .values = TimeColumn{at(0), at(1'700'000'000'123'456'789), at(-1)}},
              {.name = "maybe time",
               .values = NullableTimeColumn{std::nullopt, at(std::numeric_limits<std::int64_t>::max()),
                                            at(std::numeric_limits<std::int64_t>::min())}},
              {.name = "value", .values = Float64Column{1.5, -0.0, kNaN}, .labels = {{"job", "x"}, {"host", "ä"}}},
              {.name = "maybe value", .values = NullableFloat64Column{kInf, std::nullopt, -kInf}},
              {.name = "SpanCount", .values = UInt64Column{0, 42, std::numeric_limits<std::uint64_t>::max()}},
              {.name = "statusCode",
               .values =
                   Int32Column{std::numeric_limits<std::int32_t>::min(), 0, std::numeric_limits<std::int32_t>::max()}},
              {.name = "body", .values = StringColumn{"héllo", "", "🦥 \"quoted\"\n"}},
              {.name = "maybe text", .values = NullableStringColumn{std::nullopt, "", "❤️"}},
              {.name = "", .values = StringColumn{"same name twice", "b", "c"}},
              {.name = "", .values = Int32Column{1, 2, 3}},
          },
      .meta = logs_meta()};
}

// Nulls on both sides of a bitmap byte boundary.
Frame nine_rows_frame() {
  // A validity bitmap has one bit per row, lowest bit first, so row 8 is the first bit of a second
  // byte. Nulls in rows 0 and 8 give the bytes 0xFE 0x00; the nulls of `texts` in rows 1 and 8
  // give 0xFD 0x00.
  NullableFloat64Column values(9, 1.0);
  values[0] = std::nullopt;
  values[8] = std::nullopt;
  NullableStringColumn texts{"a", std::nullopt, "c", "d", "e", "f", "g", "h", std::nullopt};
  TimeColumn times;
  // The LL suffix makes the product 64 bits wide; in a 32-bit int it would overflow from i = 3 on.
  for (int i = 0; i < 9; ++i) times.push_back(at(i * 1'000'000'000LL));
  return Frame{
      .name = "nine",
      .fields = {{.name = "Time", .values = times}, {.name = "v", .values = values}, {.name = "t", .values = texts}}};
}

Frame zero_rows_frame() {
  Frame frame = all_types_frame();
  for (Field& field : frame.fields) {
    // clear() empties the column but keeps the variant's alternative, so the schema still has
    // every type, name and label of the full frame.
    std::visit([](auto& column) { column.clear(); }, field.values);
  }
  frame.name = "Trace";
  return frame;
}

struct NamedFrame {
  std::string label;
  Frame frame;
};

// The labels become test names, so they must be unique and consist of letters, digits and
// underscores. Only the all_types and zero_rows frames carry meta; the other three exercise the
// path without it.
std::vector<NamedFrame> sample_frames() {
  return {{"all_types", all_types_frame()},
          {"nine_rows", nine_rows_frame()},
          {"zero_rows", zero_rows_frame()},
          {"no_fields", Frame{.name = ""}},
          {"series", Frame{.name = "cpu",
                           .fields = {{.name = "Time", .values = TimeColumn{at(1), at(2)}},
                                      {.name = "cpu",
                                       .values = Float64Column{0.25, 2.0},
                                       .labels = {{"prax.metric.unit", "1"}, {"resource.host.name", "h"}}}}}}};
}

class EncodedFrameTest : public ::testing::TestWithParam<NamedFrame> {};

TEST_P(EncodedFrameTest, OurStrictReaderReadsItBackIdentically) {
  const Frame& frame = GetParam().frame;
  const auto bytes = encode_arrow_ipc(frame, "A");
  ASSERT_TRUE(bytes.has_value()) << bytes.error();
  // The structure is checked first, so a malformed file is reported as such and not as a wrong
  // value further down.
  ASSERT_TRUE(ta::check_file_structure(*bytes).has_value()) << ta::check_file_structure(*bytes).error();
  const auto decoded = ta::read_frame(*bytes);
  ASSERT_TRUE(decoded.has_value()) << decoded.error();

  EXPECT_EQ(decoded->name, frame.name);
  EXPECT_EQ(decoded->ref_id, "A");
  if (frame.meta) {
    EXPECT_EQ(decoded->meta, to_json(*frame.meta));
  } else {
    EXPECT_FALSE(decoded->metadata.contains("meta"));
  }
  // The keys are name, refId and, when the frame has it, meta. Counting them catches a stray key
  // that the checks above would not notice.
  EXPECT_EQ(decoded->metadata.size(), frame.meta ? 3u : 2u);
  EXPECT_EQ(decoded->row_count, frame.row_count());
  // A frame without rows is written with no record batch at all, not with an empty one.
  EXPECT_EQ(decoded->batch_count, frame.row_count() > 0 ? 1u : 0u);
  // An assertion rather than an expectation, because the loop indexes the decoded fields by the
  // source frame's positions.
  ASSERT_EQ(decoded->fields.size(), frame.fields.size());
  for (std::size_t f = 0; f < frame.fields.size(); ++f) {
    SCOPED_TRACE("field " + std::to_string(f));
    const Field& field = frame.fields[f];
    const ta::DecodedField& got = decoded->fields[f];
    EXPECT_EQ(got.name, field.name);
    EXPECT_EQ(got.nullable, test::expected_nullable(field));
    EXPECT_EQ(got.type.name(), test::expected_type_name(field));
    std::map<std::string, std::string> metadata{{"tstype", test::expected_tstype(field)}};
    // All labels travel as one JSON text under a single metadata key. A field without labels must
    // lack the key altogether, since the whole map is compared.
    if (!field.labels.empty()) metadata["labels"] = nlohmann::json(field.labels).dump();
    EXPECT_EQ(got.metadata, metadata);
    const auto values = test::expected_values(field);
    ASSERT_EQ(got.values.size(), values.size());
    for (std::size_t i = 0; i < values.size(); ++i) {
      EXPECT_TRUE(test::same_value(got.values[i], values[i])) << "row " << i;
    }
  }
}

TEST_P(EncodedFrameTest, TheNpmReaderReadsItBackIdentically) {
  const Frame& frame = GetParam().frame;
  const auto bytes = encode_arrow_ipc(frame, "B");
  ASSERT_TRUE(bytes.has_value()) << bytes.error();
  // The same checks as above, but against a JSON description of what the npm reader saw, so
  // numbers and types appear here in their JavaScript form.
  const auto npm = ta::read_with_npm(*bytes);
  ASSERT_TRUE(npm.has_value()) << npm.error();

  EXPECT_EQ((*npm)["isFile"], true);
  EXPECT_EQ((*npm)["numRecordBatches"], frame.row_count() > 0 ? 1 : 0);
  EXPECT_EQ((*npm)["numRows"], frame.row_count());
  nlohmann::json metadata{{"name", frame.name}, {"refId", "B"}};
  if (frame.meta) metadata["meta"] = frame_meta_json(*frame.meta).value();
  EXPECT_EQ((*npm)["metadata"], metadata);
  ASSERT_EQ((*npm)["fields"].size(), frame.fields.size());
  for (std::size_t f = 0; f < frame.fields.size(); ++f) {
    SCOPED_TRACE("field " + std::to_string(f));
    const Field& field = frame.fields[f];
    const nlohmann::json& got = (*npm)["fields"][f];
    EXPECT_EQ(got["name"], field.name);
    EXPECT_EQ(got["type"], test::expected_type_name(field));
    EXPECT_EQ(got["nullable"], test::expected_nullable(field));
    nlohmann::json field_metadata{{"tstype", test::expected_tstype(field)}};
    if (!field.labels.empty()) field_metadata["labels"] = nlohmann::json(field.labels).dump();
    EXPECT_EQ(got["metadata"], field_metadata);
    // Only Uint64 and time columns set a type for npm_form; the others pass the default.
    // JavaScript numbers are exact for integers only up to 2^53, far below the uint64 and
    // nanosecond extremes in these frames.
    ta::ArrowType type;
    if (test::expected_type_name(field) == "Uint64") type = {.kind = ta::ArrowType::Kind::integer, .bit_width = 64};
    if (test::expected_tstype(field) == "time") type.kind = ta::ArrowType::Kind::timestamp;
    nlohmann::json values = nlohmann::json::array();
    for (const auto& value : test::expected_values(field)) values.push_back(test::npm_form(value, type));
    EXPECT_EQ(got["values"], values);
  }
}

INSTANTIATE_TEST_SUITE_P(Frames, EncodedFrameTest, ::testing::ValuesIn(sample_frames()),
                         [](const auto& info) { return info.param.label; });

// The body of a two-row frame, byte for byte: Timestamp(ns) [0, 1 s] without nulls, then
// a nullable Float64 [1.0, null].
TEST(ArrowIpcTest, BodyLayoutMatchesArrowsByteExample) {
  // One column without nulls and one with a null, so the body shows both an omitted and a present
  // validity bitmap.
  const Frame frame{.name = "mini",
                    .fields = {{.name = "time", .values = TimeColumn{at(0), at(1'000'000'000)}},
                               {.name = "value", .values = NullableFloat64Column{1.0, std::nullopt}}}};
  const std::string bytes = encode_arrow_ipc(frame, "").value();
  // The six magic bytes are padded with two zero bytes to a multiple of 8. The explicit length 8
  // is needed because the string constructor would otherwise stop at the first zero.
  ASSERT_EQ(bytes.substr(0, 8), std::string("ARROW1\0\0", 8));
  ASSERT_EQ(bytes.substr(bytes.size() - 6), "ARROW1");
  std::int32_t footer_length = 0;
  // The file ends with the footer, its length in 4 bytes and the 6-byte magic, so the length sits
  // 10 bytes before the end. In a file of 1000 bytes with a 300-byte footer, it is at 990 and the
  // footer starts at 690.
  std::memcpy(&footer_length, bytes.data() + bytes.size() - 10, 4);
  const auto* footer = flatbuffers::GetRoot<fb::Footer>(bytes.data() + bytes.size() - 10 - footer_length);
  ASSERT_EQ(footer->recordBatches()->size(), 1u);
  ASSERT_EQ(footer->dictionaries()->size(), 0u);
  const fb::Block* block = footer->recordBatches()->Get(0);
  // 16 bytes of times, 1 validity byte padded to 8, and 16 bytes of doubles make 40.
  EXPECT_EQ(block->bodyLength(), 40);
  EXPECT_EQ(block->offset() % 8, 0);

  // Little-endian throughout: 1'000'000'000 is 0x3B9ACA00, stored as 00 CA 9A 3B, and the double
  // 1.0 ends in F0 3F. Validity 0x01 marks row 0 as present and row 1 as null; the null's slot is
  // expected to be zero.
  const unsigned char body[40] = {0,    0, 0, 0, 0, 0, 0,    0,    0x00, 0xCA, 0x9A, 0x3B, 0, 0, 0, 0,   // time values
                                  0x01, 0, 0, 0, 0, 0, 0,    0,                                          // validity
                                  0,    0, 0, 0, 0, 0, 0xF0, 0x3F, 0,    0,    0,    0,    0, 0, 0, 0};  // values
  // metaDataLength includes the 8-byte prefix and the padding, so adding it to the block's offset
  // lands on the first body byte.
  EXPECT_EQ(bytes.substr(static_cast<std::size_t>(block->offset() + block->metaDataLength()), 40),
            std::string(reinterpret_cast<const char*>(body), 40));

  // The 8 bytes skipped are the continuation marker and the metadata length that precede the
  // flatbuffer.
  const auto* message = flatbuffers::GetRoot<fb::Message>(bytes.data() + block->offset() + 8);
  const auto* batch = message->header_as_RecordBatch();
  ASSERT_NE(batch, nullptr);
  EXPECT_EQ(message->version(), fb::MetadataVersion::V5);
  EXPECT_EQ(batch->length(), 2);
  // Offset and length of each buffer, validity before values. The time column has no nulls, so its
  // validity buffer is empty. The bitmap's length is its real 1 byte, while the next buffer starts
  // at 24 because of the padding.
  const std::vector<std::pair<std::int64_t, std::int64_t>> buffers{{0, 0}, {0, 16}, {16, 1}, {24, 16}};
  ASSERT_EQ(batch->buffers()->size(), buffers.size());
  for (std::size_t i = 0; i < buffers.size(); ++i) {
    EXPECT_EQ(batch->buffers()->Get(static_cast<flatbuffers::uoffset_t>(i))->offset(), buffers[i].first) << i;
    EXPECT_EQ(batch->buffers()->Get(static_cast<flatbuffers::uoffset_t>(i))->length(), buffers[i].second) << i;
  }
  EXPECT_EQ(batch->nodes()->Get(1)->null_count(), 1);
  // The timestamp type: nanoseconds, no time zone.
  const auto* time_type = footer->schema()->fields()->Get(0)->type_as_Timestamp();
  ASSERT_NE(time_type, nullptr);
  EXPECT_EQ(time_type->unit(), fb::TimeUnit::NANOSECOND);
  EXPECT_EQ(time_type->timezone(), nullptr);
  // End-of-stream marker right before the footer.
  const std::size_t eos = bytes.size() - 10 - static_cast<std::size_t>(footer_length) - 8;
  EXPECT_EQ(bytes.substr(eos, 8), std::string("\xFF\xFF\xFF\xFF\0\0\0\0", 8));
}

TEST(ArrowIpcTest, ZeroRowFrameHasNoRecordBatch) {
  const std::string bytes = encode_arrow_ipc(zero_rows_frame(), "A").value();
  const auto decoded = ta::read_frame(bytes);
  ASSERT_TRUE(decoded.has_value()) << decoded.error();
  EXPECT_EQ(decoded->batch_count, 0u);
  // The columns are still described in the schema, so a reader gets empty fields rather than none.
  EXPECT_EQ(decoded->fields.size(), zero_rows_frame().fields.size());
}

TEST(ArrowIpcTest, FieldsOfDifferentLengthsAreRefused) {
  const Frame frame{
      .name = "bad",
      .fields = {{.name = "Time", .values = TimeColumn{at(1), at(2)}}, {.name = "v", .values = Float64Column{1.0}}}};
  const auto bytes = encode_arrow_ipc(frame, "A");
  ASSERT_FALSE(bytes.has_value());
  // The encoder must pass on the text of check_field_lengths unchanged; here two times meet one
  // value.
  EXPECT_EQ(bytes.error(), check_field_lengths(frame).error());
}

TEST(ArrowIpcTest, LabelsThatAreNotUtf8AreRefused) {
  // 0xC3 opens a two-byte UTF-8 sequence, and nothing follows it. The error has to name the field,
  // so that its source can be found in a frame with many columns.
  const Frame frame{.name = "bad", .fields = {{.name = "v", .values = Float64Column{1.0}, .labels = {{"k", "\xC3"}}}}};
  const auto bytes = encode_arrow_ipc(frame, "A");
  ASSERT_FALSE(bytes.has_value());
  EXPECT_NE(bytes.error().find("labels of field \"v\""), std::string::npos);
}

// A kept buffer is written over in place, whatever it held before, and holds exactly the
// file a fresh encoding gives; a refused frame leaves it empty.
TEST(ArrowIpcTest, EncodingIntoAKeptBufferWritesOverItInPlace) {
  std::string kept;
  ASSERT_TRUE(encode_arrow_ipc_into(all_types_frame(), "A", kept).has_value());
  EXPECT_EQ(kept, encode_arrow_ipc(all_types_frame(), "A").value());
  kept.append(kept);  // stale bytes past the next file's end
  // Taken after the append, which may itself move the buffer. The string now has room for twice
  // the all-types file, so none of the frames below needs a new allocation and the address must
  // stay the same.
  const char* const room = kept.data();
  // The order matters: the smaller files come first, then the largest is written again, which
  // shows that shrinking did not give the room away.
  for (const Frame& frame : {nine_rows_frame(), zero_rows_frame(), all_types_frame()}) {
    ASSERT_TRUE(encode_arrow_ipc_into(frame, "B", kept).has_value());
    EXPECT_EQ(kept, encode_arrow_ipc(frame, "B").value()) << frame.name;
    EXPECT_EQ(kept.data(), room) << frame.name;
  }
  const Frame bad{
      .name = "bad",
      .fields = {{.name = "Time", .values = TimeColumn{at(1), at(2)}}, {.name = "v", .values = Float64Column{1.0}}}};
  EXPECT_FALSE(encode_arrow_ipc_into(bad, "A", kept).has_value());
  EXPECT_TRUE(kept.empty());
}

TEST(ArrowIpcTest, MetaThatIsNotUtf8IsRefused) {
  Frame frame{.name = "bad"};
  // The byte 0xFF occurs nowhere in valid UTF-8. The encoder has to refuse it, not swap in a
  // replacement character.
  frame.meta = FrameMeta{.custom = nlohmann::json{{"x", "\xff"}}};
  EXPECT_FALSE(encode_arrow_ipc(frame, "A").has_value());
}

}  // namespace
}  // namespace platform::backend
