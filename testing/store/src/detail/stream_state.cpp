/*
 * Serves one OpenConnection call: a reactor owned by gRPC passes each reaction to a shared state,
 * which records what the client sent and chooses the next operation. A received message moves from
 * the read buffer into the records, then to the dispatcher, whose script is played into the
 * outgoing queue. Changes that may permit a new operation are made under the mutex, which is
 * released before pump() is called, since pump() locks it again. The getters and waits read the
 * same fields under that mutex, so tests may use them from other threads.
 */
#include "detail/stream_state.hpp"

#include <exception>
#include <utility>
#include <variant>

#include "runtime/detail/tsan.hpp"

namespace testing::store::detail {

using platform::runtime::detail::acquire_from_grpc;
using platform::runtime::detail::hand_to_grpc;
using platform::runtime::detail::release_to_grpc;

// gRPC owns the reactor and deletes it in OnDone; everything else lives in the state.
// pump() hands each operation it starts to gRPC through hand_to_grpc, and each reaction
// acquires the reactor: ThreadSanitizer cannot see the order gRPC keeps between the two.
class StreamReactor final : public grpc::ServerGenericBidiReactor {
 public:
  // Sharing ownership keeps the state alive until OnDone deletes the reactor, even if nobody else
  // still holds the call.
  explicit StreamReactor(std::shared_ptr<StreamState> state) : state_(std::move(state)) {}

  void OnSendInitialMetadataDone(bool /*ok*/) override {
    acquire_from_grpc(this);
    state_->on_headers_done();
    release_to_grpc(this);
  }
  void OnReadDone(bool ok) override {
    acquire_from_grpc(this);
    state_->on_read_done(ok, read_buffer_);
    release_to_grpc(this);
  }
  void OnWriteDone(bool ok) override {
    acquire_from_grpc(this);
    state_->on_write_done(ok);
    release_to_grpc(this);
  }
  void OnCancel() override {
    acquire_from_grpc(this);
    state_->on_cancel();
    release_to_grpc(this);
  }
  void OnDone() override {
    acquire_from_grpc(this);
    state_->on_done();
    // on_done() has already cleared reactor_, so no later pump() can pick up the deleted pointer.
    platform::runtime::detail::unrecorded([this] { delete this; });
  }

  // gRPC works on these by address while an operation runs. One of each is enough because a new
  // read or write waits until the reaction to the previous one has cleared its in-flight flag.
  grpc::ByteBuffer read_buffer_;
  grpc::ByteBuffer write_buffer_;

