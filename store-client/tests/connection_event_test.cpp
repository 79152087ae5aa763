// The driver's decoding of received events: the same refusals as the generated decoding,
// and a records answer kept as its bytes that stand for exactly what the generated parse
// builds, whatever form the event takes.

#include "store_client/connection_event.hpp"

#include <random>
#include <string>
#include <vector>

#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include "sorvik/v1/sorvik.pb.h"
#include "store_client/wire_decode.hpp"
#include "wire_test_bytes.hpp"

namespace store_client {
namespace {

using namespace wire_test;
namespace v1 = sorvik::v1;
using google::protobuf::util::MessageDifferencer;

// A small metric answer: one series bucket with one time bucket and a value, a hit and a token.
v1::QueryRecordsResponse small_answer(const std::string& token) {
  v1::QueryRecordsResponse answer;
  answer.set_next_page_token(token);
  answer.add_hits()->mutable_address()->set_path("metrics/1");
  v1::IndexAggregationResult* series = answer.add_aggregation_results();
  series->set_name("series");
  v1::IndexAggregationEntry* entry = series->mutable_bucket()->add_entries();
  entry->add_key_json("\"s1\"");
  entry->set_document_count(2);
  entry->add_children()->mutable_metric()->set_value_json("1.5");
  return answer;
}

std::string answer_bytes(const std::string& token) { return small_answer(token).SerializeAsString(); }

// The received event turned back into what the generated parse gives: the kept answer
// parsed into the OperationResult's result.
v1::ServerConnectionEvent as_generated(const ReceivedConnectionEvent& received) {
  v1::ServerConnectionEvent event = received.event;
  if (received.records_answer) {
    auto answer = received.records_answer->parse();
    EXPECT_TRUE(answer) << answer.error().error_message();
    if (answer) *event.mutable_operation_result()->mutable_query_records_response() = std::move(*answer);
  }
  return event;
}

// Both decodings of `wire` agree: the same refusal, or the same event with any records
// answer kept as bytes and never left in the parsed event.
void expect_same_as_generated(const std::string& wire, const std::string& name) {
  SCOPED_TRACE(name);
  auto generated = decode_server_connection_event(wire);
  auto received = decode_received_connection_event(wire);
  ASSERT_EQ(received.has_value(), generated.has_value());
  if (!generated) {
    EXPECT_EQ(received.error().error_code(), generated.error().error_code());
    EXPECT_EQ(received.error().error_message(), generated.error().error_message());
    return;
  }
  const bool holds_answer =
      generated->has_operation_result() && generated->operation_result().has_query_records_response();
  EXPECT_EQ(received->records_answer.has_value(), holds_answer);
  if (received->event.has_operation_result()) {
    EXPECT_FALSE(received->event.operation_result().has_query_records_response());
  }
  EXPECT_TRUE(MessageDifferencer::Equals(as_generated(*received), *generated));
}

TEST(ConnectionEventTest, EveryFormOfAnEventDecodesAsTheGeneratedParseDoes) {
  const std::string answer = answer_bytes("t1");
  const std::string other = answer_bytes("t2");
  struct Case {
    const char* name;
    std::string wire;
  };
  const std::vector<Case> cases{
      {"as the store writes it", lfield(5, vfield(1, 7) + lfield(30, answer))},
      {"answer before the id", lfield(5, lfield(30, answer) + vfield(1, 7))},
      {"id twice, the last counts", lfield(5, vfield(1, 7) + vfield(1, 8) + lfield(30, answer))},
      {"no id", lfield(5, lfield(30, answer))},
      {"empty answer", lfield(5, vfield(1, 7) + lfield(30, ""))},
      {"answer in two runs, merged", lfield(5, vfield(1, 7) + lfield(30, answer) + lfield(30, other))},
      {"result in two runs, merged", lfield(5, vfield(1, 7) + lfield(30, answer)) + lfield(5, lfield(30, other))},
      {"another result replaced by the answer", lfield(5, vfield(1, 7) + lfield(15, "") + lfield(30, answer))},
      {"the answer replaced by another result", lfield(5, vfield(1, 7) + lfield(30, answer) + lfield(15, ""))},
      {"the result replaced by another event", lfield(5, lfield(30, answer)) + lfield(11, vfield(1, 7))},
      {"another event replaced by the result", lfield(11, vfield(1, 7)) + lfield(5, lfield(30, answer))},
      {"unknown field in the result", lfield(5, vfield(1, 7) + lfield(30, answer) + vfield(900, 1))},
      {"unknown field in the event", lfield(5, vfield(1, 7) + lfield(30, answer)) + vfield(900, 1)},
      {"unknown field in the answer", lfield(5, lfield(30, answer + vfield(900, 3)))},
      {"a result without the answer", lfield(5, vfield(1, 7) + lfield(15, ""))},
      {"an empty result", lfield(5, vfield(1, 7))},
      {"a finished event", lfield(11, vfield(1, 7))},
      {"nothing", ""},
      {"wrong wire type in the answer", lfield(5, lfield(30, vfield(3, 1)))},
      {"text of the answer not UTF-8", lfield(5, lfield(30, lfield(5, lfield(1, bytes({0xC0, 0x80})))))},
      {"over-long varint in the answer",
       lfield(5,
              lfield(30, lfield(1, key(2, 0) + bytes({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x02}))))},
      {"answer length past the end", lfield(5, key(30, 2) + varint(answer.size() + 1) + answer)},
      {"broken field after the answer", lfield(5, lfield(30, answer)) + vfield(0, 1)},
  };
  for (const Case& c : cases) expect_same_as_generated(c.wire, c.name);
}

TEST(ConnectionEventTest, AnAnswerAsTheStoreWritesItIsKeptByteForByte) {
  // A document count written with a redundant continuation byte: valid, but a parsed and
  // re-serialised answer would come out one byte shorter.
  const std::string answer = lfield(5, lfield(2, lfield(1, key(3, 0) + bytes({0x85, 0x00}))));
  const std::string wire = lfield(5, vfield(1, 7) + lfield(30, answer));
  auto received = decode_received_connection_event(wire);
  ASSERT_TRUE(received) << received.error().error_message();
  ASSERT_TRUE(received->records_answer);
  EXPECT_EQ(received->records_answer->bytes(), answer);
  EXPECT_EQ(received->event.operation_result().operation_id(), 7u);
  EXPECT_EQ(received->event.operation_result().result_case(), v1::OperationResult::RESULT_NOT_SET);
  expect_same_as_generated(wire, "redundant continuation byte");
}

// Every prefix and random byte flips of an event holding an answer: both decodings agree
// on every one of them.
TEST(ConnectionEventTest, MangledEventsDecodeOrFailAsTheGeneratedParseDoes) {
  const std::string wire = lfield(5, vfield(1, 42) + lfield(30, answer_bytes("tok")));
  for (std::size_t length = 0; length <= wire.size(); ++length) {
    expect_same_as_generated(wire.substr(0, length), "prefix of " + std::to_string(length));
  }
  std::mt19937 random(11);
  for (int round = 0; round < 2000; ++round) {
    std::string mangled = wire;
    mangled[random() % mangled.size()] = static_cast<char>(random() & 0xFF);
    expect_same_as_generated(mangled, "flip round " + std::to_string(round));
  }
}

}  // namespace
}  // namespace store_client
