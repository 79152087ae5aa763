#pragma once

// What the test store sends on an OpenConnection stream, as a list of steps played in
// order: events (typed or raw bytes), pauses, and the end of the stream. Several scripts
// may play on one stream at the same time (one per operation, say); their steps then
// interleave as their pauses dictate, while each script keeps its own order.
//
// The free functions build the `ServerConnectionEvent`s a test needs most.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <grpcpp/support/status.h>

#include "sorvik/v1/sorvik.pb.h"

namespace testing::store {

class EventScript {
 public:
  struct SendEvent {
    sorvik::v1::ServerConnectionEvent event;
  };
  // Bytes sent as one gRPC message exactly as given (to exercise the client's decoder).
  struct SendRaw {
    std::string bytes;
  };
  struct Pause {
    std::chrono::milliseconds duration;
  };
  // Ends the stream with `status` (OK closes it cleanly) after every message queued before.
  struct EndStream {
    grpc::Status status;
  };
  // Stops this script here for good: nothing after it is ever played.
  struct Silence {};
  using Step = std::variant<SendEvent, SendRaw, Pause, EndStream, Silence>;

  EventScript() = default;

  EventScript& send(sorvik::v1::ServerConnectionEvent event);
  EventScript& send_raw(std::string bytes);
  EventScript& pause(std::chrono::milliseconds duration);
  // Ends the stream with status OK.
  EventScript& close();
  // Ends the stream with `status` (a non-OK status fails the client's event stream).
  EventScript& fail(grpc::Status status);
  EventScript& silence();

  // Convenience for operation answers.
  EventScript& result(std::uint64_t operation_id, sorvik::v1::QueryRecordsResponse response);
  EventScript& result(std::uint64_t operation_id, sorvik::v1::BatchGetResponse response);
  EventScript& finished(std::uint64_t operation_id);
  EventScript& error(std::uint64_t operation_id, std::optional<sorvik::v1::SorvikError> error);

  const std::vector<Step>& steps() const { return steps_; }
  bool empty() const { return steps_.empty(); }

 private:
  std::vector<Step> steps_;
};

// ---- Event builders ---------------------------------------------------------------------

sorvik::v1::ServerConnectionEvent operation_result_event(std::uint64_t operation_id,
                                                         sorvik::v1::QueryRecordsResponse response);
sorvik::v1::ServerConnectionEvent operation_result_event(std::uint64_t operation_id,
                                                         sorvik::v1::BatchGetResponse response);
// An OperationResult whose `result` oneof is left unset.
sorvik::v1::ServerConnectionEvent empty_operation_result_event(std::uint64_t operation_id);
sorvik::v1::ServerConnectionEvent operation_finished_event(std::uint64_t operation_id);
sorvik::v1::ServerConnectionEvent operation_error_event(std::uint64_t operation_id,
                                                        std::optional<sorvik::v1::SorvikError> error);

sorvik::v1::ServerConnectionEvent transaction_started_event(std::uint64_t transaction_id);
sorvik::v1::ServerConnectionEvent transaction_committed_event(std::uint64_t transaction_id);
sorvik::v1::ServerConnectionEvent transaction_rolled_back_event(std::uint64_t transaction_id);
sorvik::v1::ServerConnectionEvent transaction_start_failure_event(std::optional<sorvik::v1::SorvikError> error);
sorvik::v1::ServerConnectionEvent transaction_failure_event(std::uint64_t transaction_id,
                                                            std::optional<sorvik::v1::SorvikError> error);
sorvik::v1::ServerConnectionEvent transaction_expired_event(std::uint64_t transaction_id);

// A SorvikError with the given code, symbol and message (no details).
sorvik::v1::SorvikError sorvik_error(std::uint32_t code, std::string symbol = {}, std::string message = {});

}  // namespace testing::store
