/*
 * Turns a failed native query's gRPC status and optional Sorvik code into text, with one status
 * name table behind both the short and the debug form.
 */
#include <array>
#include <string>

#include <fmt/format.h>

#include "prax_sorvik/error.hpp"

namespace prax {

// The table is indexed by the numeric status, so its order must follow gRPC's numbering:
// UNAVAILABLE is 14 and gives "Unavailable". A negative code wraps to a huge index and falls back
// to "Unknown".
std::string_view grpc_code_name(grpc::StatusCode code) {
  static constexpr std::array<std::string_view, 17> kNames = {
      "Ok",       "Cancelled",      "Unknown",          "InvalidArgument",   "DeadlineExceeded",
      "NotFound", "AlreadyExists",  "PermissionDenied", "ResourceExhausted", "FailedPrecondition",
      "Aborted",  "OutOfRange",     "Unimplemented",    "Internal",          "Unavailable",
      "DataLoss", "Unauthenticated"};
  const auto index = static_cast<std::size_t>(code);
  return index < kNames.size() ? kNames[index] : std::string_view("Unknown");
}

std::string NativeQueryFailure::display() const {
  std::string text = fmt::format("RPC {}", grpc_code_name(rpc_code));
  if (sorvik_code) text += fmt::format(", Sorvik error {}", *sorvik_code);
  return text;
}

std::string NativeQueryFailure::debug() const {
  const std::string code = sorvik_code ? fmt::format("Some({})", *sorvik_code) : "None";
  return fmt::format("NativeQueryFailure {{ rpc_code: {}, sorvik_code: {} }}", grpc_code_name(rpc_code), code);
}

}  // namespace prax
