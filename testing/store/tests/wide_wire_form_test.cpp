#include "testing_store/wide_wire_form.hpp"

#include <string>

#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include "sorvik/v1/sorvik.pb.h"
#include "testing_store/event_script.hpp"

namespace testing::store {
namespace {

using google::protobuf::util::MessageDifferencer;
namespace v1 = sorvik::v1;

// An event touching every kind of field the store's answers use: ids, texts, bytes, a
// float, truth values, optional and repeated fields, nested messages and oneofs.
v1::ServerConnectionEvent rich_event() {
  v1::QueryRecordsResponse answer;
  answer.set_next_page_token(std::string("\x00\xff", 2));
  v1::QueryRecordHit* hit = answer.add_hits();
  hit->mutable_address()->set_path("logs/1");
  hit->set_object_version(UINT64_MAX);
  hit->set_score(0.25f);
  v1::IndexAggregationResult* series = answer.add_aggregation_results();
  series->set_name("series");
  v1::IndexAggregationEntry* entry = series->mutable_bucket()->add_entries();
  entry->add_key_json("\"a\"");
  entry->add_key_json(std::string(300, 'k'));  // a length of two bytes
  entry->set_document_count(3);
  entry->add_children()->mutable_metric()->set_value_json("");
  return operation_result_event(1234567, answer);
}

TEST(WideWireFormTest, WidthOneIsTheSerialisersOwnForm) {
  const v1::ServerConnectionEvent event = rich_event();
  EXPECT_EQ(wide_wire_form(event, 1), event.SerializeAsString());
}

TEST(WideWireFormTest, WiderPrefixesHoldTheSameMessage) {
  const v1::ServerConnectionEvent event = rich_event();
  const std::string shortest = event.SerializeAsString();
  for (int width = 2; width <= 10; ++width) {
    SCOPED_TRACE(width);
    const std::string wide = wide_wire_form(event, width);
    EXPECT_GT(wide.size(), shortest.size());
    v1::ServerConnectionEvent parsed;
    // protobuf's own parser reads keys and lengths of at most five bytes.
    ASSERT_EQ(parsed.ParseFromString(wide), width <= 5);
    if (width <= 5) {
      EXPECT_TRUE(MessageDifferencer::Equals(parsed, event));
    }
  }
}

TEST(WideWireFormTest, VarintsTakeTheirWidthWithContinuationBytes) {
  EXPECT_EQ(wide_varint(0x2a, 6), std::string("\xaa\x80\x80\x80\x80\x00", 6));
  EXPECT_EQ(wide_varint(0, 10), std::string("\x80\x80\x80\x80\x80\x80\x80\x80\x80\x00", 10));
  EXPECT_EQ(wide_varint(300, 1), std::string("\xac\x02", 2));  // never shorter than its shortest form
  EXPECT_EQ(wide_varint(300, 3), std::string("\xac\x82\x00", 3));
}

}  // namespace
}  // namespace testing::store
