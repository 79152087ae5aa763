/*
 * Reduces a gRPC status to its code and, where a sorvik error can be decoded from it, that error's
 * code.
 */
#include "prax_sorvik/error.hpp"
#include <store_client/sorvik_error.hpp>

namespace prax::sorvik {

NativeQueryFailure native_query_failure(const grpc::Status& status) {
  NativeQueryFailure failure;
  failure.rpc_code = status.error_code();
  if (auto error = store_client::decode_sorvik_error(status)) failure.sorvik_code = error->code();
  return failure;
}

}  // namespace prax::sorvik
