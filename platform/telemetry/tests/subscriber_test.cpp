/*
 * Checks what a subscriber sees of spans and events: their order, parents, fields and lifetimes.
 * Most tests create a TestSubscriber, which is the current subscriber while it lives, open spans
 * or emit events through the free API, and then read the recorded items back. A span is reported
 * closed once its last handle is released and its children have closed, so many tests release
 * handles in a deliberate order before reading. The final test installs the process-wide default,
 * which cannot be replaced afterwards.
 */
#include "telemetry/subscriber.hpp"

#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "telemetry/event.hpp"
#include "telemetry/span.hpp"
#include "testing_telemetry/test_subscriber.hpp"

namespace platform::telemetry {
namespace {

using Kind = RecordedItem::Kind;

TEST(SubscriberTest, SpanOpensRecordsAndClosesInOrder) {
  TestSubscriber telemetry;
  SpanId id = kNoSpan;
  {
    // The inner block ends the handle's life, and its destructor produces the span_closed item
    // checked below.
    Span span = Span::open("prax_phase", "prax_profile", Level::info, {{"phase", std::string("native_query")}});
    ASSERT_FALSE(span.is_none());
    id = span.id();
    span.record("outcome", std::string("ok"));
    EXPECT_EQ(telemetry.span_fields(id),
              (FieldList{{"phase", std::string("native_query")}, {"outcome", std::string("ok")}}));
  }
  const auto items = telemetry.items();
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0].kind, Kind::span_opened);
  EXPECT_EQ(items[0].name, "prax_phase");
  EXPECT_EQ(items[0].target, "prax_profile");
  EXPECT_EQ(items[0].parent, kNoSpan);
  // The opening item holds just the fields passed to open; the later record call arrives as an
  // item of its own, while span_fields above shows both merged.
  EXPECT_EQ(items[0].fields, (FieldList{{"phase", std::string("native_query")}}));
  EXPECT_EQ(items[1].kind, Kind::span_recorded);
  EXPECT_EQ(items[1].fields, (FieldList{{"outcome", std::string("ok")}}));
  EXPECT_EQ(items[2].kind, Kind::span_closed);
  EXPECT_EQ(items[2].span, id);
  EXPECT_FALSE(telemetry.span_fields(id).has_value());  // gone from the registry
}

TEST(SubscriberTest, RecordingTheSameFieldTwiceKeepsItsPlace) {
  TestSubscriber telemetry;
  Span span = Span::open("s", "t", Level::info, {{"a", std::int64_t{1}}, {"b", true}});
  // The new value replaces the old one in position: {a: 1, b: true} becomes {a: 2, b: true}, not
  // {b: true, a: 2}.
  span.record("a", std::int64_t{2});
  EXPECT_EQ(telemetry.span_fields(span.id()), (FieldList{{"a", std::int64_t{2}}, {"b", true}}));
}

TEST(SubscriberTest, ParentStaysOpenUntilItsChildrenClose) {
  TestSubscriber telemetry;
  Span parent = Span::open("parent", "t", Level::info);
  Span child = Span::open("child", "t", Level::info, {}, &parent);
  const SpanId parent_id = parent.id();
  const SpanId child_id = child.id();
  EXPECT_EQ(telemetry.spans().at(1).parent, parent_id);

  parent.close();  // handle gone, but the child still holds the parent
  EXPECT_TRUE(telemetry.span_fields(parent_id).has_value());
  child.close();

  std::vector<SpanId> closed;
  for (const auto& item : telemetry.items()) {
    if (item.kind == Kind::span_closed) closed.push_back(item.span);
  }
  // The parent's handle was released first, yet its close is reported second, right after the
  // child's.
  EXPECT_EQ(closed, (std::vector<SpanId>{child_id, parent_id}));
}

TEST(SubscriberTest, CloneKeepsTheSpanOpenAndMovedFromHandlesAreNone) {
  TestSubscriber telemetry;
  Span first = Span::open("s", "t", Level::info);
  const SpanId id = first.id();
  // Both handles share one span ID, so closing the first must not end the span.
  Span second = first.clone();
  first.close();
  EXPECT_TRUE(telemetry.span_fields(id).has_value());

  Span moved = std::move(second);
  EXPECT_TRUE(second.is_none());  // NOLINT(bugprone-use-after-move): checked on purpose
  second.record("x", true);       // a none span ignores records
  // By now `moved` is the sole remaining handle, so this assignment closes the span.
  moved = Span();                 // assigning over a handle releases it
  EXPECT_FALSE(telemetry.span_fields(id).has_value());

  int closes = 0;
  for (const auto& item : telemetry.items()) closes += item.kind == Kind::span_closed;
  // Three variables held the span in turn, but its end is reported a single time.
  EXPECT_EQ(closes, 1);
}

