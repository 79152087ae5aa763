#include "store_client/sorvik_error.hpp"

#include <cstdint>
#include <utility>

#include "store_client/wire_decode.hpp"

namespace store_client {
namespace {

constexpr std::string_view kTransactionResourcePath = "transaction";

bool names_the_transaction(const sorvik::v1::SorvikError& error) {
  for (const sorvik::v1::SorvikErrorDetail& detail : error.details()) {
    if (detail.has_error_resource() && detail.error_resource().path() == kTransactionResourcePath) return true;
  }
  return false;
}

}  // namespace

std::string encode_sorvik_error(const sorvik::v1::SorvikError& error) {
  // ByteSizeLong computes (and caches) every nested length; the write then fills a buffer of
  // exactly that size in one pass, in tag order, skipping defaults.
  const std::size_t size = error.ByteSizeLong();
  std::string bytes(size, '\0');
  if (size > 0) error.SerializeWithCachedSizesToArray(reinterpret_cast<std::uint8_t*>(bytes.data()));
  return bytes;
}

std::optional<sorvik::v1::SorvikError> decode_sorvik_error(const grpc::Status& status) {
  const std::string& details = status.error_details();
  if (details.empty()) return std::nullopt;
  sorvik::v1::SorvikError error;
  if (!decode_wire_message(details, error)) return std::nullopt;
  return error;
}

grpc::Status status_with_sorvik_error(grpc::StatusCode code, std::string message,
                                      const sorvik::v1::SorvikError* error) {
  if (error == nullptr) return grpc::Status(code, std::move(message));
  return grpc::Status(code, std::move(message), encode_sorvik_error(*error));
}

grpc::StatusCode transaction_failure_code(const sorvik::v1::TransactionFailure& failure) {
  if (!failure.has_error()) return grpc::StatusCode::FAILED_PRECONDITION;
  const sorvik::v1::SorvikError& error = failure.error();
  // The store's own error numbers; it gives them no names we could reuse.
  switch (error.code()) {
    case 5008: return grpc::StatusCode::RESOURCE_EXHAUSTED;
    case 4000: return grpc::StatusCode::UNAVAILABLE;
    case 1005:
      return names_the_transaction(error) ? grpc::StatusCode::NOT_FOUND : grpc::StatusCode::FAILED_PRECONDITION;
    default: return grpc::StatusCode::FAILED_PRECONDITION;
  }
}

}  // namespace store_client
