/*
 * Checks the JSON lines the log layer writes for events: key order, name clashes, timestamps,
 * broken UTF-8 and concurrent use. The fixture installs a subscriber whose layer appends each line
 * to a vector, and the tests emit events and parse what was collected. Timestamp formatting and
 * the stderr writer are tested on their own, without the fixture.
 */
#include "telemetry/json_log_layer.hpp"

#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include "telemetry/event.hpp"
#include "telemetry/span.hpp"
#include "telemetry/subscriber.hpp"

namespace platform::telemetry {
namespace {

using namespace std::chrono;

// A subscriber with one JSON log layer whose lines land in `lines`.
class JsonLogFixtureTest : public ::testing::Test {
 protected:
  JsonLogFixtureTest() {
    std::vector<std::unique_ptr<Layer>> layers;
    // The callback may run on several threads at once, as in the concurrency test, so the vector
    // is guarded by mutex_.
    layers.push_back(std::make_unique<JsonLogLayer>([this](std::string_view line) {
      std::lock_guard lock(mutex_);
      lines_.emplace_back(line);
    }));
    subscriber_ = std::make_shared<Subscriber>(std::move(layers));
    scope_.emplace(subscriber_);
  }

  std::vector<std::string> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }

  std::mutex mutex_;
  std::vector<std::string> lines_;
  std::shared_ptr<Subscriber> subscriber_;
  // Declared last so that it is destroyed first: the override is removed while the subscriber, the
  // lines and the mutex that the callback uses still exist.
  std::optional<ScopedSubscriber> scope_;
};

// The last case lies before the epoch: -1 microsecond must round down to second -1 with fraction
// 999999. Dividing towards zero would give second 0 and a negative fraction.
TEST(TimestampTest, SixFractionalDigitsInUtcWithZ) {
  const struct {
    system_clock::time_point time;
    const char* text;
  } cases[] = {
      {system_clock::time_point{}, "1970-01-01T00:00:00.000000Z"},
      {system_clock::time_point{seconds{1136214245} + microseconds{7}}, "2006-01-02T15:04:05.000007Z"},
      {system_clock::time_point{seconds{1136214245} + nanoseconds{999'999'999}},
       "2006-01-02T15:04:05.999999Z"},  // truncated, never rounded into the next second
      {system_clock::time_point{microseconds{-1}}, "1969-12-31T23:59:59.999999Z"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_timestamp(c.time), c.text);
}

TEST_F(JsonLogFixtureTest, LineCarriesHostKeysFieldsInOrderAndTheSpan) {
  Span span = Span::open("prax_phase", "prax_profile", Level::info, {{"phase", std::string("native_query")}});
  span.record("outcome", std::string("ok"));
  emit_event(Level::info, "prax_profile", std::string_view("Prax query phase"),
             {{"request_id", std::uint64_t{3}},
              {"elapsed_us", std::int64_t{-1}},
              {"ratio", 0.25},
              {"done", true},
              {"event", std::string("end")}},
             &span);
  // The local variable hides the method of the same name, hence the explicit this.
  const auto lines = this->lines();
  ASSERT_EQ(lines.size(), 1u);
  const std::string& line = lines[0];
  ASSERT_EQ(line.back(), '\n');
  ASSERT_EQ(line.find('\n'), line.size() - 1);  // exactly one line

  // ordered_json keeps the keys as they stand in the text; plain nlohmann::json sorts them, which
  // would make the order check below meaningless.
  const auto json = nlohmann::ordered_json::parse(line);
  std::vector<std::string> keys;
  for (const auto& [key, value] : json.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"@level", "@message", "@timestamp", "target", "request_id", "elapsed_us",
                                            "ratio", "done", "event", "span"}));
  EXPECT_EQ(json["@level"], "info");
  EXPECT_EQ(json["@message"], "Prax query phase");
  EXPECT_EQ(json["target"], "prax_profile");
  EXPECT_EQ(json["request_id"], 3);
  EXPECT_EQ(json["elapsed_us"], -1);
  EXPECT_EQ(json["ratio"], 0.25);
  EXPECT_EQ(json["done"], true);
  // The span object holds its name, then the field given at opening, then the one recorded later.
  EXPECT_EQ(json["span"],
            nlohmann::ordered_json::parse(R"({"name":"prax_phase","phase":"native_query","outcome":"ok"})"));
  const std::string timestamp = json["@timestamp"];
  // Ten characters of date, T, eight of time, a dot, six digits and Z make 27, which puts the dot
  // at index 19.
  ASSERT_EQ(timestamp.size(), 27u);
  EXPECT_EQ(timestamp[19], '.');
  EXPECT_EQ(timestamp.back(), 'Z');
}

