/*
 * Builds the scripts that a test stream plays, and the server events that go into them. Each
 * builder method appends a step and returns the same script, so calls can be chained and the steps
 * keep the order of the calls. Nothing is sent here: StreamState::play() later walks the steps.
 * The free functions build single events, which the shorthand methods wrap in a send step and
 * which can also be passed to send() directly.
 */
#include "testing_store/event_script.hpp"

#include <utility>

namespace testing::store {

EventScript& EventScript::send(sorvik::v1::ServerConnectionEvent event) {
  steps_.emplace_back(SendEvent{std::move(event)});
  return *this;
}

// The bytes skip serialization, so they need not form a valid event.
EventScript& EventScript::send_raw(std::string bytes) {
  steps_.emplace_back(SendRaw{std::move(bytes)});
  return *this;
}

// Only records the duration. The wait starts when playback reaches this step, not when the script
// is built.
EventScript& EventScript::pause(std::chrono::milliseconds duration) {
  steps_.emplace_back(Pause{duration});
  return *this;
}

// A clean end is the same step as a failure, with status OK.
EventScript& EventScript::close() { return fail(grpc::Status::OK); }

// Steps may still be appended after this one, but playback drops their messages because the
// stream's finish is already queued.
EventScript& EventScript::fail(grpc::Status status) {
  steps_.emplace_back(EndStream{std::move(status)});
  return *this;
}

// Playback stops here without ending the call, so the client sees an open stream and no further
// events from this script. Steps added after it are not played.
EventScript& EventScript::silence() {
  steps_.emplace_back(Silence{});
  return *this;
}

// Adds the result event alone. A complete successful answer also needs finished() with the same
// id, as in result(7, response).finished(7), which sends two messages.
EventScript& EventScript::result(std::uint64_t operation_id, sorvik::v1::QueryRecordsResponse response) {
  return send(operation_result_event(operation_id, std::move(response)));
}

EventScript& EventScript::result(std::uint64_t operation_id, sorvik::v1::BatchGetResponse response) {
  return send(operation_result_event(operation_id, std::move(response)));
}

EventScript& EventScript::finished(std::uint64_t operation_id) { return send(operation_finished_event(operation_id)); }

// Sends a single event; unlike a result, the server's own answer_script() adds no finished() after
// it.
EventScript& EventScript::error(std::uint64_t operation_id, std::optional<sorvik::v1::SorvikError> error) {
  return send(operation_error_event(operation_id, std::move(error)));
}

sorvik::v1::ServerConnectionEvent operation_result_event(std::uint64_t operation_id,
                                                         sorvik::v1::QueryRecordsResponse response) {
  sorvik::v1::ServerConnectionEvent event;
  // The mutable accessor marks the result as present and returns a pointer into the event, so the
  // fields are filled in place.
  auto* result = event.mutable_operation_result();
  result->set_operation_id(operation_id);
  *result->mutable_query_records_response() = std::move(response);
  return event;
}

sorvik::v1::ServerConnectionEvent operation_result_event(std::uint64_t operation_id,
                                                         sorvik::v1::BatchGetResponse response) {
  sorvik::v1::ServerConnectionEvent event;
  auto* result = event.mutable_operation_result();
  result->set_operation_id(operation_id);
  *result->mutable_batch_get_response() = std::move(response);
  return event;
}

// Leaves out the response on purpose: the event names an operation but carries neither a query nor
// a batch answer, which lets a test see how a client treats that.
sorvik::v1::ServerConnectionEvent empty_operation_result_event(std::uint64_t operation_id) {
  sorvik::v1::ServerConnectionEvent event;
  event.mutable_operation_result()->set_operation_id(operation_id);
  return event;
}

sorvik::v1::ServerConnectionEvent operation_finished_event(std::uint64_t operation_id) {
  sorvik::v1::ServerConnectionEvent event;
  event.mutable_operation_finished()->set_operation_id(operation_id);
  return event;
}

sorvik::v1::ServerConnectionEvent operation_error_event(std::uint64_t operation_id,
                                                        std::optional<sorvik::v1::SorvikError> error) {
  sorvik::v1::ServerConnectionEvent event;
  auto* failure = event.mutable_operation_error();
  failure->set_operation_id(operation_id);
  // Without an error the failure event is still present with its id, and only its error field
  // stays unset.
  if (error) *failure->mutable_error() = std::move(*error);
  return event;
}

sorvik::v1::ServerConnectionEvent transaction_started_event(std::uint64_t transaction_id) {
  sorvik::v1::ServerConnectionEvent event;
  event.mutable_transaction_started()->set_transaction_id(transaction_id);
  return event;
}

sorvik::v1::ServerConnectionEvent transaction_committed_event(std::uint64_t transaction_id) {
  sorvik::v1::ServerConnectionEvent event;
  event.mutable_transaction_committed()->set_transaction_id(transaction_id);
  return event;
}

sorvik::v1::ServerConnectionEvent transaction_rolled_back_event(std::uint64_t transaction_id) {
  sorvik::v1::ServerConnectionEvent event;
  event.mutable_transaction_rolled_back()->set_transaction_id(transaction_id);
  return event;
}

sorvik::v1::ServerConnectionEvent transaction_start_failure_event(std::optional<sorvik::v1::SorvikError> error) {
  sorvik::v1::ServerConnectionEvent event;
  // Calling the accessor even when there is no error is what makes this a start failure rather
  // than an empty event. There is no transaction id to set, as none is passed in.
  auto* failure = event.mutable_transaction_start_failure();
  if (error) *failure->mutable_error() = std::move(*error);
  return event;
}

sorvik::v1::ServerConnectionEvent transaction_failure_event(std::uint64_t transaction_id,
                                                            std::optional<sorvik::v1::SorvikError> error) {
  sorvik::v1::ServerConnectionEvent event;
  auto* failure = event.mutable_transaction_failure();
  failure->set_transaction_id(transaction_id);
  // As with operation errors, nullopt yields a failure that names the transaction but gives no
  // cause.
  if (error) *failure->mutable_error() = std::move(*error);
  return event;
}

sorvik::v1::ServerConnectionEvent transaction_expired_event(std::uint64_t transaction_id) {
  sorvik::v1::ServerConnectionEvent event;
  event.mutable_transaction_expired()->set_transaction_id(transaction_id);
  return event;
}

// The values are stored as given, so a test can pair a code with any symbol or message.
sorvik::v1::SorvikError sorvik_error(std::uint32_t code, std::string symbol, std::string message) {
  sorvik::v1::SorvikError error;
  error.set_code(code);
  error.set_symbol(std::move(symbol));
  error.set_message(std::move(message));
  return error;
}

}  // namespace testing::store
