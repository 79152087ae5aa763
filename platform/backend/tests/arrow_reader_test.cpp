// Our strict Arrow reader (testing/arrow), checked against a file the host's own SDK wrote
// and against the independent npm reader, and fed corrupted bytes.

#include <cstring>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "arrow_test_support.hpp"
#include "backend/arrow_ipc.hpp"
#include <backend/arrow/arrow_format_generated.h>
#include <testing/arrow/npm_reader.hpp>
#include <testing/arrow/read_frame.hpp>

namespace platform::backend {
namespace {

namespace ta = ::testing::arrow;
namespace fb = arrow::fb;

// A file that can't be opened gives an empty string here instead of an exception, so the failure
// shows up in the callers' first assertions.
std::string sdk_fixture() {
  std::ifstream in(std::string(TESTING_ARROW_FIXTURES_DIR) + "/grafana-sdk-all-types.arrow", std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

// Returns the first field of that name, or null when there is none, so callers assert on the
// result before using it. The pointer goes into the frame and is good only while the frame lives.
const ta::DecodedField* find(const ta::DecodedFrame& frame, std::string_view name) {
  for (const auto& field : frame.fields) {
    if (field.name == name) return &field;
  }
  return nullptr;
}

TEST(ArrowReaderTest, ReadsTheHostSdkFile) {
  const std::string bytes = sdk_fixture();
  // The exact size ties this test to one fixture; a regenerated file needs this number and the
  // counts below checked again.
  ASSERT_EQ(bytes.size(), 12954u);
  ASSERT_TRUE(ta::check_file_structure(bytes).has_value()) << ta::check_file_structure(bytes).error();
  const auto frame = ta::read_frame(bytes);
  ASSERT_TRUE(frame.has_value()) << frame.error();
  EXPECT_EQ(frame->name, "many_types");
  EXPECT_EQ(frame->ref_id, "A");
  EXPECT_EQ(frame->fields.size(), 35u);
  EXPECT_EQ(frame->row_count, 5u);
  EXPECT_EQ(frame->batch_count, 1u);
  ASSERT_TRUE(frame->meta.has_value());
  EXPECT_EQ((*frame->meta)["typeVersion"], nlohmann::json::array({0, 0}));
  EXPECT_EQ((*frame->meta)["executedQueryString"], "SELECT * FROM table");

  const auto* strings = find(*frame, "string_values");
  ASSERT_NE(strings, nullptr);
  EXPECT_EQ(strings->type.name(), "Utf8");
  EXPECT_FALSE(strings->nullable);
  // The labels are JSON text inside a metadata string, so this compares characters: other spacing
  // or key order would fail.
  EXPECT_EQ(strings->metadata.at("labels"), R"({"aLabelKey":"aLabelValue"})");
  EXPECT_EQ(strings->metadata.at("tstype"), "string");
  EXPECT_EQ(std::get<std::string>(strings->values[0]), "Go Min");

  const auto* int64s = find(*frame, "nullable_int64_values");
  ASSERT_NE(int64s, nullptr);
  EXPECT_TRUE(int64s->nullable);
  // The two extremes show that integers do not pass through a double, which would round the
  // maximum, 2^63 - 1, up to 2^63. The empty Value between them stands for null.
  EXPECT_EQ(int64s->values[0], ta::Value{std::numeric_limits<std::int64_t>::min()});
  EXPECT_EQ(int64s->values[2], ta::Value{});
  EXPECT_EQ(int64s->values[4], ta::Value{std::numeric_limits<std::int64_t>::max()});

  const auto* sloths = find(*frame, "nullable_string_values");
  ASSERT_NE(sloths, nullptr);
  // One character but four bytes of UTF-8, so a reader that took string offsets as character
  // counts would cut it wrongly.
  EXPECT_EQ(std::get<std::string>(sloths->values[3]), "🦥");

  for (const auto& field : frame->fields) {
    if (field.type.kind == ta::ArrowType::Kind::timestamp) {
      EXPECT_EQ(field.type.name(), "Timestamp<NANOSECOND>") << field.name;
      EXPECT_EQ(field.metadata.at("tstype"), "time") << field.name;
    }
  }
}

// Both readers see every value of the host's file alike: a check of our reader itself.
TEST(ArrowReaderTest, AgreesWithTheNpmReaderOnTheHostSdkFile) {
  const std::string bytes = sdk_fixture();
  const auto ours = ta::read_frame(bytes);
  ASSERT_TRUE(ours.has_value()) << ours.error();
  const auto npm = ta::read_with_npm(bytes);
  ASSERT_TRUE(npm.has_value()) << npm.error();
  // Has to stop the test on a mismatch, because the loop indexes the npm reader's fields with our
  // count.
  ASSERT_EQ((*npm)["fields"].size(), ours->fields.size());
  EXPECT_EQ((*npm)["metadata"], nlohmann::json(ours->metadata));
  for (std::size_t f = 0; f < ours->fields.size(); ++f) {
    const ta::DecodedField& field = ours->fields[f];
    const nlohmann::json& theirs = (*npm)["fields"][f];
    SCOPED_TRACE(field.name);
    EXPECT_EQ(theirs["name"], field.name);
    EXPECT_EQ(theirs["type"], field.type.name());
    EXPECT_EQ(theirs["nullable"], field.nullable);
    EXPECT_EQ(theirs["metadata"], nlohmann::json(field.metadata));
    nlohmann::json values = nlohmann::json::array();
    // Our values are turned into the script's form first: 64-bit integers and timestamps become
    // decimal strings, and NaN becomes the text "NaN", which compares equal to itself.
    for (const auto& value : field.values) values.push_back(test::npm_form(value, field.type));
    EXPECT_EQ(theirs["values"], values);
  }
}

// An encoded frame and the file position of its one footer Block.
struct Sample {
  std::string bytes;
  std::size_t block_at = 0;  // Block: offset @0, metaDataLength @8, bodyLength @16
};

Sample sample() {
  Frame frame{.name = "s",
              .fields = {{.name = "Time", .values = TimeColumn{TimeNs{}, TimeNs{std::chrono::seconds{1}}}},
                         {.name = "v", .values = NullableStringColumn{"a", std::nullopt}}}};
  Sample out{encode_arrow_ipc(frame, "A").value()};
  std::int32_t footer_length = 0;
  // An Arrow file ends with a four-byte footer length and the six-byte magic, hence the 10. In a
  // 1000-byte file with a 200-byte footer, the length is at 990 and the footer starts at 790.
  std::memcpy(&footer_length, out.bytes.data() + out.bytes.size() - 10, 4);
  const char* footer_start = out.bytes.data() + out.bytes.size() - 10 - footer_length;
  const auto* footer = flatbuffers::GetRoot<fb::Footer>(footer_start);
  // A Block is a FlatBuffers struct stored inline in its vector, so its address minus the start of
  // the file is its file position. A position, unlike a pointer, still holds after the string is
  // copied or moved.
  out.block_at =
      static_cast<std::size_t>(reinterpret_cast<const char*>(footer->recordBatches()->Get(0)) - out.bytes.data());
  return out;
}

// Adds to a number in place, through memcpy because the position need not be aligned for T. T must
// have the width of the stored field, and the caller keeps the position in range, as nothing here
// checks it.
template <class T>
void add(std::string& bytes, std::size_t at, T delta) {
  T value;
  std::memcpy(&value, bytes.data() + at, sizeof value);
  value = static_cast<T>(value + delta);
  std::memcpy(bytes.data() + at, &value, sizeof value);
}

// The label becomes part of the test's name, so it must be unique and made of letters, digits and
// underscores. The function pointer accepts only lambdas without captures.
struct Corruption {
  std::string label;
  void (*apply)(Sample&);
};

class CorruptFileTest : public ::testing::TestWithParam<Corruption> {};

TEST_P(CorruptFileTest, StrictCheckRefusesIt) {
  Sample s = sample();
  // The undamaged sample has to pass first; otherwise the refusal below could have a cause other
  // than the corruption.
  ASSERT_TRUE(ta::check_file_structure(s.bytes).has_value());
  GetParam().apply(s);
  const auto checked = ta::check_file_structure(s.bytes);
  ASSERT_FALSE(checked.has_value());
  EXPECT_FALSE(checked.error().empty());
  EXPECT_FALSE(ta::read_frame(s.bytes).has_value());
}

// The lengths and offsets in the Block move by multiples of eight, so they keep their alignment
// and an alignment check alone would not notice. Position 12 is the schema message's length: eight
// bytes of padded leading magic, then the four-byte continuation marker.
INSTANTIATE_TEST_SUITE_P(
    Faults, CorruptFileTest,
    ::testing::Values(
        Corruption{"block_metadata_length_plus_8", [](Sample& s) { add<std::int32_t>(s.bytes, s.block_at + 8, 8); }},
        Corruption{"block_metadata_length_minus_8", [](Sample& s) { add<std::int32_t>(s.bytes, s.block_at + 8, -8); }},
        Corruption{"block_body_length_minus_8", [](Sample& s) { add<std::int64_t>(s.bytes, s.block_at + 16, -8); }},
        Corruption{"block_offset_plus_8", [](Sample& s) { add<std::int64_t>(s.bytes, s.block_at, 8); }},
        Corruption{"block_offset_at_schema",
                   [](Sample& s) { add<std::int64_t>(s.bytes, s.block_at, -std::int64_t{8} - 8); }},
        Corruption{"missing_trailing_magic", [](Sample& s) { s.bytes.resize(s.bytes.size() - 6); }},
        Corruption{"wrong_trailing_magic", [](Sample& s) { s.bytes.back() = '2'; }},
        Corruption{"wrong_leading_magic", [](Sample& s) { s.bytes[0] = 'X'; }},
        Corruption{"schema_prefix_length", [](Sample& s) { add<std::int32_t>(s.bytes, 12, 8); }},
        Corruption{"footer_length_too_big",
                   [](Sample& s) { add<std::int32_t>(s.bytes, s.bytes.size() - 10, 1000000); }},
        Corruption{"no_end_of_stream",
                   [](Sample& s) {
                     std::int32_t footer_length = 0;
                     std::memcpy(&footer_length, s.bytes.data() + s.bytes.size() - 10, 4);
                     // The end-of-stream mark is the eight bytes before the footer: a continuation
                     // marker of 0xFFFFFFFF and a zero length. Clearing the first four removes the
                     // marker and leaves the file size and every position unchanged.
                     std::memset(s.bytes.data() + s.bytes.size() - 10 - footer_length - 8, 0, 4);
                   }}),
    [](const auto& info) { return info.param.label; });

TEST(ArrowReaderTest, EveryTruncationIsAnError) {
  const std::string bytes = sample().bytes;
  // Starts with the empty input and stops one byte short of the whole file, which is valid.
  for (std::size_t size = 0; size < bytes.size(); ++size) {
    EXPECT_FALSE(ta::read_frame(std::string_view(bytes).substr(0, size)).has_value()) << size;
  }
}

// Any single damaged byte gives a value or an error, never a crash or an out-of-bounds
// read (run under ASan in CI).
TEST(ArrowReaderTest, DamagedBytesNeverCrash) {
  const std::string bytes = sample().bytes;
  std::size_t refused = 0;
  for (std::size_t at = 0; at < bytes.size(); ++at) {
    // Flips the lowest bit, the highest bit and then all eight: 0x08 becomes 0x09, 0x88 and 0xF7.
    for (unsigned char flip : {0x01, 0x80, 0xFF}) {
      std::string damaged = bytes;
      damaged[at] = static_cast<char>(damaged[at] ^ flip);
      if (!ta::read_frame(damaged).has_value()) ++refused;
    }
  }
  // With three trials per byte, this asks for more than a third to be refused: over 900 of 2700
  // for a 900-byte file. A full count can't be expected, since a changed data value can still
  // decode.
  EXPECT_GT(refused, bytes.size());  // most damage is noticed
}

}  // namespace
}  // namespace platform::backend
