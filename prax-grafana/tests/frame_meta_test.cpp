/*
 * Pins down what frame_meta puts on a frame: the custom JSON, the preferred view and the notice
 * about further pages. Two tests compare the custom JSON as dumped text, so a renamed, added or
 * dropped key fails them. The view follows from the signal name, while the page token decides both
 * hasMore and the notice.
 */
#include "prax_grafana/common/frame_meta.hpp"

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace prax::grafana {
namespace {

using platform::backend::NoticeSeverity;
using platform::backend::VisualisationType;

constexpr std::array<std::string_view, 1> kLogsFields{"labels"};
constexpr std::array<std::string_view, 4> kTraceFields{"serviceTags", "tags", "logs", "references"};

TEST(PluginFrameMetaTest, EmptyTokenHasNoMoreAndNoNotice) {
  const auto meta = frame_meta("logs", {}, kLogsFields, false);
  ASSERT_TRUE(meta.custom.has_value());
  EXPECT_EQ(
      meta.custom->dump(),
      R"({"completeTrace":false,"hasMore":false,"nextPageToken":[],"praxJsonFields":["labels"],"praxSignal":"logs"})");
  EXPECT_EQ(meta.preferred_visualisation_type, VisualisationType::logs);
  EXPECT_TRUE(meta.notices.empty());
  // The || chain is true as soon as one of the five is set, so a single check shows that none of
  // them is filled in.
  EXPECT_FALSE(meta.type || meta.path || meta.path_separator || meta.channel || meta.executed_query_string);
}

TEST(PluginFrameMetaTest, TokenTravelsAsByteNumbersWithWarning) {
  // The explicit length 5 keeps the NUL byte, which would otherwise end the string. The byte 0xff
  // must come out as 255, so it has to be read as unsigned.
  const std::string token("abc\0\xff", 5);
  const auto meta = frame_meta("logs", token, kLogsFields, true);
  ASSERT_TRUE(meta.custom.has_value());
  EXPECT_EQ((*meta.custom)["nextPageToken"].dump(), "[97,98,99,0,255]");
  EXPECT_EQ((*meta.custom)["hasMore"], true);
  // A frame with a further page never claims to show a complete trace.
  EXPECT_EQ((*meta.custom)["completeTrace"], false);
  ASSERT_EQ(meta.notices.size(), 1u);
  EXPECT_EQ(meta.notices[0].severity, NoticeSeverity::warning);
  EXPECT_EQ(meta.notices[0].text,
            "More results are available. Use nextPageToken with the same query to request the next page.");
}

TEST(PluginFrameMetaTest, TraceFrameShowsCompleteTrace) {
  // The last argument asks for a complete trace, and it is honoured here because the token is
  // empty.
  const auto meta = frame_meta("traces", {}, kTraceFields, true);
  ASSERT_TRUE(meta.custom.has_value());
  EXPECT_EQ(meta.custom->dump(),
            R"({"completeTrace":true,"hasMore":false,"nextPageToken":[],)"
            R"("praxJsonFields":["serviceTags","tags","logs","references"],"praxSignal":"traces"})");
  EXPECT_EQ(meta.preferred_visualisation_type, VisualisationType::trace);
  EXPECT_TRUE(meta.notices.empty());
}

TEST(PluginFrameMetaTest, OnlyTheExactSignalLogsPrefersTheLogsView) {
  EXPECT_EQ(frame_meta("Logs", {}, kLogsFields, false).preferred_visualisation_type, VisualisationType::trace);
}

}  // namespace
}  // namespace prax::grafana
