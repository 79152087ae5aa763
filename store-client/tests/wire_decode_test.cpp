// The client's decoders of the store's answers: protobuf decoding rules, the strictness the
// generated parsers lack, the nesting budget, and refusal of malformed bytes.

#include "store_client/wire_decode.hpp"

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sorvik/v1/sorvik.pb.h"
#include "wire_test_bytes.hpp"

namespace store_client {
namespace {

using namespace wire_test;
namespace v1 = sorvik::v1;

v1::ServerConnectionEvent decode_event_ok(const std::string& wire) {
  auto decoded = decode_server_connection_event(wire);
  // The error is read only on failure, since a successful result has none to ask for.
  EXPECT_TRUE(decoded.has_value()) << (decoded ? "" : decoded.error().error_message());
  // After a failure the caller gets an empty event, so its own checks can still run and report.
  return decoded.value_or(v1::ServerConnectionEvent{});
}

void expect_event_fails(const std::string& wire, const std::string& text_part = "") {
  auto decoded = decode_server_connection_event(wire);
  // Stops the helper before it asks a successful result for its error.
  ASSERT_FALSE(decoded.has_value());
  EXPECT_EQ(decoded.error().error_code(), grpc::StatusCode::INTERNAL);
  // An empty text_part is found in any message, so leaving it out checks only the status code.
  EXPECT_NE(decoded.error().error_message().find(text_part), std::string::npos) << decoded.error().error_message();
}

// An OperationResult event (tag 5) with the given body.
std::string result_event(const std::string& result_body) { return lfield(5, result_body); }

TEST(WireDecodeTest, EmptyMessageIsAnEventWithNothingSet) {
  EXPECT_EQ(decode_event_ok("").event_case(), v1::ServerConnectionEvent::EVENT_NOT_SET);
}

TEST(WireDecodeTest, RepeatedOperationResultsMerge) {
  // First: id 9 with a BatchGetResponse; second: no id, a QueryRecordsResponse.
  const std::string wire = result_event(vfield(1, 9) + lfield(15, "")) + result_event(lfield(30, ""));
  const v1::ServerConnectionEvent event = decode_event_ok(wire);
  ASSERT_TRUE(event.has_operation_result());
  EXPECT_EQ(event.operation_result().operation_id(), 9u);
  EXPECT_EQ(event.operation_result().result_case(), v1::OperationResult::kQueryRecordsResponse);
}

TEST(WireDecodeTest, LastEventVariantWins) {
  // The two fields are different variants of the event. The later one takes over completely, and
  // id 4 goes away with the earlier one.
  const std::string wire = lfield(1, vfield(1, 4)) + lfield(11, vfield(1, 5));
  const v1::ServerConnectionEvent event = decode_event_ok(wire);
  ASSERT_EQ(event.event_case(), v1::ServerConnectionEvent::kOperationFinished);
  EXPECT_EQ(event.operation_finished().operation_id(), 5u);
}

TEST(WireDecodeTest, UnknownFieldsAreSkipped) {
  struct Case {
    const char* name;
    std::string wire;
  };
  // The first case covers the four ungrouped wire types: varint, length-delimited, 32-bit (four
  // bytes) and 64-bit (eight bytes). In the last case one group sits inside another, and a known
  // field follows, so it is decoded only if skipping stops exactly at the end marker of group 20.
  const std::vector<Case> cases = {
      {"event field 16", vfield(16, 1) + lfield(99, "xyz") + key(17, 5) + "abcd" + key(18, 1) + "12345678"},
      {"operation error field 2", lfield(12, vfield(1, 3) + lfield(2, "zz"))},
      {"result 17", result_event(vfield(1, 3) + lfield(17, ""))},
      {"result 28", result_event(vfield(1, 3) + lfield(28, vfield(1, 1)))},
      {"result 50", result_event(vfield(1, 3) + vfield(50, 1))},
      {"unknown group", key(20, 3) + vfield(1, 1) + key(2, 3) + key(2, 4) + key(20, 4) + lfield(11, "")},
  };
  for (const Case& c : cases) {
    auto decoded = decode_server_connection_event(c.wire);
    EXPECT_TRUE(decoded.has_value()) << c.name;
  }
  // Cases are picked by position: 2 is "result 17" and 5 is "unknown group". A new case placed
  // before them shifts these indices.
  EXPECT_EQ(decode_event_ok(cases[2].wire).operation_result().result_case(), v1::OperationResult::RESULT_NOT_SET);
  EXPECT_EQ(decode_event_ok(cases[2].wire).operation_result().operation_id(), 3u);
  EXPECT_EQ(decode_event_ok(cases[5].wire).event_case(), v1::ServerConnectionEvent::kOperationFinished);
}

TEST(WireDecodeTest, OperationErrorWithoutErrorField) {
  const v1::ServerConnectionEvent event = decode_event_ok(lfield(12, vfield(1, 3)));
  EXPECT_EQ(event.operation_error().operation_id(), 3u);
  EXPECT_FALSE(event.operation_error().has_error());
}

TEST(WireDecodeTest, LaterMessageOccurrenceMergesIntoTheHeldOne) {
  const std::string error_a = vfield(1, 1005) + lfield(2, "first");
  const std::string error_b = lfield(3, "text");
  // Field 3 occurs twice within one operation error. The second occurrence has only the message
  // text, so code and symbol must come from the first.
  const v1::ServerConnectionEvent event = decode_event_ok(lfield(12, lfield(3, error_a) + lfield(3, error_b)));
  const v1::SorvikError& error = event.operation_error().error();
  EXPECT_EQ(error.code(), 1005u);
  EXPECT_EQ(error.symbol(), "first");
  EXPECT_EQ(error.message(), "text");
}

TEST(WireDecodeTest, IdsKeepAll64Bits) {
  // This is above the largest signed 64-bit value, about 9.22 * 10^18, so an id that passed
  // through a signed type or a double would be at risk of changing.
  const std::uint64_t big = 18'000'000'000'000'000'000ull;
  EXPECT_EQ(decode_event_ok(lfield(11, vfield(1, big))).operation_finished().operation_id(), big);
  EXPECT_EQ(decode_event_ok(lfield(14, vfield(1, UINT64_MAX))).transaction_failure().transaction_id(), UINT64_MAX);
}

TEST(WireDecodeTest, AccessTokenFields) {
  auto token = decode_access_token(lfield(1, "tok") + lfield(2, "Bearer"));
  ASSERT_TRUE(token.has_value());
  EXPECT_EQ(token->access_token(), "tok");
  EXPECT_EQ(token->expires_in_seconds(), 0u);

  // A later scalar replaces the earlier one as a whole.
  token = decode_access_token(vfield(3, 60) + lfield(1, "first-long") + lfield(1, "b") + vfield(3, 3600));
  ASSERT_TRUE(token.has_value());
  EXPECT_EQ(token->access_token(), "b");
  EXPECT_EQ(token->expires_in_seconds(), 3600u);
}

TEST(WireDecodeTest, TextThatIsNotUtf8FailsTheWholeAnswer) {
  // Three ways to break UTF-8: a byte that is never used, a two-byte sequence cut after its first
  // byte, and the encoded surrogate U+D800, which is well formed as a pattern but not allowed. The
  // number placed before the bad text is valid and still does not save the answer.
  for (const std::string& bad : {bytes({0xFF}), bytes({'a', 0xC3}), bytes({0xED, 0xA0, 0x80})}) {
    auto token = decode_access_token(vfield(3, 5) + lfield(1, bad));
    ASSERT_FALSE(token.has_value());
    EXPECT_EQ(token.error().error_code(), grpc::StatusCode::INTERNAL);
    EXPECT_NE(token.error().error_message().find("AccessToken.access_token: "), std::string::npos);
  }
  // Byte strings carry any bytes.
  EXPECT_TRUE(decode_event_ok(result_event(lfield(30, lfield(2, bytes({0xFF, 0x00}))))).has_operation_result());
  // Page tokens of the other results are text.
  expect_event_fails(result_event(lfield(25, lfield(3, bytes({0xFF})))), "ReadTuplesResponse.next_page_token: ");
  // 0xC0 0x80 is NUL written in two bytes; UTF-8 allows only the shortest form.
  expect_event_fails(result_event(lfield(61, lfield(2, bytes({0xC0, 0x80})))),
                     "ListPersonalDbGroupsResponse.next_page_token: ");
}

TEST(WireDecodeTest, MalformedKeysFail) {
  expect_event_fails(vfield(0, 1), "invalid tag");
  expect_event_fails(key(3, 6) + bytes({0x00}), "invalid wire type 6");
  expect_event_fails(key(3, 7) + bytes({0x00}), "invalid wire type 7");
  expect_event_fails(key(40, 6), "invalid wire type");    // also for unknown numbers
  // As a varint, 2^35 is well formed in six bytes; it is the range of the key that rejects it. A
  // key may be written wide but has to fit in 32 bits.
  expect_event_fails(varint(1ull << 35), "invalid key");  // above 32 bits
  // The continuation bit promises another byte, and the input ends there.
  expect_event_fails(bytes({0x80}), "varint");            // cut-off key
}

TEST(WireDecodeTest, ScalarWithTheWrongWireTypeFails) {
  // The expected text lists the field first and the enclosing message after it, with the reason at
  // the end.
  expect_event_fails(result_event(lfield(1, bytes({0x01}))),
                     "OperationResult.operation_id: ServerConnectionEvent.event: wrong wire type");
  // Wire type 5 is a number as well, but of fixed width; the id is accepted only as a varint.
  expect_event_fails(lfield(11, key(1, 5) + "abcd"),
                     "OperationFinished.operation_id: ServerConnectionEvent.event: wrong wire type");
  // A 32-bit float sent as a varint.
  expect_event_fails(result_event(lfield(30, lfield(1, vfield(3, 1)))),
                     "QueryRecordHit.score: QueryRecordsResponse.hits: ");
  // A nested message sent as a varint.
  expect_event_fails(vfield(5, 1), "ServerConnectionEvent.event: wrong wire type");
  // A known field arriving as a group.
  expect_event_fails(key(11, 3) + key(11, 4), "wrong wire type");
}

TEST(WireDecodeTest, FailureNamesThePathInnermostFirst) {
  // The count is numeric, and this key announces one byte of data instead. The fault sits four
  // messages below the event, so five names are expected in front of the reason.
  const std::string bucket = key(2, 2) + varint(1) + "x";  // count as length-delimited
  const std::string facet = lfield(2, bucket);
  expect_event_fails(result_event(lfield(30, lfield(3, facet))),
                     "IndexFacetBucket.count: IndexFacetResult.buckets: QueryRecordsResponse.facet_results: "
                     "OperationResult.result: ServerConnectionEvent.event: wrong wire type");
}

TEST(WireDecodeTest, VarintsThatDoNotFit64BitsOrAreCutOffFail) {
  // Nine bytes carry 63 bits, which leaves one bit for the tenth: 0x01 sets the highest bit and
  // gives UINT64_MAX. A tenth byte of 0x02 would be bit 64 and has to fail rather than be dropped.
  const std::string ten_bytes_ok = bytes({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01});
  EXPECT_EQ(decode_event_ok(lfield(11, key(1, 0) + ten_bytes_ok)).operation_finished().operation_id(), UINT64_MAX);
  const std::string tenth_byte_two = bytes({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x02});
  expect_event_fails(lfield(11, key(1, 0) + tenth_byte_two), "varint");
  // Both bytes have the continuation bit, so the varint is still open where the message ends.
  expect_event_fails(lfield(11, key(1, 0) + bytes({0x80, 0x80})), "varint");
}

TEST(WireDecodeTest, LengthsBeyondTheInputFail) {
  expect_event_fails(key(5, 2) + varint(10) + "abc", "underflow");
  expect_event_fails(key(99, 2) + varint(10) + "abc", "underflow");  // unknown field too
  // Wire type 1 needs eight bytes and only three are left.
  expect_event_fails(key(99, 1) + "abc", "underflow");
  // A nested field running past its message's end.
  expect_event_fails(lfield(12, key(3, 2) + varint(5)) + "abcde", "underflow");
}

TEST(WireDecodeTest, GroupMarkersMustMatch) {
  // In order: an end marker with no group open, an end marker whose number 21 does not match the
  // open group 20, and a group still open when the input ends.
  expect_event_fails(key(20, 4), "end-group");
  expect_event_fails(key(20, 3) + key(21, 4), "end-group");
  expect_event_fails(key(20, 3) + vfield(1, 1), "unterminated group");
}

// Nested messages through the recursive aggregation answer: event -> result -> query answer
// -> aggregation result -> bucket result -> entry -> child aggregation result -> ...
// `levels` messages below the top-level event; the innermost one holds `innermost_body`.
std::string nested_event(int levels, const std::string& innermost_body = "") {
  // Fields 5, 30 and 5 lead to the first aggregation result. From there 2, 1, 4 (bucket, entry,
  // child) form a loop that can go on to any depth.
  std::vector<int> path = {5, 30, 5};
  while (static_cast<int>(path.size()) < levels) {
    for (int field : {2, 1, 4}) path.push_back(field);
  }
  // The loop adds three fields at a time and may overshoot; for 100 it goes from 99 to 102, and
  // this cuts the path back to the wanted length. It also shortens the starting path when fewer
  // than three levels are asked for.
  path.resize(levels);
  std::string wire = innermost_body;
  // Built from the inside out, because each length prefix can only be written once the body it
  // covers is complete.
  for (auto field = path.rbegin(); field != path.rend(); ++field) wire = lfield(*field, wire);
  return wire;
}

TEST(WireDecodeTest, HundredLevelsOfNestingDecodeAndHundredAndOneFail) {
  // The outer event is not counted: 100 messages below it are the most that decode.
  EXPECT_TRUE(decode_server_connection_event(nested_event(100)).has_value());
  expect_event_fails(nested_event(101), "recursion limit");
}

TEST(WireDecodeTest, SkippingOnTheInnermostLevelNeedsBudget) {
  // Level 100 (an IndexAggregationBucketResult) is merged with no budget left: its scalars
  // decode, an unknown field cannot be skipped.
  EXPECT_TRUE(decode_server_connection_event(nested_event(100, lfield(2, "token"))).has_value());
  // The field is a plain varint with no nesting of its own, yet skipping it counts as one more
  // level.
  expect_event_fails(nested_event(100, vfield(9, 1)), "recursion limit");
  // The same unknown field one level higher, in an aggregation result, finds one level left and is
  // skipped.
  EXPECT_TRUE(decode_server_connection_event(nested_event(99, vfield(9, 1))).has_value());
}

TEST(WireDecodeTest, OneofRulesForNestedMessages) {
  // Bucket then metric: only the metric survives.
  const std::string aggregation = lfield(1, "n") + lfield(2, lfield(2, "t")) + lfield(3, vfield(2, 7));
  const v1::ServerConnectionEvent event = decode_event_ok(result_event(lfield(30, lfield(5, aggregation))));
  const v1::IndexAggregationResult& result = event.operation_result().query_records_response().aggregation_results(0);
  EXPECT_EQ(result.value_case(), v1::IndexAggregationResult::kMetric);
  EXPECT_EQ(result.metric().contributing_count(), 7u);
  EXPECT_FALSE(result.metric().has_value_json());

  // Both outcome variants: the last one holds.
  const std::string outcome = vfield(1, (1ull << 32) + 2) + lfield(3, lfield(2, "x")) + lfield(4, "");
  const v1::ServerConnectionEvent batch = decode_event_ok(result_event(lfield(15, lfield(1, outcome))));
  const v1::BatchGetOutcome& got = batch.operation_result().batch_get_response().outcomes(0);
  EXPECT_EQ(got.outcome_case(), v1::BatchGetOutcome::kFailure);
  EXPECT_EQ(got.index(), 2u);  // low 32 bits
  EXPECT_FALSE(got.failure().has_error());
}

TEST(WireDecodeTest, ZeroLengthOptionalBytesArePresent) {
  // Key and length 0 are sent, and the field tracks presence, so it counts as set although it
  // holds no bytes.
  const std::string metric = lfield(1, "");
  const v1::ServerConnectionEvent event = decode_event_ok(result_event(lfield(30, lfield(5, lfield(3, metric)))));
  const auto& value = event.operation_result().query_records_response().aggregation_results(0).metric();
  EXPECT_TRUE(value.has_value_json());
  EXPECT_EQ(value.value_json(), "");
}

TEST(WireDecodeTest, OtherStreamEvents) {
  // PutStarted tag 2 skipped; a truth value sent as 2 is true.
  v1::ServerConnectionEvent event = decode_event_ok(lfield(4, vfield(1, 8) + vfield(2, 1) + vfield(3, 2)));
  EXPECT_EQ(event.put_started().operation_id(), 8u);
  EXPECT_TRUE(event.put_started().replay_only());

  // WatchMessage: tags 1 and 2 skipped; 3 then 5 keeps only the rolled-back variant.
  event = decode_event_ok(lfield(8, lfield(2, vfield(1, 1) + lfield(3, lfield(1, "p")) + lfield(5, vfield(1, 6)))));
  EXPECT_EQ(event.watch_event().message().message_case(), v1::WatchMessage::kTransactionRolledBack);
  EXPECT_EQ(event.watch_event().message().transaction_rolled_back().transaction_id(), 6u);

  // ObjectChunk: head then bytes holds the bytes; two byte strings keep the second.
  event = decode_event_ok(lfield(6, vfield(1, 2) + lfield(2, lfield(1, "") + lfield(2, "a") + lfield(2, "bc"))));
  EXPECT_EQ(event.get_object_frame().chunk().value_case(), v1::ObjectChunk::kData);
  EXPECT_EQ(event.get_object_frame().chunk().data(), "bc");

  // GetObjectFrame without a chunk still carries its id.
  event = decode_event_ok(lfield(6, vfield(1, 2)));
  EXPECT_FALSE(event.get_object_frame().has_chunk());
  EXPECT_EQ(event.get_object_frame().operation_id(), 2u);

  // ObjectVersion skips tag 3 and keeps what it held.
  event = decode_event_ok(lfield(7, lfield(2, lfield(2, vfield(1, 4)) + lfield(3, ""))));
  EXPECT_EQ(event.object_version_frame().version().state_case(), v1::ObjectVersion::kDeletedObject);
}

TEST(WireDecodeTest, OtherOperationResults) {
  // The lambda returns its OperationResult by value, so it outlives the temporary event. The
  // callers below likewise store copies with plain auto; a reference into the returned object
  // would dangle after the statement.
  auto result = [](int tag, const std::string& body) {
    return decode_event_ok(result_event(lfield(tag, body))).operation_result();
  };
  // Field 1 accepts 0xFF and so is a byte string; as text it would fail the whole answer.
  EXPECT_EQ(result(57, lfield(1, bytes({0xFF})) + lfield(2, "t")).tenant_credential().tenant_name(), "t");
  EXPECT_EQ(result(55, vfield(3, 1) + lfield(4, "") + vfield(5, 2)).create_bucket_response().versioning(), 2);

  // A version of 0 is sent explicitly here, and the reply with an empty body below has none;
  // presence is what tells the two apart.
  const auto deleted = result(12, vfield(2, 0)).delete_version_response();
  EXPECT_TRUE(deleted.has_replacement_tombstone_version());
  EXPECT_FALSE(result(12, "").delete_version_response().has_replacement_tombstone_version());

  const auto entitlement = result(42, lfield(4, "")).tenant_entitlement();
  EXPECT_TRUE(entitlement.has_consumer_reference());

  // 4294967303 is cut to its low 32 bits, which leaves 7.
  EXPECT_EQ(result(52, vfield(1, (1ull << 32) + 7)).remove_node_response().node_id(), 7);

  // ObjectRef: text id then address keeps the address; two addresses merge field by field.
  const std::string ref = lfield(2, "id") + lfield(3, lfield(1, "t1") + lfield(2, "b1")) + lfield(3, lfield(2, "b2"));
  const auto tuples = result(25, lfield(1, lfield(1, ref))).read_tuples_response();
  const v1::ObjectRef& object = tuples.tuples(0).object();
  ASSERT_EQ(object.id_case(), v1::ObjectRef::kAddress);
  EXPECT_EQ(object.address().tenant(), "t1");
  EXPECT_EQ(object.address().bucket(), "b2");

  // SubjectSelector tag 5 with content: content skipped, field-less variant held.
  const std::string selector = lfield(5, vfield(1, 1) + lfield(2, "zz"));
  const std::string relation = lfield(1, "r") + lfield(2, lfield(1, selector));
  const auto schema = result(23, lfield(2, lfield(2, relation))).get_schema_response();
  EXPECT_EQ(schema.namespaces(0).relations(0).direct_relation().allowed_subjects(0).selector_case(),
            v1::SubjectSelector::kVariant5);

  // PayloadCompression: zstd then variant 1 keeps only variant 1.
  const auto bucket = result(55, lfield(6, lfield(3, vfield(1, 3)) + lfield(1, ""))).create_bucket_response();
  EXPECT_EQ(bucket.payload_compression().codec_case(), v1::PayloadCompression::kVariant1);

  // Malformed content of a field-less message fails.
  expect_event_fails(result_event(lfield(24, key(1, 2) + varint(4))), "underflow");
}

TEST(WireDecodeTest, FailureLeavesNothingBehind) {
  // A valid operation result followed by a broken field: nothing of the first part survives.
  auto decoded = decode_server_connection_event(result_event(vfield(1, 5)) + vfield(0, 1));
  EXPECT_FALSE(decoded.has_value());
}

// No input, however mangled, may crash the decoder: every prefix and random byte flips of a
// rich answer either decode or fail with status 13.
TEST(WireDecodeTest, MangledInputNeverCrashes) {
  v1::ServerConnectionEvent event;
  v1::QueryRecordsResponse* answer = event.mutable_operation_result()->mutable_query_records_response();
  event.mutable_operation_result()->set_operation_id(42);
  v1::QueryRecordHit* hit = answer->add_hits();
  hit->mutable_address()->set_path("logs/1");
  hit->set_object_version(3);
  hit->set_score(0.5f);
  answer->set_next_page_token("tok");
  v1::IndexAggregationResult* aggregation = answer->add_aggregation_results();
  aggregation->set_name("series");
  v1::IndexAggregationEntry* entry = aggregation->mutable_bucket()->add_entries();
  entry->add_key_json("\"a\"");
  entry->add_children()->mutable_metric()->set_value_json("1.5");
  const std::string wire = event.SerializeAsString();
  // Makes sure the starting bytes decode, so that a failure below can come only from the damage
  // done to them.
  ASSERT_TRUE(decode_server_connection_event(wire).has_value());

  // Success is allowed as well: at length 0, for example, the input is a valid event with nothing
  // set. What is checked is that a failure has the status code INTERNAL.
  for (std::size_t length = 0; length < wire.size(); ++length) {
    auto decoded = decode_server_connection_event(wire.substr(0, length));
    if (!decoded) {
      EXPECT_EQ(decoded.error().error_code(), grpc::StatusCode::INTERNAL);
    }
  }
  // The fixed seed gives the same 2000 inputs on every run, so a failure can be repeated.
  std::mt19937 random(7);
  for (int round = 0; round < 2000; ++round) {
    std::string mangled = wire;
    for (int flips = 0; flips < 3; ++flips) {
      // A byte gets a random value, which may equal the old one or hit the same place twice, so
      // between zero and three bytes differ in a round.
      mangled[random() % mangled.size()] = static_cast<char>(random() & 0xFF);
    }
    auto decoded = decode_server_connection_event(mangled);
    if (!decoded) {
      EXPECT_EQ(decoded.error().error_code(), grpc::StatusCode::INTERNAL);
    }
  }
}

}  // namespace
}  // namespace store_client