TEST(SubscriberTest, EventsCarryTheirExplicitParentAndTypedFields) {
  TestSubscriber telemetry;
  Span span = Span::open("s", "t", Level::info);
  emit_event(Level::warn, "t", std::string_view("hello"),
             {{"i", std::int64_t{-3}}, {"u", std::uint64_t{7}}, {"f", 1.5}, {"b", false}, {"s", std::string("x")}},
             &span);
  // The span is still open here, but no parent is passed, so the event must have none: open spans
  // are not picked up implicitly.
  emit_event(Level::info, "t", std::nullopt, {});

  const auto events = telemetry.events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].parent, span.id());
  EXPECT_EQ(events[0].level, Level::warn);
  EXPECT_EQ(events[0].message, "hello");
  EXPECT_EQ(events[0].fields.size(), 5u);
  // std::get throws when another alternative is held, so these lines also prove that signed and
  // unsigned integers keep their own types.
  EXPECT_EQ(std::get<std::int64_t>(events[0].fields[0].value), -3);
  EXPECT_EQ(std::get<std::uint64_t>(events[0].fields[1].value), 7u);
  EXPECT_EQ(events[1].parent, kNoSpan);
  EXPECT_FALSE(events[1].message.has_value());
}

TEST(SubscriberTest, ChildSpansAndEventsFollowTheParentsSubscriber) {
  // A span opened under one subscriber keeps reporting there even after another one
  // became current: the parent, not ambient state, decides.
  auto first = std::make_unique<TestSubscriber>();
  Span parent = Span::open("parent", "t", Level::info);
  // From here `second` is current, so a child that looked up the current subscriber would be
  // recorded there and the emptiness check would fail.
  TestSubscriber second;
  Span child = Span::open("child", "t", Level::info, {}, &parent);
  emit_event(Level::info, "t", std::nullopt, {}, &child);
  EXPECT_EQ(first->spans().size(), 2u);
  EXPECT_EQ(first->events().size(), 1u);
  EXPECT_TRUE(second.items().empty());
  child.close();
  parent.close();
}

TEST(SubscriberTest, ConcurrentSpansGetDistinctIdsAndAllClose) {
  TestSubscriber telemetry;
  constexpr int kThreads = 8;
  constexpr int kSpansEach = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The workers use the subscriber created on the main thread; were the override visible to its
    // own thread only, no spans would be recorded.
    threads.emplace_back([] {
      for (int i = 0; i < kSpansEach; ++i) {
        Span span = Span::open("s", "t", Level::info);
        emit_event(Level::info, "t", std::nullopt, {}, &span);
      }
    });
  }
  // All workers must finish before the items are read, or the counts could miss spans still in
  // progress.
  for (auto& thread : threads) thread.join();
  // The set merges repeated IDs, so reaching 8 * 200 = 1600 entries proves that no two spans
  // shared one. Closes are counted per item instead, so a span closed twice would raise that
  // total.
  std::set<SpanId> opened;
  std::size_t closed = 0;
  for (const auto& item : telemetry.items()) {
    if (item.kind == Kind::span_opened) opened.insert(item.span);
    if (item.kind == Kind::span_closed) ++closed;
  }
  EXPECT_EQ(opened.size(), static_cast<std::size_t>(kThreads * kSpansEach));
  EXPECT_EQ(closed, opened.size());
}

TEST(SubscriberTest, GlobalDefaultInstallsOnlyOnce) {
  auto first = std::make_shared<Subscriber>();
  auto second = std::make_shared<Subscriber>();
  // Needs a process in which no default has been installed yet; a second run of this test in the
  // same process would stop here.
  ASSERT_TRUE(set_global_default(first));
  EXPECT_FALSE(set_global_default(second));
  EXPECT_EQ(current_subscriber(), first);
  {
    // A test override wins while it lives, then the default comes back.
    TestSubscriber telemetry;
    EXPECT_EQ(current_subscriber(), telemetry.subscriber());
  }
  EXPECT_EQ(current_subscriber(), first);
}

}  // namespace
}  // namespace platform::telemetry
