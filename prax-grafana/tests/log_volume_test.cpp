/*
 * Covers both halves of the log volume: build_log_volume_query, which asks the store for a count
 * per time bucket, and decode_log_volume, which turns the answer into a frame with a time and a
 * count column. The query tests compare against the plain log query for the same filters. The
 * decoding tests assemble answers by hand with count_result, bucket_entry and volume_answer, then
 * damage them one step at a time. The last test sends a decoded frame through Arrow and reads it
 * back.
 */
#include "prax_grafana/logs/log_volume.hpp"

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <backend/arrow_ipc.hpp>
#include <prax_sorvik/signals.hpp>
#include <testing/arrow/read_frame.hpp>

namespace prax::grafana {
namespace {

namespace v1 = ::sorvik::v1;
using platform::backend::Float64Column;
using platform::backend::NullableTimeColumn;
using platform::backend::TimeNs;

// [start, end] as milliseconds since the epoch.
MillisRange millis(std::uint64_t start, std::uint64_t end) {
  return {EpochMillis(Millis(start)), EpochMillis(Millis(end))};
}

TEST(VolumeBucketWidthTest, RoundsStepUpToWholeMilliseconds) {
  EXPECT_EQ(volume_bucket_width(Nanos(1'000'000)), Millis(1));
  EXPECT_EQ(volume_bucket_width(Nanos(1'500'000)), Millis(2));
  EXPECT_EQ(volume_bucket_width(Nanos(1'000'001)), Millis(2));
  EXPECT_EQ(volume_bucket_width(Nanos(60'000'000'000)), Millis(60'000));
  // The expected value divides first and adds one afterwards, because adding 999,999 to the
  // largest step before dividing would wrap around. 18446744073709551615 ns gives 18446744073709
  // whole milliseconds and a remainder, hence 18446744073710.
  EXPECT_EQ(volume_bucket_width(Nanos(UINT64_MAX)), Millis(UINT64_MAX / 1'000'000 + 1));
}

TEST(BuildLogVolumeQueryTest, ReplacesOrderingWithTheVolumeAggregation) {
  Query target;
  target.signal = "logs";
  target.operation = Aggregation::count;
  // The blanks around the word are deliberate: the base query below gets the same untrimmed text,
  // so trimming on the way to the shared builder could show up as a different predicate.
  target.search = "  timeout ";
  target.severity = 9;
  target.labels = {{"service.name", "api"}};
  auto query = build_log_volume_query(millis(1000, 2000), Nanos(1'500'000), target);
  ASSERT_TRUE(query.has_value()) << query.error().message();

  auto base = prax::sorvik::build_log_query(1000, 2000, std::string_view("  timeout "), 9, target.labels);
  ASSERT_TRUE(base.has_value());
  // The volume has to count the same records that the log query would list, so the two predicates
  // must serialise to the same bytes.
  EXPECT_EQ(query->predicate().SerializeAsString(), base->predicate().SerializeAsString());
  EXPECT_EQ(query->order_by_size(), 0);
  EXPECT_EQ(query->facets_size(), 0);
  EXPECT_EQ(query->keyed_groups_size(), 0);
  ASSERT_EQ(query->aggregations_size(), 1);

  const auto& volume = query->aggregations(0);
  // The names "volume" and "count" are a contract with the decoder, which finds its results by
  // them. Renaming one here means renaming it in decode_log_volume too.
  EXPECT_EQ(volume.name(), "volume");
  ASSERT_TRUE(volume.has_bucket());
  const auto& bucket = volume.bucket();
  ASSERT_TRUE(bucket.has_histogram());
  EXPECT_EQ(bucket.histogram().field(), "timestamp_ms");
  // The step of 1.5 ms was rounded up to 2. The interval is in milliseconds, like the timestamp_ms
  // field it divides.
  EXPECT_EQ(bucket.histogram().interval(), "2");
  EXPECT_EQ(bucket.histogram().offset(), "0");
  EXPECT_EQ(bucket.bucket_order_size(), 0);
  EXPECT_EQ(bucket.size(), 0u);
  EXPECT_TRUE(bucket.page_token().empty());
  ASSERT_EQ(bucket.aggregations_size(), 1);
  const auto& count = bucket.aggregations(0);
  EXPECT_EQ(count.name(), "count");
  ASSERT_TRUE(count.has_metric());
  EXPECT_EQ(count.metric().operation(), 0);
  EXPECT_TRUE(count.metric().field().empty());
  EXPECT_EQ(count.metric().size(), 0u);
  EXPECT_EQ(count.metric().order_by_size(), 0);
}

TEST(BuildLogVolumeQueryTest, MinuteStepGivesMillisecondDigits) {
  Query target;
  auto query = build_log_volume_query(millis(0, 1), Nanos(60'000'000'000), target);
  ASSERT_TRUE(query.has_value());
  EXPECT_EQ(query->aggregations(0).bucket().histogram().interval(), "60000");
}

TEST(BuildLogVolumeQueryTest, BlankSearchReachesTheBuilderWhichAddsNoTextFilter) {
  Query target;
  target.search = "   ";
  // Start and end may be equal, since the range includes both ends and still covers one
  // millisecond. A start after the end is refused in the next test.
  auto query = build_log_volume_query(millis(5, 5), Nanos(1'000'000), target);
  ASSERT_TRUE(query.has_value());
  // Only the two time bounds.
  ASSERT_TRUE(query->predicate().has_conjunction());
  EXPECT_EQ(query->predicate().conjunction().children_size(), 2);
}

TEST(BuildLogVolumeQueryTest, BuilderRefusalsComeBackUnchanged) {
  Query target;
  target.severity = 25;
  auto query = build_log_volume_query(millis(0, 1), Nanos(1'000'000), target);
  ASSERT_FALSE(query.has_value());
  EXPECT_EQ(query.error().message(), "invalid severity");

  target.severity = -1;
  EXPECT_EQ(build_log_volume_query(millis(0, 1), Nanos(1'000'000), target).error().message(), "invalid severity");
  // Uses a fresh Query because target still carries the severity -1, which could answer with its
  // own message instead of the one about the range.
  EXPECT_EQ(build_log_volume_query(millis(2, 1), Nanos(1'000'000), Query{}).error().message(),
            "invalid log time range");
}

// --- Decoding ---------------------------------------------------------------------------

v1::IndexAggregationResult count_result(std::optional<std::string> value) {
  // Builds the child that holds a bucket's count. mutable_metric() runs even without a value, so
  // nullopt yields a metric that is present but empty. The decoder reports that as "log count
  // value missing", which differs from a child that is no metric at all.
  v1::IndexAggregationResult result;
  result.set_name("count");
  auto* metric = result.mutable_metric();
  if (value) metric->set_value_json(*value);
  return result;
}

// Key and count are raw JSON text and are not checked here, which lets the tests pass in broken
// numbers, quoted strings or nothing.
v1::IndexAggregationEntry bucket_entry(std::string key, std::optional<std::string> count) {
  v1::IndexAggregationEntry entry;
  entry.add_key_json(std::move(key));
  *entry.add_children() = count_result(std::move(count));
  return entry;
}

// Calling mutable_bucket() marks the result as a bucket result even when entries is empty. That
// separates a volume without logs, which decodes to an empty frame, from a "volume" without a
// value, which is an error.
v1::QueryRecordsResponse volume_answer(std::vector<v1::IndexAggregationEntry> entries) {
  v1::QueryRecordsResponse answer;
  auto* volume = answer.add_aggregation_results();
  volume->set_name("volume");
  auto* bucket = volume->mutable_bucket();
  for (auto& entry : entries) *bucket->add_entries() = std::move(entry);
  return answer;
}

TEST(DecodeLogVolumeTest, BucketsInStoreOrder) {
  v1::QueryRecordsResponse answer = volume_answer({});
  // An unrelated result before "volume" is ignored, and so is a second "volume".
  v1::QueryRecordsResponse full;
  full.add_aggregation_results()->set_name("other");
  // The pointer leads into answer, whose result is copied into full further down, so the entries
  // have to be added before that copy. The keys 60000, 0 and -1 are out of time order on purpose:
  // the frame must keep the order of the store. Blanks around a number are accepted, and so is a
  // time before the epoch.
  auto* entries = answer.mutable_aggregation_results(0)->mutable_bucket();
  *entries->add_entries() = bucket_entry("60000", "3");
  *entries->add_entries() = bucket_entry(" 0 ", "9007199254740992");
  v1::IndexAggregationEntry with_extra = bucket_entry("-1", "0");
  with_extra.mutable_children()->Add()->set_name("count");  // a second "count": the first decides
  *entries->add_entries() = with_extra;
  *full.add_aggregation_results() = answer.aggregation_results(0);
  // This second "volume" has no value, so reading it would end in "invalid log count result".
  full.add_aggregation_results()->set_name("volume");

  auto frames = decode_log_volume(full);
  ASSERT_TRUE(frames.has_value()) << frames.error().message();
  ASSERT_EQ(frames->size(), 1u);
  const auto& frame = frames->front();
  EXPECT_EQ(frame.name, "Log volume");
  EXPECT_FALSE(frame.meta.has_value());
  ASSERT_EQ(frame.fields.size(), 2u);
  EXPECT_EQ(frame.fields[0].name, "Time");
  EXPECT_EQ(frame.fields[1].name, "Log count");
  EXPECT_EQ(std::get<NullableTimeColumn>(frame.fields[0].values),
            (NullableTimeColumn{TimeNs(std::chrono::milliseconds(60000)), TimeNs(std::chrono::milliseconds(0)),
                                TimeNs(std::chrono::milliseconds(-1))}));
  EXPECT_EQ(std::get<Float64Column>(frame.fields[1].values), (Float64Column{3.0, 9007199254740992.0, 0.0}));
}

TEST(DecodeLogVolumeTest, NoBucketsGiveAnEmptyFrame) {
  auto frames = decode_log_volume(volume_answer({}));
  ASSERT_TRUE(frames.has_value());
  ASSERT_EQ(frames->front().fields.size(), 2u);
  EXPECT_EQ(frames->front().fields[0].size(), 0u);
  EXPECT_EQ(frames->front().fields[1].size(), 0u);
}

// One damaged answer with the exact message it must give; what labels the case when a test fails.
struct DecodeFault {
  const char* what;
  v1::QueryRecordsResponse answer;
  std::string message;
};

std::vector<DecodeFault> decode_faults() {
  std::vector<DecodeFault> faults;
  faults.push_back({"no results", v1::QueryRecordsResponse{}, "log count result missing"});
  {
    v1::QueryRecordsResponse answer;
    answer.add_aggregation_results()->set_name("Volume");
    faults.push_back({"name differs in case", answer, "log count result missing"});
  }
  {
    v1::QueryRecordsResponse answer;
    answer.add_aggregation_results()->set_name("volume");
    faults.push_back({"no value", answer, "invalid log count result"});
    // push_back has already copied answer into the earlier case, so changing it here shapes the
    // next case without touching that one.
    answer.mutable_aggregation_results(0)->mutable_metric();
    faults.push_back({"metric value", answer, "invalid log count result"});
  }
  {
    auto answer = volume_answer({bucket_entry("0", "bad")});
    // The bucket's count is broken as well, which shows that the page token is checked before the
    // entries are read.
    answer.mutable_aggregation_results(0)->mutable_bucket()->set_next_page_token("p");
    faults.push_back({"paged", answer, "log count results are incomplete"});
  }
  {
    auto entry = bucket_entry("0", "1");
    entry.add_key_json("1");
    faults.push_back({"two keys", volume_answer({entry}), "invalid log time group"});
    entry.clear_key_json();
    faults.push_back({"no key", volume_answer({entry}), "invalid log time group"});
  }
  // This key and the next fit a signed 64-bit integer, so they pass the number check and fail
  // later, when they are turned into a time.
  faults.push_back(
      {"beyond calendar", volume_answer({bucket_entry("8210266876800000", "1")}), "invalid log timestamp"});
  faults.push_back(
      {"before calendar", volume_answer({bucket_entry("-8334601228800001", "1")}), "invalid log timestamp"});
  {
    v1::IndexAggregationEntry entry;
    entry.add_key_json("0");
    // The near miss "counts" must not be taken for "count". It stays in the entry as child 0, so
    // the real "count" added next is child 1.
    entry.add_children()->set_name("counts");
    faults.push_back({"no count child", volume_answer({entry}), "log count missing"});
    entry.add_children()->set_name("count");
    faults.push_back({"count without value", volume_answer({entry}), "invalid log count metric"});
    entry.mutable_children(1)->mutable_bucket();
    faults.push_back({"count as buckets", volume_answer({entry}), "invalid log count metric"});
  }
  faults.push_back({"no count value", volume_answer({bucket_entry("0", std::nullopt)}), "log count value missing"});
  // 9007199254740993 is 2^53 + 1, the first whole number a double cannot hold; it would be shown
  // as 9007199254740992. That lower value is still accepted, as BucketsInStoreOrder shows.
  faults.push_back({"count above 2^53", volume_answer({bucket_entry("0", "9007199254740993")}),
                    "log count exceeds exact Grafana Float64 precision"});
  // The key is checked before the count, and the first faulty bucket decides.
  faults.push_back({"first fault wins", volume_answer({bucket_entry("0", "1"), bucket_entry("[1]", std::nullopt)}),
                    "invalid type: array, expected i64"});
  return faults;
}

TEST(DecodeLogVolumeTest, StrictChecksInOrder) {
  for (const auto& fault : decode_faults()) {
    auto frames = decode_log_volume(fault.answer);
    ASSERT_FALSE(frames.has_value()) << fault.what;
    EXPECT_EQ(frames.error().message(), fault.message) << fault.what;
  }
}

TEST(DecodeLogVolumeTest, KeysAndCountsMustBeJsonIntegers) {
  // Some of these are valid JSON but not integers, such as 1.5, 1e3 and true. 9223372036854775808
  // is one above the signed 64-bit maximum, and "12 x" has text after the number.
  for (const char* key : {R"("60000")", "1.5", "1e3", "9223372036854775808", "12 x", "", "true"}) {
    auto frames = decode_log_volume(volume_answer({bucket_entry(key, "1")}));
    EXPECT_FALSE(frames.has_value()) << key;
  }
  // The smallest signed 64-bit key is read, then refused as a date.
  EXPECT_EQ(decode_log_volume(volume_answer({bucket_entry("-9223372036854775808", "1")})).error().message(),
            "invalid log timestamp");
  // The counterpart that must succeed: same helpers, same count, good key. It shows that the
  // refusals above come from the key.
  EXPECT_TRUE(decode_log_volume(volume_answer({bucket_entry("60000", "1")})).has_value());
  // Counts are unsigned, so -1 fails although it is accepted as a key. 18446744073709551616 is one
  // above the unsigned 64-bit maximum.
  for (const char* count : {"-1", "1.0", R"("1")", "null", "18446744073709551616"}) {
    auto frames = decode_log_volume(volume_answer({bucket_entry("0", count)}));
    EXPECT_FALSE(frames.has_value()) << count;
  }
}

TEST(DecodeLogVolumeTest, EncodesAsArrow) {
  auto frames = decode_log_volume(volume_answer({bucket_entry("1000", "4"), bucket_entry("2000", "5")}));
  ASSERT_TRUE(frames.has_value());
  auto bytes = platform::backend::encode_arrow_ipc(frames->front(), "C");
  ASSERT_TRUE(bytes.has_value()) << bytes.error();
  auto decoded = testing::arrow::read_frame(*bytes);
  ASSERT_TRUE(decoded.has_value()) << decoded.error();
  EXPECT_EQ(decoded->name, "Log volume");
  ASSERT_EQ(decoded->fields.size(), 2u);
  // The key 2000 is in milliseconds and the Arrow column in nanoseconds, hence 2,000,000,000.
  EXPECT_EQ(decoded->fields[0].values[1], testing::arrow::Value(std::int64_t{2'000'000'000}));
  EXPECT_EQ(decoded->fields[1].values[0], testing::arrow::Value(4.0));
  EXPECT_FALSE(decoded->meta.has_value());
}

}  // namespace
}  // namespace prax::grafana
