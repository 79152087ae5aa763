/*
 * Checks what is kept of a failed store call and what a user gets to read about it.
 * native_query_failure reduces a grpc::Status to its code and, where the details decode, the
 * store's error number; display and debug print that pair. user_error_text searches an error and
 * those it wraps for such a pair and otherwise returns one fixed sentence, so internal messages do
 * not reach the user.
 */
#include "prax_sorvik/error.hpp"

#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "sorvik/v1/sorvik.pb.h"

namespace prax::sorvik {
namespace {

// Bytes as a status carries them in its details. The symbol, message and retry text are filled in
// so that the tests can show that only the number is taken over, and they keep the bytes from
// being empty when code is 0.
std::string encoded_sorvik_error(std::uint32_t code) {
  ::sorvik::v1::SorvikError error;
  error.set_code(code);
  error.set_symbol("NOT_FOUND");
  error.set_message("object missing: tenant/bucket/path");
  error.set_retry("never");
  return error.SerializeAsString();
}

// A present 0 is printed and an absent number is not mentioned. 4294967295 is the largest 32-bit
// value and would come out negative if it were printed as signed.
TEST(NativeQueryFailureTest, DisplayNamesTheCodeAndOnlyAPresentStoreNumber) {
  const std::vector<std::tuple<NativeQueryFailure, std::string>> cases = {
      {{grpc::StatusCode::UNAVAILABLE, std::nullopt}, "RPC Unavailable"},
      {{grpc::StatusCode::NOT_FOUND, 1005u}, "RPC NotFound, Sorvik error 1005"},
      {{grpc::StatusCode::INTERNAL, 0u}, "RPC Internal, Sorvik error 0"},
      {{grpc::StatusCode::UNAUTHENTICATED, 4000u}, "RPC Unauthenticated, Sorvik error 4000"},
      {{grpc::StatusCode::OK, 4294967295u}, "RPC Ok, Sorvik error 4294967295"},
  };
  for (const auto& [failure, text] : cases) EXPECT_EQ(failure.display(), text);
}

TEST(NativeQueryFailureTest, EveryCodeHasItsName) {
  // The position in the list is the numeric gRPC code, from 0 for Ok to 16 for Unauthenticated, so
  // the order matters.
  const std::vector<std::string> names = {
      "Ok",       "Cancelled",      "Unknown",          "InvalidArgument",   "DeadlineExceeded",
      "NotFound", "AlreadyExists",  "PermissionDenied", "ResourceExhausted", "FailedPrecondition",
      "Aborted",  "OutOfRange",     "Unimplemented",    "Internal",          "Unavailable",
      "DataLoss", "Unauthenticated"};
  for (int code = 0; code <= 16; ++code) {
    EXPECT_EQ(grpc_code_name(static_cast<grpc::StatusCode>(code)), names[code]) << code;
  }
}

TEST(NativeQueryFailureTest, DebugShowsBothFieldsInOrder) {
  // The outer parentheses keep the comma inside the braces from splitting the macro's arguments.
  EXPECT_EQ((NativeQueryFailure{grpc::StatusCode::UNAVAILABLE, std::nullopt}).debug(),
            "NativeQueryFailure { rpc_code: Unavailable, sorvik_code: None }");
  EXPECT_EQ((NativeQueryFailure{grpc::StatusCode::NOT_FOUND, 1005u}).debug(),
            "NativeQueryFailure { rpc_code: NotFound, sorvik_code: Some(1005) }");
}

TEST(NativeQueryFailureFromStatusTest, KeepsCodeAndStoreNumberOnly) {
  // Both the status message and the message inside the details hold text that must not show up in
  // the failure.
  const grpc::Status status(grpc::StatusCode::NOT_FOUND, "secret store detail", encoded_sorvik_error(1005));
  const NativeQueryFailure failure = native_query_failure(status);
  EXPECT_EQ(failure, (NativeQueryFailure{grpc::StatusCode::NOT_FOUND, 1005u}));
  EXPECT_EQ(failure.display(), "RPC NotFound, Sorvik error 1005");
}

TEST(NativeQueryFailureFromStatusTest, StoreNumberZeroIsPresent) {
  const grpc::Status status(grpc::StatusCode::UNAVAILABLE, "", encoded_sorvik_error(0));
  // Compared with an optional that holds 0, because an empty optional would be unequal to it.
  EXPECT_EQ(native_query_failure(status).sorvik_code, std::optional<std::uint32_t>(0));
}

TEST(NativeQueryFailureFromStatusTest, MissingOrUndecodableDetailsGiveNoStoreNumber) {
  const std::vector<grpc::Status> statuses = {
      grpc::Status(grpc::StatusCode::INTERNAL, "Sorvik returned an unexpected operation result"),
      grpc::Status(grpc::StatusCode::UNAVAILABLE, "stream closed", ""),
      // A length-delimited field running past the end of the bytes.
      grpc::Status(grpc::StatusCode::UNAVAILABLE, "garbage",
                   std::string("\x12\x7f"
                               "abc",
                               5)),
  };
  // Protobuf can parse empty bytes as a message full of defaults, so missing details have to be
  // told apart or they would read as store number 0. The RPC code is kept in each case.
  for (const grpc::Status& status : statuses) {
    const NativeQueryFailure failure = native_query_failure(status);
    EXPECT_EQ(failure.rpc_code, status.error_code());
    EXPECT_FALSE(failure.sorvik_code.has_value()) << status.error_message();
  }
  EXPECT_EQ(native_query_failure(statuses[0]).display(), "RPC Internal");
}

TEST(UserErrorTextTest, StoreFailureShowsItsDisplayTextAlsoWhenWrapped) {
  const Error failure = Error::from_failure({grpc::StatusCode::UNAUTHENTICATED, 4000u});
  EXPECT_EQ(user_error_text(failure), "RPC Unauthenticated, Sorvik error 4000");
  // The failure lies under two contexts: message() gives the outermost one, while user_error_text
  // goes down to the failure.
  const Error wrapped = wrap("signal record retrieval", wrap("batch read", failure));
  EXPECT_EQ(wrapped.message(), "signal record retrieval");
  EXPECT_EQ(user_error_text(wrapped), "RPC Unauthenticated, Sorvik error 4000");
  // This error has both a text and a failure of its own; the failure wins over "index query" and
  // over the outer text.
  const Error as_context = Error("index query", NativeQueryFailure{grpc::StatusCode::UNAVAILABLE, std::nullopt});
  EXPECT_EQ(user_error_text(wrap("outer", as_context)), "RPC Unavailable");
}

TEST(UserErrorTextTest, EverythingElseGetsTheFixedSentence) {
  // None of these holds a store failure, not even inside the wrapped one. Their texts name a host,
  // a tenant or an internal limit, which the fixed sentence hides.
  const std::vector<Error> errors = {
      Error("credential exchange refused: invalid client secret at https://store.internal"),
      Error("deadline has elapsed"),
      wrap("cannot open the connection stream", Error("permission denied for tenant t1")),
      Error("predicate expression exceeds the maximum depth of 32"),
  };
  for (const Error& error : errors) {
    EXPECT_EQ(user_error_text(error), "connection or query processing failed") << error.message();
  }
}

}  // namespace
}  // namespace prax::sorvik
