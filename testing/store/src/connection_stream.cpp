/*
 * Forwards every call on the handle to the stream state it shares with its copies, and keeps no
 * data of its own beyond that pointer. The little work done here is looking up one metadata key,
 * serialising typed events and turning the two ways of ending a call into one queued finish.
 * Locking, ordering and waiting are therefore left to the state object.
 */
#include "testing_store/connection_stream.hpp"

#include <utility>

#include "detail/stream_state.hpp"

namespace testing::store {

// `state` must not be null: the members dereference it unchecked. A moved-from handle holds null,
// so assign to it before using it again.
ConnectionStream::ConnectionStream(std::shared_ptr<detail::StreamState> state) : state_(std::move(state)) {}

std::size_t ConnectionStream::index() const { return state_->index(); }
CallMetadata ConnectionStream::metadata() const { return state_->metadata(); }

std::optional<std::string> ConnectionStream::authorization() const {
  const auto& metadata = state_->metadata();
  // The match is exact, so the key has to be lower case here. Should the client send the key
  // twice, just one of the values is returned; metadata() shows both.
  if (auto found = metadata.find("authorization"); found != metadata.end()) return found->second;
  return std::nullopt;
}

std::vector<sorvik::v1::ClientConnectionMessage> ConnectionStream::messages() const { return state_->messages(); }
std::vector<sorvik::v1::OperationRequest> ConnectionStream::operations() const { return state_->operations(); }
std::size_t ConnectionStream::message_count() const { return state_->message_count(); }

bool ConnectionStream::wait_for_messages(std::size_t count, std::chrono::milliseconds timeout) const {
  return state_->wait_for_messages(count, timeout);
}
bool ConnectionStream::wait_for_operations(std::size_t count, std::chrono::milliseconds timeout) const {
  return state_->wait_for_operations(count, timeout);
}
bool ConnectionStream::client_done() const { return state_->client_done(); }
bool ConnectionStream::wait_for_client_done(std::chrono::milliseconds timeout) const {
  return state_->wait_for_client_done(timeout);
}

void ConnectionStream::send_headers() { state_->accept(); }

// Serialised before queueing, so the caller may change or reuse `event` afterwards. Typed and raw
// messages enter through the same enqueue_message(), which keeps their relative order.
void ConnectionStream::push(const sorvik::v1::ServerConnectionEvent& event) {
  state_->enqueue_message(event.SerializeAsString());
}
void ConnectionStream::push_raw(std::string bytes) { state_->enqueue_message(std::move(bytes)); }
void ConnectionStream::play(EventScript script) { state_->play(std::move(script)); }
void ConnectionStream::close() { state_->enqueue_finish(grpc::Status::OK); }
// An OK status here does the same as close().
void ConnectionStream::fail(grpc::Status status) { state_->enqueue_finish(std::move(status)); }

void ConnectionStream::pause_reading() { state_->set_reading_paused(true); }
void ConnectionStream::resume_reading() { state_->set_reading_paused(false); }

std::size_t ConnectionStream::pending_writes() const { return state_->pending_writes(); }
bool ConnectionStream::wait_for_writes_drained(std::chrono::milliseconds timeout) const {
  return state_->wait_for_writes_drained(timeout);
}

bool ConnectionStream::done() const { return state_->done(); }
bool ConnectionStream::wait_until_done(std::chrono::milliseconds timeout) const {
  return state_->wait_until_done(timeout);
}
bool ConnectionStream::cancelled() const { return state_->cancelled(); }

}  // namespace testing::store
