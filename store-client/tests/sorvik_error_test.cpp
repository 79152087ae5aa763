/*
 * Pins the byte form of the store's error record and the gRPC codes chosen for failed
 * transactions. Encoded errors are compared with hand-built bytes, and decoding goes through a
 * grpc::Status whose error_details string holds such bytes. The last test feeds
 * transaction_failure_code a table of error codes and resource paths. with_details and
 * failure_with build the inputs, so a case states just what sets it apart.
 */
#include "store_client/sorvik_error.hpp"

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sorvik/v1/sorvik.pb.h"
#include "wire_test_bytes.hpp"

namespace store_client {
namespace {

using namespace wire_test;
namespace v1 = sorvik::v1;

grpc::Status with_details(std::string details) {
  return grpc::Status(grpc::StatusCode::INTERNAL, "failed", std::move(details));
}

TEST(SorvikErrorTest, DefaultErrorEncodesToNothingAndEmptyDetailsDecodeToNone) {
  // An error with nothing set has a zero-byte encoding, so it cannot be told apart from a status
  // without details; both decode to no value.
  EXPECT_EQ(encode_sorvik_error(v1::SorvikError{}), "");
  EXPECT_FALSE(decode_sorvik_error(with_details("")).has_value());
  EXPECT_FALSE(decode_sorvik_error(grpc::Status(grpc::StatusCode::UNAVAILABLE, "x")).has_value());
}

TEST(SorvikErrorTest, FieldsInTagOrderWithTheirKeys) {
  // The setters run in reverse tag order, so the expected bytes show that the order comes from the
  // tags and not from the calls.
  v1::SorvikError error;
  error.add_details()->mutable_error_resource()->set_path("p");
  error.set_retry("r");
  error.set_message("m");
  error.set_symbol("s");
  error.set_code(1005);
  // Key 8 is field 1 as a varint. 1005 is 7 * 128 + 109, which gives 0xED (109 plus the
  // continuation bit) and then 0x07. Key 42 is field 5 with five bytes: the resource under key 26
  // and, inside it, the path under key 10.
  EXPECT_EQ(encode_sorvik_error(error),
            bytes({8, 0xED, 0x07, 18, 1, 's', 26, 1, 'm', 34, 1, 'r', 42, 5, 26, 3, 10, 1, 'p'}));
}

TEST(SorvikErrorTest, LargestCodeIsAFiveByteVarintAndRoundTrips) {
  v1::SorvikError error;
  error.set_code(4'294'967'295u);
  const std::string encoded = encode_sorvik_error(error);
  // Four bytes carry 28 bits, so the fifth holds just the top four bits, 0x0F.
  EXPECT_EQ(encoded, bytes({8, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F}));
  auto decoded = decode_sorvik_error(with_details(encoded));
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(decoded->code(), 4'294'967'295u);
}

TEST(SorvikErrorTest, DetailEncodings) {
  struct Case {
    const char* name;
    void (*fill)(v1::SorvikErrorDetail&);
    std::string detail_bytes;
  };
  // A variant that is chosen but empty still writes its key and a zero length, as in {66, 0},
  // while an unset detail writes nothing. Tag 16 is the first whose key needs two bytes: 16 * 8 +
  // 2 = 130, written as 130, 1. The group's length is passed explicitly because its first byte is
  // NUL.
  const std::vector<Case> cases = {
      {"unset", [](v1::SorvikErrorDetail&) {}, ""},
      {"version present and 0", [](v1::SorvikErrorDetail& d) { d.mutable_error_current_version()->set_version(0); },
       bytes({66, 2, 8, 0})},
      {"version absent", [](v1::SorvikErrorDetail& d) { d.mutable_error_current_version(); }, bytes({66, 0})},
      {"instruction", [](v1::SorvikErrorDetail& d) { d.mutable_error_instruction()->set_ordinal(3); },
       bytes({10, 2, 8, 3})},
      {"participant",
       [](v1::SorvikErrorDetail& d) { d.mutable_error_participant()->set_group(std::string("\0\1", 2)); },
       bytes({98, 4, 10, 2, 0, 1})},
      {"read boundary", [](v1::SorvikErrorDetail& d) { d.mutable_error_read_boundary()->set_earliest(1); },
       bytes({122, 2, 24, 1})},
      {"operation (tag 16)", [](v1::SorvikErrorDetail& d) { d.mutable_error_operation(); }, bytes({130, 1, 0})},
      {"limit", [](v1::SorvikErrorDetail& d) { d.mutable_error_limit()->set_maximum(2); }, bytes({90, 2, 24, 2})},
  };
  for (const Case& c : cases) {
    v1::SorvikError error;
    c.fill(*error.add_details());
    // The detail itself is wrapped as field 5, so even the unset case yields key 42 and length 0.
    const std::string expected = key(5, 2) + varint(c.detail_bytes.size()) + c.detail_bytes;
    const std::string encoded = encode_sorvik_error(error);
    EXPECT_EQ(encoded, expected) << c.name;
    auto decoded = decode_sorvik_error(with_details(encoded));
    ASSERT_TRUE(decoded.has_value()) << c.name;
    EXPECT_EQ(decoded->SerializeAsString(), encoded) << c.name;
  }
}

TEST(SorvikErrorTest, DetailWithFieldFourteenDecodesUnset) {
  auto decoded = decode_sorvik_error(with_details(lfield(5, lfield(14, lfield(1, "x")))));
  ASSERT_TRUE(decoded.has_value());
  ASSERT_EQ(decoded->details_size(), 1);
  EXPECT_EQ(decoded->details(0).detail_case(), v1::SorvikErrorDetail::DETAIL_NOT_SET);
}

TEST(SorvikErrorTest, UndecodableDetailsAreNone) {
  // In order: a key without its value, field number 0, a symbol that is not UTF-8, the code sent
  // as text, and a resource detail whose path is a varint. The last one shows that a fault deep
  // inside a detail discards the whole error.
  for (const std::string& bad :
       {bytes({0x08}), vfield(0, 1), lfield(2, bytes({0xFF})), lfield(1, "x"), lfield(5, lfield(3, vfield(1, 1)))}) {
    EXPECT_FALSE(decode_sorvik_error(with_details(bad)).has_value());
  }
}

TEST(SorvikErrorTest, StatusCarriesTheEncodedError) {
  v1::SorvikError error;
  error.set_code(77);
  const grpc::Status status = status_with_sorvik_error(grpc::StatusCode::ABORTED, "text", &error);
  EXPECT_EQ(status.error_code(), grpc::StatusCode::ABORTED);
  EXPECT_EQ(status.error_message(), "text");
  EXPECT_EQ(decode_sorvik_error(status)->code(), 77u);
  EXPECT_TRUE(status_with_sorvik_error(grpc::StatusCode::ABORTED, "text", nullptr).error_details().empty());
}

v1::TransactionFailure failure_with(std::uint32_t code, std::vector<std::string> resource_paths) {
  v1::TransactionFailure failure;
  failure.set_transaction_id(1);
  v1::SorvikError* error = failure.mutable_error();
  error->set_code(code);
  // The first detail says "transaction" as a field name and not as a resource, so code 1005 with
  // no resource paths proves that just resource details are matched.
  error->add_details()->mutable_error_field()->set_name("transaction");
  for (std::string& path : resource_paths) error->add_details()->mutable_error_resource()->set_path(std::move(path));
  return failure;
}

TEST(SorvikErrorTest, TransactionFailureCodes) {
  struct Case {
    const char* name;
    v1::TransactionFailure failure;
    grpc::StatusCode expected;
  };
  // Code 1005 becomes NOT_FOUND if some resource path is exactly "transaction"; the match may come
  // after other details, but case and length must agree. The last case has the right path under
  // another code and keeps FAILED_PRECONDITION.
  const std::vector<Case> cases = {
      {"no error", v1::TransactionFailure{}, grpc::StatusCode::FAILED_PRECONDITION},
      {"5008", failure_with(5008, {}), grpc::StatusCode::RESOURCE_EXHAUSTED},
      {"4000", failure_with(4000, {}), grpc::StatusCode::UNAVAILABLE},
      {"1005 matching after others", failure_with(1005, {"bucket", "transaction"}), grpc::StatusCode::NOT_FOUND},
      {"1005 without resource", failure_with(1005, {}), grpc::StatusCode::FAILED_PRECONDITION},
      {"1005 capital letter", failure_with(1005, {"Transaction"}), grpc::StatusCode::FAILED_PRECONDITION},
      {"1005 trailing letter", failure_with(1005, {"transactions"}), grpc::StatusCode::FAILED_PRECONDITION},
      {"other code", failure_with(9, {"transaction"}), grpc::StatusCode::FAILED_PRECONDITION},
  };
  for (const Case& c : cases) EXPECT_EQ(transaction_failure_code(c.failure), c.expected) << c.name;
}

}  // namespace
}  // namespace store_client
