#pragma once

// The shared state of one OpenConnection call: its records, its outgoing queue and the
// gRPC reactor that serves it.
//
// Every gRPC operation on the reactor (headers, read, write, finish) is started by one
// "pumping" thread at a time, outside the lock: whoever changes the state calls pump(),
// which either does the work or, when another thread is already pumping, leaves it a note
// to look again. That keeps at most one read and one write in flight, makes Finish the very
// last operation (never racing a StartRead), and never holds the lock while gRPC may run a
// reaction inline.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/support/byte_buffer.h>

#include "detail/scheduler.hpp"
#include "testing_store/connection_stream.hpp"
#include "testing_store/event_script.hpp"

namespace testing::store::detail {

// Decides what answers a received message; implemented by the server.
class MessageDispatcher {
 public:
  virtual ~MessageDispatcher() = default;
  virtual EventScript dispatch(ConnectionStream stream, const sorvik::v1::ClientConnectionMessage& message) = 0;
};

class StreamReactor;

class StreamState : public std::enable_shared_from_this<StreamState> {
 public:
  StreamState(std::size_t index, CallMetadata metadata, std::shared_ptr<Scheduler> scheduler,
              MessageDispatcher* dispatcher, bool reading_paused);

  // Creates the reactor gRPC will own; called once, from the generic service.
  grpc::ServerGenericBidiReactor* make_reactor();

  std::size_t index() const { return index_; }
  const CallMetadata& metadata() const { return metadata_; }

  // Sends the response headers now and lets queued events go out.
  void accept();
  void enqueue_message(std::string bytes);
  // Ends the call with `status` after the queued messages; before accept() the queued
  // messages are dropped and the status goes out without headers.
  void enqueue_finish(grpc::Status status);
  void play(EventScript script);
  void set_reading_paused(bool paused);

  std::vector<sorvik::v1::ClientConnectionMessage> messages() const;
  std::vector<sorvik::v1::OperationRequest> operations() const;
  std::size_t message_count() const;
  std::size_t pending_writes() const;
  bool client_done() const;
  bool done() const;
  bool cancelled() const;
  bool wait_for_messages(std::size_t count, std::chrono::milliseconds timeout) const;
  bool wait_for_operations(std::size_t count, std::chrono::milliseconds timeout) const;
  bool wait_for_client_done(std::chrono::milliseconds timeout) const;
  bool wait_for_writes_drained(std::chrono::milliseconds timeout) const;
  bool wait_until_done(std::chrono::milliseconds timeout) const;

  // Reactions, called by the reactor.
  void on_headers_done();
  void on_read_done(bool ok, grpc::ByteBuffer& buffer);
  void on_write_done(bool ok);
  void on_cancel();
  void on_done();

 private:
  struct Outgoing {
    std::string bytes;
    std::optional<grpc::Status> finish;
  };

  void pump();
  void play_from(std::shared_ptr<const std::vector<EventScript::Step>> steps, std::size_t next);
  template <typename Predicate>
  bool wait_until(std::chrono::milliseconds timeout, Predicate predicate) const;

  const std::size_t index_;
  const CallMetadata metadata_;
  const std::shared_ptr<Scheduler> scheduler_;
  MessageDispatcher* const dispatcher_;  // valid while the reactor lives

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  StreamReactor* reactor_ = nullptr;  // null once gRPC is done with the call
  std::deque<Outgoing> outgoing_;
  bool accepted_ = false;
  bool headers_started_ = false;
  bool headers_in_flight_ = false;
  bool read_in_flight_ = false;
  bool write_in_flight_ = false;
  bool reading_paused_ = false;
  bool client_done_ = false;
  bool finish_queued_ = false;
  bool finish_started_ = false;
  bool broken_ = false;  // cancelled or a write failed: finish at once
  bool cancelled_ = false;
  bool done_ = false;
  bool pumping_ = false;
  bool pump_again_ = false;

  std::vector<sorvik::v1::ClientConnectionMessage> messages_;
  std::size_t operation_count_ = 0;
};

}  // namespace testing::store::detail
