/*
 * Pins down the JSON that frame metadata is written as, from an empty value to one with every
 * member set. Tests of frame_meta_json compare exact text, so key order and spacing count, while
 * the test of to_json compares parsed values. The last test feeds in text that JSON cannot carry
 * and expects an error value back.
 */
#include "backend/frame_meta.hpp"

#include <gtest/gtest.h>

namespace platform::backend {
namespace {

TEST(FrameMetaTest, EmptyMetaWritesOnlyTypeVersion) {
  EXPECT_EQ(frame_meta_json(FrameMeta{}).value(), R"({"typeVersion":[0,0]})");
}

TEST(FrameMetaTest, SignalFrameMetaIsCompactWithSortedKeys) {
  FrameMeta meta;
  // The keys go in unsorted, so the expected order hasMore, nextPageToken, praxSignal shows that
  // sorting reaches this nested object too.
  meta.custom = nlohmann::json{{"praxSignal", "logs"}, {"nextPageToken", {97, 98, 99}}, {"hasMore", true}};
  meta.preferred_visualisation_type = VisualisationType::logs;
  meta.notices.push_back({NoticeSeverity::warning, "More results are available."});
  EXPECT_EQ(frame_meta_json(meta).value(),
            R"({"custom":{"hasMore":true,"nextPageToken":[97,98,99],"praxSignal":"logs"},)"
            R"("notices":[{"severity":"warning","text":"More results are available."}],)"
            R"("preferredVisualisationType":"logs","typeVersion":[0,0]})");
}

TEST(FrameMetaTest, EveryMemberUsesTheHostsKey) {
  FrameMeta meta{.type = "timeseries-multi",
                 .type_version = {0, 1},
                 .path = "p",
                 .path_separator = "/",
                 .custom = nlohmann::json::object(),
                 .notices = {{NoticeSeverity::info, "i"}, {NoticeSeverity::error, "e"}},
                 .channel = "ds/x",
                 .preferred_visualisation_type = VisualisationType::node_graph,
                 .executed_query_string = "q"};
  // Comparing parsed values ignores key order and whitespace. The empty custom object must still
  // appear as {}, unlike an unset one, which is left out.
  EXPECT_EQ(to_json(meta), nlohmann::json::parse(R"({"type":"timeseries-multi","typeVersion":[0,1],"path":"p",
      "pathSeparator":"/","custom":{},"notices":[{"severity":"info","text":"i"},{"severity":"error","text":"e"}],
      "channel":"ds/x","preferredVisualisationType":"nodeGraph","executedQueryString":"q"})"));
}

TEST(FrameMetaTest, EnumTexts) {
  EXPECT_EQ(to_string(NoticeSeverity::warning), "warning");
  EXPECT_EQ(to_string(VisualisationType::trace), "trace");
  EXPECT_EQ(to_string(VisualisationType::flamegraph), "flamegraph");
}

TEST(FrameMetaTest, InvalidUtf8IsAnErrorNotAnException) {
  FrameMeta meta;
  // The byte 0xff never occurs in valid UTF-8. The space after it ends the hex escape, which would
  // otherwise take in the next b.
  meta.executed_query_string = std::string("bad \xff byte");
  const auto result = frame_meta_json(meta);
  ASSERT_FALSE(result.has_value());
  EXPECT_NE(result.error().find("frame metadata cannot be written as JSON"), std::string::npos);
}

}  // namespace
}  // namespace platform::backend
