/*
 * Maps the exception that ended a handler to a gRPC status, and cancels a running call through its
 * scope's strand.
 */
#include "runtime/server_call.hpp"

#include <string>
#include <system_error>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

namespace platform::runtime {

grpc::Status status_from_exception(std::exception_ptr error) {
  try {
    // `error` must hold an exception: rethrowing a null exception_ptr is undefined.
    std::rethrow_exception(error);
  } catch (const boost::system::system_error& e) {
    // Only this code becomes CANCELLED; another system_error, such as a refused connection, is
    // reported as INTERNAL.
    if (e.code() == asio::error::operation_aborted) {
      return grpc::Status(grpc::StatusCode::CANCELLED, "the call was cancelled");
    }
    return grpc::Status(grpc::StatusCode::INTERNAL, std::string("handler failed: ") + e.what());
  } catch (const std::exception& e) {
    return grpc::Status(grpc::StatusCode::INTERNAL, std::string("handler failed: ") + e.what());
  } catch (...) {
    return grpc::Status(grpc::StatusCode::INTERNAL, "handler failed");
  }
}

std::shared_ptr<ServerCallScope> ServerCallScope::create(asio::any_io_executor pool) {
  return std::shared_ptr<ServerCallScope>(new ServerCallScope(std::move(pool)));
}

ServerCallScope::ServerCallScope(asio::any_io_executor pool) : strand_(asio::make_strand(pool)) {}

void ServerCallScope::cancel() {
  // Posting keeps the flag and the signal on the strand, as cancellation_signal is not
  // thread-safe; the captured pointer keeps the scope alive until then.
  asio::post(strand_, [self = shared_from_this()] {
    self->cancel_requested_ = true;
    if (self->running_) self->signal_.emit(asio::cancellation_type::terminal);
  });
}

}  // namespace platform::runtime