 private:
  std::shared_ptr<StreamState> state_;
};

namespace {

// Joins the slices into one string and empties the buffer for the next read. A buffer that is
// invalid or cannot be dumped gives an empty string.
std::string buffer_bytes(grpc::ByteBuffer& buffer) {
  std::string bytes;
  std::vector<grpc::Slice> slices;
  if (buffer.Valid() && buffer.Dump(&slices).ok()) {
    for (const auto& slice : slices) bytes.append(reinterpret_cast<const char*>(slice.begin()), slice.size());
  }
  buffer.Clear();
  return bytes;
}

}  // namespace

StreamState::StreamState(std::size_t index, CallMetadata metadata, std::shared_ptr<Scheduler> scheduler,
                         MessageDispatcher* dispatcher, bool reading_paused)
    : index_(index),
      metadata_(std::move(metadata)),
      scheduler_(std::move(scheduler)),
      dispatcher_(dispatcher),
      reading_paused_(reading_paused) {}

grpc::ServerGenericBidiReactor* StreamState::make_reactor() {
  // shared_from_this() needs the state to be owned by a shared_ptr already.
  auto* reactor = platform::runtime::detail::unrecorded([this] { return new StreamReactor(shared_from_this()); });
  {
    std::lock_guard lock(mutex_);
    reactor_ = reactor;
  }
  pump();                    // starts reading at once (gRPC holds these operations until the reactor is bound)
  release_to_grpc(reactor);  // alive: gRPC calls no reaction before it has the reactor
  return reactor;
}

void StreamState::accept() {
  {
    std::lock_guard lock(mutex_);
    accepted_ = true;
  }
  pump();
}

void StreamState::enqueue_message(std::string bytes) {
  {
    std::lock_guard lock(mutex_);
    // Dropping late messages silently keeps the status the last item in the queue.
    if (finish_queued_ || done_) return;
    outgoing_.push_back(Outgoing{std::move(bytes), std::nullopt});
  }
  pump();
}

void StreamState::enqueue_finish(grpc::Status status) {
  {
    std::lock_guard lock(mutex_);
    // The first finish wins: after fail(A), a later fail(B) or close() changes nothing.
    if (finish_queued_ || done_) return;
    finish_queued_ = true;
    // A refusal goes out instead of the headers, so nothing queued for after them is sent.
    if (!accepted_) outgoing_.clear();
    outgoing_.push_back(Outgoing{{}, std::move(status)});
  }
  pump();
}

void StreamState::play(EventScript script) {
  auto steps = std::make_shared<const std::vector<EventScript::Step>>(script.steps());
  play_from(std::move(steps), 0);
}

// Plays steps until a pause, a silence or the end. For send, pause 50 ms, send: step 0 is queued
// on the caller's thread, step 1 posts a task, and the scheduler's thread resumes at step 2.
// Another script played during the pause can queue its messages in between.
void StreamState::play_from(std::shared_ptr<const std::vector<EventScript::Step>> steps, std::size_t next) {
  for (; next < steps->size(); ++next) {
    const auto& step = (*steps)[next];
    if (const auto* send = std::get_if<EventScript::SendEvent>(&step)) {
      enqueue_message(send->event.SerializeAsString());
    } else if (const auto* raw = std::get_if<EventScript::SendRaw>(&step)) {
      enqueue_message(raw->bytes);
    } else if (const auto* pause = std::get_if<EventScript::Pause>(&step)) {
      // The task owns the state and the steps, so both outlive this call. If the scheduler stops
      // first, the rest of the script is not played.
      scheduler_->post_after(pause->duration,
                             [self = shared_from_this(), steps, next] { self->play_from(steps, next + 1); });
      return;
    } else if (const auto* end = std::get_if<EventScript::EndStream>(&step)) {
      enqueue_finish(end->status);
    } else {
      return;  // Silence
    }
  }
}

void StreamState::set_reading_paused(bool paused) {
  {
    // Pausing does not recall a read already in flight, so one more message may still arrive.
    std::lock_guard lock(mutex_);
    reading_paused_ = paused;
  }
  pump();
}

void StreamState::pump() {
  std::unique_lock lock(mutex_);
  if (pumping_) {
    pump_again_ = true;
    return;
  }
  pumping_ = true;
  for (;;) {
    // Cleared under the lock before the flags are examined, so a note left while the lock was free
    // is answered by the checks below.
    pump_again_ = false;
    StreamReactor* reactor = reactor_;
    // Once Finish has started, gRPC may delete the reactor at any moment, so nothing may be
    // started on it.
    if (reactor == nullptr || finish_started_) break;

    // Finish: when the call broke, or when the queue's next item is the status; always
    // after the write and header operations in flight, and as the last operation.
    const bool finish_next = !outgoing_.empty() && outgoing_.front().finish.has_value();
    // A read in flight is not waited for, as the client might never send again.
    if ((broken_ || finish_next) && !write_in_flight_ && !headers_in_flight_) {
      grpc::Status status =
          broken_ ? grpc::Status(grpc::StatusCode::CANCELLED, "call ended") : *outgoing_.front().finish;
      // Only now may the queue go: the status above is copied out of its front item. Clearing can
      // also satisfy wait_for_writes_drained(), hence the notification below.
      outgoing_.clear();
      finish_queued_ = true;
      finish_started_ = true;
      lock.unlock();
      hand_to_grpc(reactor, [&] { reactor->Finish(std::move(status)); });
      lock.lock();
      changed_.notify_all();
      break;
    }
    if (broken_) break;  // waiting for the operations in flight to end

    if (accepted_ && !headers_started_) {
      // Both flags are set before unlocking, as the reaction may run during the call below.
      // headers_started_ is not reset, so headers go out once.
      headers_started_ = true;
      headers_in_flight_ = true;
      lock.unlock();
      hand_to_grpc(reactor, [reactor] { reactor->StartSendInitialMetadata(); });
      lock.lock();
      continue;
    }
    if (accepted_ && !write_in_flight_ && !outgoing_.empty() && !finish_next) {
      write_in_flight_ = true;
      // The bytes go out as they are, with no protobuf check, which is what lets send_raw() carry
      // malformed messages.
      grpc::Slice slice(outgoing_.front().bytes);
      outgoing_.pop_front();
      reactor->write_buffer_ = grpc::ByteBuffer(&slice, 1);
      lock.unlock();
      hand_to_grpc(reactor, [reactor] { reactor->StartWrite(&reactor->write_buffer_); });
      lock.lock();
      continue;
    }
    // Does not depend on accepted_, so client messages are received and recorded even before the
    // headers are sent.
    if (!read_in_flight_ && !reading_paused_ && !client_done_) {
      read_in_flight_ = true;
      lock.unlock();
      hand_to_grpc(reactor, [reactor] { reactor->StartRead(&reactor->read_buffer_); });
      lock.lock();
      continue;
    }
    if (!pump_again_) break;
  }
  pumping_ = false;
}

void StreamState::on_headers_done() {
  {
    std::lock_guard lock(mutex_);
    headers_in_flight_ = false;
  }
  pump();
}

void StreamState::on_read_done(bool ok, grpc::ByteBuffer& buffer) {
  if (!ok) {
    {
      std::lock_guard lock(mutex_);
      read_in_flight_ = false;
      client_done_ = true;
    }
    changed_.notify_all();
    pump();
    return;
  }
  sorvik::v1::ClientConnectionMessage message;
  // The bytes must leave the buffer before read_in_flight_ is cleared, because the next read
  // reuses it.
  const bool parsed = message.ParseFromString(buffer_bytes(buffer));
  // An unparsable message is recorded as an empty one and still dispatched; it counts as a message
  // but not as an operation.
  if (!parsed) message.Clear();
  {
    std::lock_guard lock(mutex_);
    read_in_flight_ = false;
    messages_.push_back(message);
    if (message.has_operation()) ++operation_count_;
  }
  changed_.notify_all();

  EventScript answer;
  try {
    // Runs without the lock, so a handler can query or answer this same stream. Exceptions become
    // the call's final status instead of escaping into gRPC.
    answer = dispatcher_->dispatch(ConnectionStream(shared_from_this()), message);
  } catch (const std::exception& error) {
    answer = EventScript().fail(
        grpc::Status(grpc::StatusCode::INTERNAL, std::string("test store handler threw: ") + error.what()));
  } catch (...) {
    answer = EventScript().fail(grpc::Status(grpc::StatusCode::INTERNAL, "test store handler threw"));
  }
  play(std::move(answer));
  // The script may have queued nothing, and the next read still has to be started.
  pump();
}

void StreamState::on_write_done(bool ok) {
  {
    std::lock_guard lock(mutex_);
    write_in_flight_ = false;
    if (!ok) broken_ = true;
  }
  changed_.notify_all();
  pump();
}

void StreamState::on_cancel() {
  {
    std::lock_guard lock(mutex_);
    cancelled_ = true;
    broken_ = true;
  }
  pump();
}

void StreamState::on_done() {
  {
    std::lock_guard lock(mutex_);
    reactor_ = nullptr;
    done_ = true;
    // No more reactions will come, so the flags are settled here and waits for the client's end or
    // for drained writes can succeed.
    client_done_ = true;
    read_in_flight_ = false;
    write_in_flight_ = false;
    outgoing_.clear();
  }
  changed_.notify_all();
}

std::vector<sorvik::v1::ClientConnectionMessage> StreamState::messages() const {
  std::lock_guard lock(mutex_);
  return messages_;
}

std::vector<sorvik::v1::OperationRequest> StreamState::operations() const {
  std::lock_guard lock(mutex_);
  std::vector<sorvik::v1::OperationRequest> operations;
  for (const auto& message : messages_) {
    if (message.has_operation()) operations.push_back(message.operation());
  }
  return operations;
}

std::size_t StreamState::message_count() const {
  std::lock_guard lock(mutex_);
  return messages_.size();
}

std::size_t StreamState::pending_writes() const {
  std::lock_guard lock(mutex_);
  // The item being written has already left the queue, so it is added here: one write in flight
  // plus a queue of message, message, status gives 3.
  std::size_t pending = write_in_flight_ ? 1 : 0;
  for (const auto& item : outgoing_) pending += item.finish ? 0 : 1;
  return pending;
}

bool StreamState::client_done() const {
  std::lock_guard lock(mutex_);
  return client_done_;
}

bool StreamState::done() const {
  std::lock_guard lock(mutex_);
  return done_;
}

bool StreamState::cancelled() const {
  std::lock_guard lock(mutex_);
  return cancelled_;
}

template <typename Predicate>
bool StreamState::wait_until(std::chrono::milliseconds timeout, Predicate predicate) const {
  // The predicate runs with the mutex held, so it must read fields directly and not call the
  // locking getters. On timeout the result is its final value.
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, predicate);
}

bool StreamState::wait_for_messages(std::size_t count, std::chrono::milliseconds timeout) const {
  return wait_until(timeout, [&] { return messages_.size() >= count; });
}

bool StreamState::wait_for_operations(std::size_t count, std::chrono::milliseconds timeout) const {
  return wait_until(timeout, [&] { return operation_count_ >= count; });
}

bool StreamState::wait_for_client_done(std::chrono::milliseconds timeout) const {
  return wait_until(timeout, [&] { return client_done_; });
}

bool StreamState::wait_for_writes_drained(std::chrono::milliseconds timeout) const {
  return wait_until(timeout, [&] {
    if (write_in_flight_) return false;
    for (const auto& item : outgoing_) {
      if (!item.finish) return false;
    }
    return true;
  });
}

bool StreamState::wait_until_done(std::chrono::milliseconds timeout) const {
  return wait_until(timeout, [&] { return done_; });
}

}  // namespace testing::store::detail