// An event field whose name is taken by one of the line's own keys is written with the prefix
// "fields." instead of overwriting it. This holds for "span" even when the event has no span, and
// a missing message becomes an empty string.
TEST_F(JsonLogFixtureTest, EventWithoutMessageOrSpanAndClashingFieldNames) {
  emit_event(Level::warn, "t", std::nullopt,
             {{"target", std::string("mine")}, {"@level", std::string("x")}, {"span", std::int64_t{1}}});
  const auto json = nlohmann::json::parse(lines().at(0));
  EXPECT_EQ(json["@level"], "warn");
  EXPECT_EQ(json["@message"], "");
  EXPECT_EQ(json["target"], "t");
  EXPECT_EQ(json["fields.target"], "mine");
  EXPECT_EQ(json["fields.@level"], "x");
  EXPECT_EQ(json["fields.span"], 1);
  EXPECT_FALSE(json.contains("span"));
}

TEST_F(JsonLogFixtureTest, SpanFieldCalledNameDoesNotHideTheSpanName) {
  Span span = Span::open("prax_query", "t", Level::info, {{"name", std::string("mine")}});
  emit_event(Level::info, "t", std::nullopt, {}, &span);
  const auto json = nlohmann::json::parse(lines().at(0));
  EXPECT_EQ(json["span"]["name"], "prax_query");
  EXPECT_EQ(json["span"]["fields.name"], "mine");
}

// nlohmann's dump throws on invalid UTF-8 by default, so the layer has to replace bad bytes. Here
// 0xff becomes U+FFFD, which is EF BF BD in UTF-8; in the field, 0xc3 opens a two-byte sequence
// that 0x28 cannot continue.
TEST_F(JsonLogFixtureTest, InvalidUtf8IsReplacedNotThrown) {
  emit_event(Level::info, "t", std::string_view("bad \xff byte"), {{"s", std::string("\xc3\x28")}});
  const auto json = nlohmann::json::parse(lines().at(0));
  EXPECT_EQ(json["@message"], "bad \xEF\xBF\xBD byte");
}

TEST_F(JsonLogFixtureTest, SpansAloneWriteNothing) {
  { Span span = Span::open("s", "t", Level::info); }
  EXPECT_TRUE(lines().empty());
}

TEST_F(JsonLogFixtureTest, ConcurrentEventsGiveWholeLines) {
  constexpr int kThreads = 8;
  constexpr int kEventsEach = 250;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kEventsEach; ++i) {
        // The 200 bytes of padding make lines long enough for a mix-up between threads to show as
        // broken JSON.
        emit_event(Level::info, "t", std::string_view("m"),
                   {{"thread", std::int64_t{t}}, {"i", std::int64_t{i}}, {"padding", std::string(200, 'x')}});
      }
    });
  }
  for (auto& thread : threads) thread.join();
  const auto lines = this->lines();
  // 8 threads with 250 events each must give exactly 2000 lines, none lost or merged.
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kEventsEach));
  for (const auto& line : lines) {
    ASSERT_EQ(line.find('\n'), line.size() - 1);
    ASSERT_TRUE(nlohmann::json::accept(line)) << line;
  }
}

TEST(StderrWriterTest, WritesTheWholeLineToFileDescriptorTwo) {
  // Point stderr at a pipe for the duration of the test and read back what arrived.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // Keeps a second descriptor for the real stderr so that it can be put back after the write.
  const int saved = ::dup(STDERR_FILENO);
  ASSERT_GE(saved, 0);
  ASSERT_GE(::dup2(fds[1], STDERR_FILENO), 0);
  write_line_to_stderr("{\"@level\":\"info\"}\n");
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  ::close(fds[1]);
  char buffer[64] = {};
  // The line is far smaller than a pipe's buffer, so it could be written before anyone read, and
  // one read returns all of it.
  const ssize_t got = ::read(fds[0], buffer, sizeof buffer);
  ::close(fds[0]);
  // read returns -1 on failure, which must not be turned into a huge length.
  EXPECT_EQ(std::string(buffer, got > 0 ? static_cast<std::size_t>(got) : 0), "{\"@level\":\"info\"}\n");
}

}  // namespace
}  // namespace platform::telemetry
