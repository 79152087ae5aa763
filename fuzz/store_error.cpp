// The details of a failed store call: the SorvikError they carry, what the adapter makes of
// the status, and the text a user sees for it.

#include <grpcpp/support/status.h>

#include <prax_sorvik/error.hpp>
#include <store_client/sorvik_error.hpp>

#include "fuzz_input.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::ByteReader input(fuzz::bytes_of(data, size));
  const auto code = static_cast<grpc::StatusCode>(input.below(17));
  const grpc::Status status(code, "store message", std::string(input.text(size)));
  if (auto error = store_client::decode_sorvik_error(status)) {
    sorvik::v1::TransactionFailure failure;
    *failure.mutable_error() = *error;
    (void)store_client::transaction_failure_code(failure);
  }
  (void)prax::sorvik::user_error_text(prax::Error::from_failure(prax::sorvik::native_query_failure(status)));
  return 0;
}
