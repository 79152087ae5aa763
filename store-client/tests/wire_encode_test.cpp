// Requests are serialised by the generated code; these tests pin its output to the bytes
// the store expects (tag order, skipped defaults, presence, packing, two-byte keys).

#include <cstdint>
#include <string>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <google/protobuf/reflection.h>
#include <gtest/gtest.h>

#include "sorvik/v1/sorvik.pb.h"
#include "wire_test_bytes.hpp"

namespace store_client {
namespace {

using namespace wire_test;
namespace v1 = sorvik::v1;

// Pins the bytes of the generated serialiser by filling messages through their setters and
// comparing the output with byte lists written out by hand. A key byte is the tag shifted left by
// three plus the wire type, so 0x12 is tag 2 with a length-delimited body. The variant test
// instead walks the descriptor and builds its expected keys with the helpers from the byte header.
std::string encode(const google::protobuf::Message& message) { return message.SerializeAsString(); }

TEST(WireEncodeTest, CredentialRequestCarriesOnlyTheSecretAtTagTwo) {
  v1::ExchangeClientCredentialsRequest request;
  request.set_client_secret("abc");
  EXPECT_EQ(encode(request), bytes({0x12, 0x03, 'a', 'b', 'c'}));
  // An empty string in a field without presence equals its default, so setting it leaves no bytes
  // at all.
  request.set_client_secret("");
  EXPECT_EQ(encode(request), "");
}

TEST(WireEncodeTest, ConnectionMessagesMatchTheStoreBytes) {
  v1::ClientConnectionMessage begin;
  // mutable_ alone selects the variant, and a selected variant is written even when its body is
  // empty: key 0x0A, length 0.
  begin.mutable_begin_transaction();
  EXPECT_EQ(encode(begin), bytes({0x0A, 0x00}));

  v1::ClientConnectionMessage keep_alive;
  keep_alive.mutable_keep_transactions_alive()->add_transaction_ids(3);
  keep_alive.mutable_keep_transactions_alive()->add_transaction_ids(300);
  // The ids are packed under one key: 0x3A and length 5 wrap 0x0A, length 3, then the varints. 300
  // splits into its low seven bits, 0x2C with the continuation bit (0xAC), and 300 >> 7 = 2.
  EXPECT_EQ(encode(keep_alive), bytes({0x3A, 0x05, 0x0A, 0x03, 0x03, 0xAC, 0x02}));

  v1::ClientConnectionMessage empty_keep_alive;
  empty_keep_alive.mutable_keep_transactions_alive();
  EXPECT_EQ(encode(empty_keep_alive), bytes({0x3A, 0x00}));

  v1::ClientConnectionMessage commit;
  commit.mutable_commit_transaction()->set_transaction_id(0);
  // The id 0 is skipped as a default while the variant around it stays, so the body has length 0.
  EXPECT_EQ(encode(commit), bytes({0x12, 0x00}));

  EXPECT_EQ(encode(v1::ClientConnectionMessage{}), "");
}

TEST(WireEncodeTest, OperationIdComesFirstThenTheOperationAtItsTag) {
  v1::ClientConnectionMessage message;
  v1::OperationRequest* operation = message.mutable_operation();
  operation->mutable_batch_get();  // set before the id: the output order is still tag order
  operation->set_operation_id(1);
  // Tag 21 gives the key 21 << 3 | 2 = 170, which needs two varint bytes: 0xAA, 0x01.
  EXPECT_EQ(encode(*operation), bytes({0x08, 0x01, 0xAA, 0x01, 0x00}));
  EXPECT_EQ(encode(message), bytes({0x22, 0x05, 0x08, 0x01, 0xAA, 0x01, 0x00}));

  v1::OperationRequest query;
  query.set_operation_id(2);
  query.mutable_query_records();
  // Tag 40 gives 40 << 3 | 2 = 322, written as 0xC2, 0x02.
  EXPECT_EQ(encode(query), bytes({0x08, 0x02, 0xC2, 0x02, 0x00}));

  v1::OperationRequest unset;
  unset.set_operation_id(7);
  EXPECT_EQ(encode(unset), bytes({0x08, 0x07}));
}

// Every variant of the operation oneof is written at its own tag with a two-byte key where
// the tag is 16 or more.
TEST(WireEncodeTest, EveryOperationVariantUsesItsTag) {
  const google::protobuf::Descriptor* descriptor = v1::OperationRequest::descriptor();
  const google::protobuf::OneofDescriptor* oneof = descriptor->FindOneofByName("request");
  ASSERT_NE(oneof, nullptr);
  // Adding or removing a variant breaks this count, so the change has to be acknowledged here.
  EXPECT_EQ(oneof->field_count(), 42);
  for (int i = 0; i < oneof->field_count(); ++i) {
    const google::protobuf::FieldDescriptor* field = oneof->field(i);
    v1::OperationRequest request;
    request.GetReflection()->MutableMessage(&request, field);
    // The operation id is left at 0 and skipped, so only the variant's key and its zero length
    // remain.
    EXPECT_EQ(encode(request), key(field->number(), 2) + bytes({0x00})) << field->name();
  }
}

TEST(WireEncodeTest, NegativeInt32TakesTenBytes) {
  v1::OrderKey order;
  order.set_direction(-1);
  // A negative int32 is sign-extended to 64 bits before varint coding: nine bytes carry 63 bits
  // and the last carries the remaining one.
  EXPECT_EQ(encode(order), bytes({0x10, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}));
}

TEST(WireEncodeTest, QueryRequestFieldsInTagOrderWithDefaultsSkipped) {
  v1::QueryRecordsRequest request;
  request.set_tenant("t");
  request.set_page_token("");
  request.set_limit(5);
  request.mutable_query();  // set but empty: key and length 0
  request.set_bucket("b");
  EXPECT_EQ(encode(request), bytes({0x0A, 0x01, 'b', 0x12, 0x00, 0x18, 0x05, 0x2A, 0x01, 't'}));

  request.set_field_9(0);  // explicit presence: written even at 0
  // The first ten bytes are the fields checked above; 0x48 is tag 9 as a varint.
  EXPECT_EQ(encode(request).substr(10), bytes({0x48, 0x00}));
}

TEST(WireEncodeTest, NativeQueryWithOnlyAPredicateWritesTagFour) {
  v1::NativeQuery query;
  query.mutable_predicate();
  EXPECT_EQ(encode(query), bytes({0x22, 0x00}));
}

TEST(WireEncodeTest, BatchGetItemWritesVersionZero) {
  v1::BatchGetItem item;
  item.set_version(0);
  // Version has presence too, so a 0 that was set is written.
  EXPECT_EQ(encode(item), bytes({0x10, 0x00}));
  item.mutable_address()->set_path("p");
  EXPECT_EQ(encode(item), bytes({0x0A, 0x03, 0x1A, 0x01, 'p', 0x10, 0x00}));
}

TEST(WireEncodeTest, EmptyObjectAddressEncodesToNothing) { EXPECT_EQ(encode(v1::ObjectAddress{}), ""); }

TEST(WireEncodeTest, FieldPredicateWithOperatorZeroWritesOnlyItsName) {
  v1::FieldPredicate predicate;
  predicate.set_field("f");
  predicate.set_operator_(0);
  EXPECT_EQ(encode(predicate), bytes({0x0A, 0x01, 'f'}));
  predicate.add_values("1");
  predicate.add_values("");
  // Elements of a repeated field are not dropped as defaults: the empty second value still gets
  // its key and length 0.
  EXPECT_EQ(encode(predicate), bytes({0x0A, 0x01, 'f', 0x1A, 0x01, '1', 0x1A, 0x00}));
}

TEST(WireEncodeTest, EmptyChildExpressionIsWrittenAsTagWithLengthZero) {
  v1::PredicateExpression expression;
  expression.mutable_conjunction()->add_children();
  EXPECT_EQ(encode(expression), bytes({0x12, 0x02, 0x0A, 0x00}));
}

TEST(WireEncodeTest, Packed32BitValuesAreFourLittleEndianBytes) {
  v1::RecordQueryVariant5 kind;
  kind.add_field_2(1);
  kind.add_field_2(0x01020304);
  // Fixed-width elements make the packed length 2 * 4 = 8, whatever the values are.
  EXPECT_EQ(encode(kind), bytes({0x12, 0x08, 0x01, 0x00, 0x00, 0x00, 0x04, 0x03, 0x02, 0x01}));
}

TEST(WireEncodeTest, AggregationRequestWithoutVariantCarriesOnlyItsName) {
  v1::AggregationRequest aggregation;
  aggregation.set_name("n");
  EXPECT_EQ(encode(aggregation), bytes({0x0A, 0x01, 'n'}));
  aggregation.mutable_metric()->set_operation(0);
  // The operation 0 is skipped inside the metric, yet choosing the metric still writes its key
  // 0x1A with length 0.
  EXPECT_EQ(encode(aggregation), bytes({0x0A, 0x01, 'n', 0x1A, 0x00}));
}

}  // namespace
}  // namespace store_client
