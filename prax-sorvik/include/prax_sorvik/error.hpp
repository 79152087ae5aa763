#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <grpcpp/support/status.h>

namespace prax {

// A failed store operation, reduced to the two facts the adapter acts on: the gRPC code
// of the status and, when the store sent one, its error number.
struct NativeQueryFailure {
  grpc::StatusCode rpc_code = grpc::StatusCode::UNKNOWN;
  std::optional<std::uint32_t> sorvik_code;

  // "RPC " + code name [+ ", Sorvik error " + number]
  std::string display() const;
  // NativeQueryFailure { rpc_code: <name>, sorvik_code: Some(<n>) | None }
  std::string debug() const;

  friend bool operator==(const NativeQueryFailure&, const NativeQueryFailure&) = default;
};

// The name of a gRPC status code as users see it ("Unavailable", "NotFound", ...).
std::string_view grpc_code_name(grpc::StatusCode code);

// The error value of the plugin and the store adapter: a fixed message, optionally
// wrapping the error that caused it. Shown as its own (outermost) message only.
class Error {
 public:
  explicit Error(std::string message) : message_(std::move(message)) {}
  Error(std::string message, Error cause)
      : message_(std::move(message)), cause_(std::make_shared<const Error>(std::move(cause))) {}
  Error(std::string message, NativeQueryFailure failure) : message_(std::move(message)), failure_(std::move(failure)) {}

  // A store failure carried as the typed cause; its own display text is the message.
  static Error from_failure(NativeQueryFailure failure) {
    std::string text = failure.display();
    return Error(std::move(text), std::move(failure));
  }

  const std::string& message() const noexcept { return message_; }
  const Error* cause() const noexcept { return cause_.get(); }

  // The NativeQueryFailure anywhere in this error's chain, if there is one.
  const NativeQueryFailure* native_query_failure() const noexcept {
    for (const Error* e = this; e != nullptr; e = e->cause()) {
      if (e->failure_) return &*e->failure_;
    }
    return nullptr;
  }

 private:
  std::string message_;
  std::shared_ptr<const Error> cause_;
  std::optional<NativeQueryFailure> failure_;
};

template <typename T>
using Result = std::expected<T, Error>;

// The error side of a Result holding only `message`: `return prax::fail("...")`.
inline std::unexpected<Error> fail(std::string_view message) { return std::unexpected(Error(std::string(message))); }

// Wraps a result's error in a message of the caller's.
inline Error wrap(std::string message, Error cause) { return Error(std::move(message), std::move(cause)); }

}  // namespace prax

namespace prax::sorvik {

// The failure of a store operation from the status the store client reported: its code
// and, when the details carry a SorvikError, that error's number. The status message is
// deliberately dropped; details that do not decode count as no details.
NativeQueryFailure native_query_failure(const grpc::Status& status);

// The one line a user sees for a failed query target: a store failure's display text, or
// a fixed sentence for everything else, so that store messages, connection details and
// internal errors never reach the user.
std::string user_error_text(const Error& error);

}  // namespace prax::sorvik
