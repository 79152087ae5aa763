#include "store_client/operation_response.hpp"

namespace store_client {

grpc::Status unexpected_operation_result() {
  // Outward text: keep byte for byte.
  return grpc::Status(grpc::StatusCode::INTERNAL, "Sorvik returned an unexpected operation result");
}

}  // namespace store_client
