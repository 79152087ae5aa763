// The details of a failed store call: the SorvikError they carry, what the adapter makes of
// the status, and the text a user sees for it. Details decode exactly when the strict walk
// accepts them (and are absent when empty); the error's code agrees with a plain reading of
// the top-level field 1; a decoded error encodes to the generated serialisation and decodes
// back to itself. The transaction failure's gRPC code, the adapter's NativeQueryFailure and
// the user's text follow their tables.
// The input: two bytes choosing the status code, two bytes of details length, the details.

#include <array>
#include <optional>
#include <string>

#include <grpcpp/support/status.h>

#include "fuzz_input.hpp"
#include "wire_format.hpp"
#include <prax_sorvik/error.hpp>
#include <store_client/sorvik_error.hpp>
#include <store_client/wire_decode.hpp>

namespace {

namespace v1 = sorvik::v1;

// The code as a plain reading of the top-level fields gives it: the low 32 bits of the last
// varint under field 1. Only called on bytes the strict walk accepted.
std::uint32_t code_of(std::string_view details) {
  const auto fields = fuzz::wire::read_message(details, 0);
  FUZZ_CHECK(fields.has_value());
  std::uint32_t code = 0;
  for (const fuzz::wire::Field& field : *fields) {
    if (field.number == 1 && field.wire_type == fuzz::wire::kVarint) code = static_cast<std::uint32_t>(field.varint);
  }
  return code;
}

grpc::StatusCode expected_transaction_code(const std::optional<v1::SorvikError>& error) {
  if (!error) return grpc::StatusCode::FAILED_PRECONDITION;
  switch (error->code()) {
    case 5008: return grpc::StatusCode::RESOURCE_EXHAUSTED;
    case 4000: return grpc::StatusCode::UNAVAILABLE;
    case 1005:
      for (const v1::SorvikErrorDetail& detail : error->details()) {
        if (detail.detail_case() == v1::SorvikErrorDetail::kErrorResource &&
            detail.error_resource().path() == "transaction") {
          return grpc::StatusCode::NOT_FOUND;
        }
      }
      return grpc::StatusCode::FAILED_PRECONDITION;
    default: return grpc::StatusCode::FAILED_PRECONDITION;
  }
}

constexpr std::array<std::string_view, 17> kCodeNames = {
    "Ok",       "Cancelled",      "Unknown",          "InvalidArgument",   "DeadlineExceeded",
    "NotFound", "AlreadyExists",  "PermissionDenied", "ResourceExhausted", "FailedPrecondition",
    "Aborted",  "OutOfRange",     "Unimplemented",    "Internal",          "Unavailable",
    "DataLoss", "Unauthenticated"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::ByteReader input(fuzz::bytes_of(data, size));
  const auto code = static_cast<grpc::StatusCode>(input.below(17));
  const std::string details = input.text(size);
  const grpc::Status status(code, "store message", details);

  const std::optional<v1::SorvikError> error = store_client::decode_sorvik_error(status);
  const bool walk_accepts =
      !details.empty() && store_client::validate_wire_message(*v1::SorvikError::descriptor(), details).has_value();
  if (error.has_value() != walk_accepts) {
    fuzz::invariant_failed(walk_accepts ? "details the walk accepts do not decode" : "details the walk refuses decode");
  }
  if (error) {
    FUZZ_CHECK(error->code() == code_of(details));
    const std::string encoded = store_client::encode_sorvik_error(*error);
    FUZZ_CHECK(encoded == error->SerializeAsString());
    const auto again = store_client::decode_sorvik_error(grpc::Status(code, "again", encoded));
    FUZZ_CHECK(encoded.empty() ? !again.has_value() : again.has_value() && again->SerializeAsString() == encoded);
    const grpc::Status carried = store_client::status_with_sorvik_error(code, "carried", &*error);
    FUZZ_CHECK(carried.error_code() == code && carried.error_message() == "carried" &&
               carried.error_details() == encoded);
  }
  FUZZ_CHECK(store_client::status_with_sorvik_error(code, "bare", nullptr).error_details().empty());

  v1::TransactionFailure failure;
  if (error) *failure.mutable_error() = *error;
  FUZZ_CHECK(store_client::transaction_failure_code(failure) == expected_transaction_code(error));

  const prax::NativeQueryFailure native = prax::sorvik::native_query_failure(status);
  FUZZ_CHECK(native.rpc_code == code);
  FUZZ_CHECK(native.sorvik_code == (error ? std::optional<std::uint32_t>(error->code()) : std::nullopt));
  std::string display = "RPC " + std::string(kCodeNames[static_cast<std::size_t>(code)]);
  if (error) display += ", Sorvik error " + std::to_string(error->code());
  FUZZ_CHECK(native.display() == display);
  FUZZ_CHECK(prax::sorvik::user_error_text(prax::Error::from_failure(native)) == display);
  FUZZ_CHECK(prax::sorvik::user_error_text(prax::wrap("context", prax::Error::from_failure(native))) == display);
  FUZZ_CHECK(prax::sorvik::user_error_text(prax::Error("store message")) == "connection or query processing failed");
  return 0;
}
