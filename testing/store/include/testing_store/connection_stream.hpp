#pragma once

// One OpenConnection call as the test store saw it: what the client sent (its metadata and
// every ClientConnectionMessage, in order) and the low-level controls to answer on it.
//
// A ConnectionStream is a cheap handle (copies share the call) that stays valid after the
// call has ended and after the server is gone; pushing onto an ended call does nothing.
// Every member is thread-safe.

#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <grpcpp/support/status.h>

#include "sorvik/v1/sorvik.pb.h"
#include "testing_store/event_script.hpp"

namespace testing::store {

namespace detail {
class StreamState;
}

// The request metadata of one call, keys in lower case as gRPC delivers them.
using CallMetadata = std::multimap<std::string, std::string>;

class ConnectionStream {
 public:
  explicit ConnectionStream(std::shared_ptr<detail::StreamState> state);

  // Position of this call among the server's OpenConnection calls, from 0.
  std::size_t index() const;
  CallMetadata metadata() const;
  // The "authorization" metadata value, when the client sent one.
  std::optional<std::string> authorization() const;

  // ---- What the client sent -------------------------------------------------------------
  // Every message received so far, in arrival order. A message the server could not parse
  // is recorded as an empty ClientConnectionMessage.
  std::vector<sorvik::v1::ClientConnectionMessage> messages() const;
  // Only the OperationRequest messages, in arrival order.
  std::vector<sorvik::v1::OperationRequest> operations() const;
  std::size_t message_count() const;
  // True once `count` messages have arrived; false when `timeout` passes first.
  bool wait_for_messages(std::size_t count, std::chrono::milliseconds timeout) const;
  bool wait_for_operations(std::size_t count, std::chrono::milliseconds timeout) const;
  // True once the client has ended its request stream (half-close, cancel or broken call).
  bool client_done() const;
  bool wait_for_client_done(std::chrono::milliseconds timeout) const;

  // ---- Answering (low level) --------------------------------------------------------------
  // Sends the response headers of a call opened silently (OpenAnswer::silence()) or not yet
  // accepted; nothing when they are out already. Events queued meanwhile follow them.
  void send_headers();
  // Queues one event; events go out in the order they were queued, one write at a time.
  void push(const sorvik::v1::ServerConnectionEvent& event);
  // Queues `bytes` as one message exactly as given.
  void push_raw(std::string bytes);
  // Plays `script` on this stream (returns at once; pauses are timed by the server).
  void play(EventScript script);
  // Ends the call with OK / `status` once the messages queued before have been written.
  void close();
  void fail(grpc::Status status);

  // Slow-consumer mode: while paused the server reads nothing more from the client, so its
  // messages back up in gRPC's flow control and then in the client's own queues.
  void pause_reading();
  void resume_reading();

  // Messages queued but not yet written (grows while the client does not read).
  std::size_t pending_writes() const;
  bool wait_for_writes_drained(std::chrono::milliseconds timeout) const;

  // ---- How the call ended ---------------------------------------------------------------
  // True once gRPC has finished the call (answered, refused, cancelled or shut down).
  bool done() const;
  bool wait_until_done(std::chrono::milliseconds timeout) const;
  // True when the client cancelled the call or the connection broke.
  bool cancelled() const;

 private:
  std::shared_ptr<detail::StreamState> state_;
};

}  // namespace testing::store
