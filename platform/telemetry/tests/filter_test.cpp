/*
 * Checks that a target predicate, wrapped around a layer, decides which spans and events that
 * layer sees. One test calls the predicate directly, one sends accepted and rejected items through
 * a recording subscriber, and one asks the subscriber itself.
 */
#include "telemetry/filter.hpp"

#include <gtest/gtest.h>

#include "telemetry/event.hpp"
#include "telemetry/span.hpp"
#include "testing_telemetry/test_subscriber.hpp"

namespace platform::telemetry {
namespace {

using Kind = RecordedItem::Kind;

TEST(FilterTest, TargetEqualsMatchesExactlyAtAnyLevel) {
  const TargetPredicate accepts = target_equals("prax_profile");
  EXPECT_TRUE(accepts("prax_profile", Level::trace));
  EXPECT_TRUE(accepts("prax_profile", Level::error));
  // Neither a longer target that starts with the accepted one nor a shorter prefix of it counts as
  // a match.
  EXPECT_FALSE(accepts("prax_profile_extra", Level::info));
  EXPECT_FALSE(accepts("prax", Level::info));
  EXPECT_FALSE(accepts("", Level::info));
}

TEST(FilterTest, OnlyAcceptedSpansAndEventsReachTheLayer) {
  TestSubscriber telemetry(target_equals("prax_profile"));
  {
    Span accepted = Span::open("kept", "prax_profile", Level::info);
    Span rejected = Span::open("dropped", "grpc_server", Level::info);
    accepted.record("outcome", std::string("ok"));
    rejected.record("outcome", std::string("ok"));
    // The parents are crossed on purpose: the accepted event sits under the rejected span and the
    // other way round.
    emit_event(Level::info, "prax_profile", std::string_view("in"), {}, &rejected);
    emit_event(Level::error, "grpc_server", std::string_view("out"), {}, &accepted);
  }
  const auto items = telemetry.items();
  // Open, record, the "in" event and close remain; nothing from the rejected span or the "out"
  // event is recorded.
  ASSERT_EQ(items.size(), 4u);
  EXPECT_EQ(items[0].kind, Kind::span_opened);
  EXPECT_EQ(items[0].name, "kept");
  EXPECT_EQ(items[1].kind, Kind::span_recorded);
  EXPECT_EQ(items[1].span, items[0].span);
  // An event is judged by its own target, not by its parent span's.
  EXPECT_EQ(items[2].kind, Kind::event);
  EXPECT_EQ(items[2].message, "in");
  EXPECT_EQ(items[3].kind, Kind::span_closed);
  EXPECT_EQ(items[3].span, items[0].span);
}

TEST(FilterTest, EnabledReflectsTheFilter) {
  std::vector<std::unique_ptr<Layer>> layers;
  layers.push_back(with_filter(std::make_unique<TestLayer>(), target_equals("a")));
  Subscriber subscriber(std::move(layers));
  EXPECT_TRUE(subscriber.enabled("a", Level::debug));
  EXPECT_FALSE(subscriber.enabled("b", Level::debug));
}

}  // namespace
}  // namespace platform::telemetry
