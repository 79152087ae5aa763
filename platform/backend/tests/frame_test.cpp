/*
 * Checks that the size of a field and the row count of a frame follow from the stored columns, and
 * that check_field_lengths accepts equal columns and describes the first mismatch it is given
 * here. Columns of different value types are mixed on purpose, since the length rule must hold
 * across types.
 */
#include "backend/frame.hpp"

#include <gtest/gtest.h>

namespace platform::backend {
namespace {

TEST(FrameTest, SizeAndRowCountFollowTheColumns) {
  Frame frame{.name = "f",
              .fields = {{.name = "Time", .values = TimeColumn{TimeNs{}, TimeNs{}}},
                         {.name = "v", .values = NullableFloat64Column{1.0, std::nullopt}}}};
  EXPECT_EQ(frame.fields[0].size(), 2u);
  EXPECT_EQ(frame.fields[1].size(), 2u);
  EXPECT_EQ(frame.row_count(), 2u);
  // A frame without fields has no column to take a length from and counts as zero rows.
  EXPECT_EQ(Frame{}.row_count(), 0u);
}

TEST(FrameTest, EqualLengthsPass) {
  EXPECT_TRUE(check_field_lengths(Frame{.name = "none"}).has_value());
  Frame frame{.name = "f",
              .fields = {{.name = "a", .values = StringColumn{"x", "y"}},
                         {.name = "b", .values = UInt64Column{1, 2}},
                         {.name = "c", .values = Int32Column{3, 4}}}};
  EXPECT_TRUE(check_field_lengths(frame).has_value());
  Frame empty{.name = "e", .fields = {{.name = "a", .values = StringColumn{}}, {.name = "b", .values = TimeColumn{}}}};
  EXPECT_TRUE(check_field_lengths(empty).has_value());
}

TEST(FrameTest, DifferentLengthsNameTheFrameAndField) {
  // Fields 0 and 1 agree on two values and field 2 has one, so the message must name field 2 and
  // compare it with field 0.
  Frame frame{.name = "Logs",
              .fields = {{.name = "timestamp", .values = TimeColumn{TimeNs{}, TimeNs{}}},
                         {.name = "body", .values = StringColumn{"a", "b"}},
                         {.name = "severity", .values = StringColumn{"info"}}}};
  const auto result = check_field_lengths(frame);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(),
            "frame \"Logs\" has fields of different lengths: field 2 \"severity\" has 1 values, field 0 "
            "\"timestamp\" has 2");
}

}  // namespace
}  // namespace platform::backend
