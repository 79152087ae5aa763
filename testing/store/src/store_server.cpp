/*
 * Runs an in-process gRPC server on the loopback address whose answers are scripted by the test
 * and whose calls are recorded for it. One generic service receives every method as raw bytes and
 * routes by name: credential exchanges get one answer each, while OpenConnection calls become
 * StreamStates that ask dispatch() what to reply to each message. Scripting and records share one
 * mutex, while user handlers and the observer run outside it so they can call back into the
 * server. Delayed answers go through the scheduler, which shutdown() stops only after gRPC has
 * finished its calls.
 */
#include "testing_store/store_server.hpp"

#include <condition_variable>
#include <deque>
#include <exception>
#include <map>
#include <mutex>
#include <utility>

#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>

#include "detail/exchange_call.hpp"
#include "detail/scheduler.hpp"
#include "detail/stream_state.hpp"
#include "store_client/client.hpp"

namespace testing::store {

namespace {

// Full method names as gRPC reports them, with the leading slash; they are compared whole.
constexpr std::string_view kExchangeMethod = "/sorvik.v1.CredentialService/ExchangeClientCredentials";
constexpr std::string_view kOpenConnectionMethod = "/sorvik.v1.Sorvik/OpenConnection";

// The context's keys and values are views that are not null-terminated and belong to the call, so
// they are copied by length into strings that can outlive it.
CallMetadata copy_metadata(const grpc::ServerContextBase& context) {
  CallMetadata metadata;
  for (const auto& [key, value] : context.client_metadata()) {
    metadata.emplace(std::string(key.data(), key.size()), std::string(value.data(), value.size()));
  }
  return metadata;
}

// The type of the value selects the variant alternative, so each factory below only has to pass
// the right type.
template <typename Answer>
ExchangeAnswer with_answer(Answer value) {
  ExchangeAnswer answer;
  answer.answer = std::move(value);
  return answer;
}

grpc::Status handler_failure(const char* what) {
  return grpc::Status(grpc::StatusCode::INTERNAL, std::string("test store handler threw: ") + what);
}

}  // namespace

// ---- Options and answers -----------------------------------------------------------------

StoreServerOptions StoreServerOptions::plaintext() { return {}; }

std::expected<StoreServerOptions, std::string> StoreServerOptions::tls(std::string host) {
  auto certificates = process_test_certificates();
  // A certificate failure is returned to the caller as an error, and no options are built.
  if (!certificates) return std::unexpected(certificates.error());
  StoreServerOptions options;
  options.transport = Transport::Tls;
  options.certificates = std::move(*certificates);
  options.tls_host = std::move(host);
  return options;
}

ExchangeAnswer ExchangeAnswer::token(std::string access_token, std::uint64_t expires_in_seconds,
                                     std::string token_type) {
  sorvik::v1::AccessToken token;
  token.set_access_token(std::move(access_token));
  token.set_token_type(std::move(token_type));
  token.set_expires_in_seconds(expires_in_seconds);
  return with_answer(std::move(token));
}

ExchangeAnswer ExchangeAnswer::refuse(grpc::Status status) { return with_answer(std::move(status)); }
ExchangeAnswer ExchangeAnswer::raw(std::string bytes) { return with_answer(RawMessage{std::move(bytes)}); }
ExchangeAnswer ExchangeAnswer::no_message() { return with_answer(NoMessage{}); }

// Only sets the flag and leaves the payload at its default, so releasing the exchange gives the
// answer an unscripted one would get.
ExchangeAnswer ExchangeAnswer::hold() {
  ExchangeAnswer answer;
  answer.held = true;
  return answer;
}

// Callable only on a temporary or a moved value, which suits chains such as
// ExchangeAnswer::refuse(status).after(50ms).
ExchangeAnswer ExchangeAnswer::after(std::chrono::milliseconds wait) && {
  delay = wait;
  return std::move(*this);
}

// Combined with after(), the delay counts from the release and not from the arrival of the
// request.
ExchangeAnswer ExchangeAnswer::held_until_released() && {
  held = true;
  return std::move(*this);
}

OpenAnswer OpenAnswer::accept() { return {}; }

OpenAnswer OpenAnswer::refuse(grpc::Status status) {
  OpenAnswer answer;
  answer.refusal = std::move(status);
  return answer;
}

// The call is neither accepted nor refused: no headers and no status are sent by the open answer,
// though client messages are still read and recorded.
OpenAnswer OpenAnswer::silence() {
  OpenAnswer answer;
  answer.silent = true;
  return answer;
}

OpenAnswer OpenAnswer::after(std::chrono::milliseconds wait) && {
  delay = wait;
  return std::move(*this);
}

// ---- The server ----------------------------------------------------------------------------

class StoreServer::Impl final : public grpc::CallbackGenericService,
                                public detail::MessageDispatcher,
                                public detail::ExchangeDispatcher {
 public:
  Impl() {
    // The token for exchanges that no rule, handler or queued answer covers. set_default_token()
    // replaces the value and lifetime but keeps this token type.
    default_token_.set_access_token("test-access-token");
    default_token_.set_token_type("Bearer");
    default_token_.set_expires_in_seconds(3600);
  }

  // Also runs when start() gives up early, in which case server_ may still be null.
  ~Impl() override { shutdown(); }

  void shutdown() {
    // A second call does nothing, and one made concurrently waits for the first to complete. Calls
    // are ended before the scheduler stops, and both before the members go, because reactions and
    // posted tasks use this object through a raw pointer.
    std::call_once(shutdown_once_, [this] {
      if (server_) {
        // A deadline of now cancels every call at once: silent and held calls included.
        server_->Shutdown(std::chrono::system_clock::now());
        // Shutdown() alone does not guarantee that the reactions have finished; Wait() does, so no
        // stream dispatches to this object afterwards.
        server_->Wait();
      }
      // Joins the scheduler's thread, so shutdown must not be called from a scheduled task.
      // Streams still held by a test share the scheduler, and whatever they post later is dropped.
      scheduler_->stop();
      std::lock_guard lock(mutex_);
      held_.clear();
    });
  }

  // ---- gRPC entry ---------------------------------------------------------------------------

  grpc::ServerGenericBidiReactor* CreateReactor(grpc::GenericCallbackServerContext* context) override {
    if (context->method() == kExchangeMethod) {
      // The metadata is copied here because the call object receives no access to the context
      // itself.
      return std::make_shared<detail::ExchangeCall>(this, copy_metadata(*context))->make_reactor();
    }
    if (context->method() == kOpenConnectionMethod) return open_connection(copy_metadata(*context));
    return grpc::CallbackGenericService::CreateReactor(context);  // UNIMPLEMENTED
  }

  // ---- Credential exchange ------------------------------------------------------------------

  void on_exchange_request(std::shared_ptr<detail::ExchangeCall> call, std::optional<std::string> request) override {
    sorvik::v1::ExchangeClientCredentialsRequest parsed;
    // A missing request and one that does not parse are treated alike: refused with INTERNAL and
    // flagged in the record.
    const bool ok = request.has_value() && parsed.ParseFromString(*request);

    ExchangeHandler handler;
    std::optional<ExchangeAnswer> answer;
    std::size_t index = 0;
    {
      std::lock_guard lock(mutex_);
      // The index is taken on arrival, before any handler runs, so it gives the order of requests
      // even if handlers finish in another order.
      index = next_exchange_index_++;
      // The first match decides: bad request, refused secret, secret other than the accepted one,
      // handler, queue, default token. A secret on the refused list is thus refused even if it is
      // also the accepted one, and a queued answer is used up only when nothing before it applied.
      if (!ok) {
        answer = ExchangeAnswer::refuse(grpc::Status(grpc::StatusCode::INTERNAL, "unparsable credential request"));
      } else if (auto refused = refused_secrets_.find(parsed.client_secret()); refused != refused_secrets_.end()) {
        answer = ExchangeAnswer::refuse(refused->second);
      } else if (accepted_secret_ && *accepted_secret_ != parsed.client_secret()) {
        answer = ExchangeAnswer::refuse(accepted_refusal_);
      } else if (exchange_handler_) {
        // Copied so that it can run after the lock is released; a handler that calls the server
        // under this mutex would deadlock.
        handler = exchange_handler_;
      } else if (!exchange_queue_.empty()) {
        answer = std::move(exchange_queue_.front());
        exchange_queue_.pop_front();
      } else {
        answer = ExchangeAnswer{};
      }
    }
    if (handler) {
      try {
        // An exception must not escape into gRPC, so it turns into an INTERNAL refusal for this
        // one exchange.
        answer = handler(parsed.client_secret(), index);
      } catch (const std::exception& error) {
        answer = ExchangeAnswer::refuse(handler_failure(error.what()));
      } catch (...) {
        answer = ExchangeAnswer::refuse(handler_failure("unknown exception"));
      }
    }
    {
      // The record appears together with a held answer, so a test that has seen the
      // exchange arrive can release it.
      std::lock_guard lock(mutex_);
      ExchangeRecord record{parsed.client_secret(), call->metadata(), !ok};
      // Keeps the list in index order. If exchange 1 is recorded while the handler of exchange 0
      // is still running, exchange 0 is later inserted in front of it.
      auto position = exchanges_.begin();
      while (position != exchanges_.end() && position->index < index) ++position;
      exchanges_.insert(position, Recorded{index, std::move(record)});
      if (answer->held) {
        // Cleared before storing, or the release would put the answer on hold again.
        answer->held = false;
        held_.emplace_back(std::move(call), std::move(*answer));
      }
    }
    record_changed();
    // A held answer has moved the pointer away and left it null, so only exchanges that are not
    // held are answered now.
    if (call) schedule_exchange_answer(std::move(call), std::move(*answer));
  }

  void on_exchange_cancelled() override {
    {
      std::lock_guard lock(mutex_);
      ++cancelled_exchanges_;
    }
    record_changed();
  }

  // Must be called without the mutex, which this method and deliver_exchange_answer() may take
  // themselves.
  void schedule_exchange_answer(std::shared_ptr<detail::ExchangeCall> call, ExchangeAnswer answer) {
    if (answer.held) {
      answer.held = false;
      std::lock_guard lock(mutex_);
      held_.emplace_back(std::move(call), std::move(answer));
      return;
    }
    if (answer.delay.count() > 0) {
      // The delay is read out before the answer is moved into the task. The task owns the call, so
      // the call lives until it is answered or the task is dropped.
      const auto delay = answer.delay;
      answer.delay = {};
      scheduler_->post_after(delay, [this, call = std::move(call), answer = std::move(answer)]() mutable {
        deliver_exchange_answer(*call, std::move(answer));
      });
      return;
    }
    deliver_exchange_answer(*call, std::move(answer));
  }

  void deliver_exchange_answer(detail::ExchangeCall& call, ExchangeAnswer answer) {
    if (std::holds_alternative<ExchangeAnswer::DefaultToken>(answer.answer)) {
      std::lock_guard lock(mutex_);
      // The default token is looked up at delivery, so a set_default_token() made while an
      // exchange is held or delayed still affects it.
      answer.answer = default_token_;
    }
    if (auto* token = std::get_if<sorvik::v1::AccessToken>(&answer.answer)) {
      call.answer_message(token->SerializeAsString());
    } else if (auto* status = std::get_if<grpc::Status>(&answer.answer)) {
      call.answer_status(*status);
    } else if (auto* raw = std::get_if<ExchangeAnswer::RawMessage>(&answer.answer)) {
      // Sent as it is, so the client may receive bytes that are not a valid token.
      call.answer_message(raw->bytes);
    } else {
      // Ends the call with OK but without the message a unary client expects.
      call.answer_status(grpc::Status::OK);  // NoMessage
    }
  }

  // ---- OpenConnection -----------------------------------------------------------------------

  grpc::ServerGenericBidiReactor* open_connection(CallMetadata metadata) {
    std::optional<OpenAnswer> answer;
    std::size_t index = 0;
    {
      std::lock_guard lock(mutex_);
      index = next_stream_index_++;
      // gRPC metadata keys are lower-case, so this spelling is the one to look for.
      auto authorization = metadata.find("authorization");
      // A missing header counts the same as a wrong one, and the value must match exactly. Such a
      // refusal does not use up a queued open answer.
      if (required_authorization_ &&
          (authorization == metadata.end() || authorization->second != *required_authorization_)) {
        answer = OpenAnswer::refuse(authorization_refusal_);
      } else if (!open_queue_.empty()) {
        answer = std::move(open_queue_.front());
        open_queue_.pop_front();
      }
    }
    if (!answer) answer = OpenAnswer::accept();

    auto state =
        std::make_shared<detail::StreamState>(index, std::move(metadata), scheduler_, this, answer->reading_paused);
    {
      std::lock_guard lock(mutex_);
      // Two calls may race between the two locks; keep the list in index order.
      auto position = streams_.begin();
      while (position != streams_.end() && (*position)->index() < index) ++position;
      // Recorded before any answer and whatever that answer is, so refused and silent opens count
      // too. Entries are not removed when a call ends, which keeps its messages readable.
      streams_.insert(position, state);
    }
    // The observer may already find the stream here, before it has a reactor. Anything it queues
    // waits in the state until make_reactor() pumps.
    record_changed();

    grpc::ServerGenericBidiReactor* reactor = state->make_reactor();
    // Silence takes precedence over a delay or a refusal in the same answer.
    if (!answer->silent) {
      if (answer->delay.count() > 0) {
        // Copied first, because the answer is moved into the task in the same call.
        const auto delay = answer->delay;
        scheduler_->post_after(
            delay, [state, answer = std::move(*answer)]() mutable { apply_open_answer(*state, std::move(answer)); });
      } else {
        apply_open_answer(*state, std::move(*answer));
      }
    }
    return reactor;
  }

  static void apply_open_answer(detail::StreamState& state, OpenAnswer answer) {
    // A refusal skips accept(), so the status goes out without headers and the initial events are
    // ignored.
    if (answer.refusal) {
      state.enqueue_finish(std::move(*answer.refusal));
      return;
    }
    // Accept before playing: a finish queued on an unaccepted stream would clear the events queued
    // ahead of it.
    state.accept();
    state.play(std::move(answer.initial_events));
  }

  // ---- Messages on a stream -----------------------------------------------------------------

  EventScript dispatch(ConnectionStream stream, const sorvik::v1::ClientConnectionMessage& message) override {
    // The handlers are copied under the lock and called without it, so they can use the server and
    // can be replaced meanwhile. What they throw is caught in StreamState::on_read_done(), which
    // ends the stream with INTERNAL.
    OperationHandler operation_handler;
    QueryRecordsHandler query_records_handler;
    BatchGetHandler batch_get_handler;
    MessageHandler message_handler;
    {
      std::lock_guard lock(mutex_);
      // The stream has already stored the message by now, so once wait_for_operations() succeeds,
      // the operations it counted can be read from their streams.
      if (message.has_operation()) ++operation_count_;
      operation_handler = operation_handler_;
      query_records_handler = query_records_handler_;
      batch_get_handler = batch_get_handler_;
      message_handler = message_handler_;
    }
    record_changed();

    // Messages that failed to parse arrive here too, as empty ones. Without a handler the empty
    // script sends nothing and leaves the stream open.
    if (!message.has_operation()) return message_handler ? message_handler(stream, message) : EventScript{};
    const auto& operation = message.operation();
    // The general handler takes every operation; the typed ones below are consulted only when it
    // is not set.
    if (operation_handler) return operation_handler(stream, operation);
    const std::uint64_t id = operation.operation_id();
    if (operation.has_query_records() && query_records_handler) {
      return answer_script(id, query_records_handler(id, operation.query_records()));
    }
    if (operation.has_batch_get() && batch_get_handler) {
      return answer_script(id, batch_get_handler(id, operation.batch_get()));
    }
    return {};  // recorded, left unanswered
  }

  // Turns a typed answer into events. For id 7, a response becomes a result event and a finished
  // event, both with id 7, while an error becomes one error event. The response type picks the
  // matching result() overload.
  template <typename Response>
  static EventScript answer_script(std::uint64_t id, std::variant<Response, sorvik::v1::SorvikError> answer) {
    EventScript script;
    if (auto* response = std::get_if<Response>(&answer)) {
      script.result(id, std::move(*response)).finished(id);
    } else {
      script.error(id, std::get<sorvik::v1::SorvikError>(std::move(answer)));
    }
    return script;
  }

  // Wakes the blocking waits and tells the observer; called with no lock held.
  void record_changed() {
    // Callers have already changed the records under the mutex and released it, so a woken wait
    // sees the new values.
    changed_.notify_all();
    std::function<void()> observer;
    {
      std::lock_guard lock(mutex_);
      // Copied so that the observer can read the records, which takes the same mutex.
      observer = record_observer_;
    }
    if (observer) observer();
  }

  template <typename Predicate>
  bool wait_until(std::chrono::milliseconds timeout, Predicate predicate) const {
    // Predicates are evaluated with the mutex held, so they read fields directly and must not call
    // the public getters. If the time runs out, the result is the predicate's last value.
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, predicate);
  }

  std::unique_ptr<grpc::Server> server_;
  int port_ = 0;
  std::string endpoint_;
  // Shared with each StreamState, so a stream that outlives the server still has a valid, stopped
  // scheduler.
  const std::shared_ptr<detail::Scheduler> scheduler_ = std::make_shared<detail::Scheduler>();
  std::once_flag shutdown_once_;

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  // Scripting.
  std::optional<std::string> accepted_secret_;
  grpc::Status accepted_refusal_;
  std::map<std::string, grpc::Status> refused_secrets_;
  sorvik::v1::AccessToken default_token_;
  std::deque<ExchangeAnswer> exchange_queue_;
  ExchangeHandler exchange_handler_;
  // Calls waiting for release_held_exchanges(), each with the answer it will then get; being
  // stored here keeps them alive.
  std::vector<std::pair<std::shared_ptr<detail::ExchangeCall>, ExchangeAnswer>> held_;
  std::optional<std::string> required_authorization_;
  grpc::Status authorization_refusal_;
  std::deque<OpenAnswer> open_queue_;
  OperationHandler operation_handler_;
  QueryRecordsHandler query_records_handler_;
  BatchGetHandler batch_get_handler_;
  MessageHandler message_handler_;
  std::function<void()> record_observer_;
  // Records.
  struct Recorded {
    std::size_t index;
    ExchangeRecord record;
  };
  std::vector<Recorded> exchanges_;  // in index order
  std::size_t next_exchange_index_ = 0;
  std::size_t cancelled_exchanges_ = 0;
  std::vector<std::shared_ptr<detail::StreamState>> streams_;
  std::size_t next_stream_index_ = 0;
  std::size_t operation_count_ = 0;
};

std::expected<std::unique_ptr<StoreServer>, std::string> StoreServer::start(StoreServerOptions options) {
  // The server gets only a raw pointer to this service, so the Impl has to outlive it; shutdown()
  // in the destructor ends the server first.
  auto impl = std::make_unique<Impl>();
  std::shared_ptr<grpc::ServerCredentials> credentials;
  std::string scheme = "http";
  std::string host = "127.0.0.1";
  if (options.transport == StoreServerOptions::Transport::Tls) {
    // Checked here to give a clear error before gRPC is involved.
    if (options.certificates.server_certificate_pem.empty() || options.certificates.server_private_key_pem.empty()) {
      return std::unexpected(std::string("TLS needs a server certificate and key"));
    }
    grpc::SslServerCredentialsOptions ssl;
    // The private key comes first in the pair, then the certificate.
    ssl.pem_key_cert_pairs.push_back(
        {options.certificates.server_private_key_pem, options.certificates.server_certificate_pem});
    credentials = grpc::SslServerCredentials(ssl);
    scheme = "https";
    host = options.tls_host;
  } else {
    credentials = grpc::InsecureServerCredentials();
  }

  grpc::ServerBuilder builder;
  // Port 0 lets the system choose a free port, so several servers can run side by side. gRPC
  // writes the chosen port during BuildAndStart() and leaves 0 if binding fails, which is why both
  // results are tested below.
  builder.AddListeningPort("127.0.0.1:0", credentials, &impl->port_);
  builder.RegisterCallbackGenericService(impl.get());
  // The client's own message limit, so large answers are limited by it alone.
  builder.SetMaxReceiveMessageSize(store_client::kMaxMessageBytes);
  builder.SetMaxSendMessageSize(store_client::kMaxMessageBytes);
  impl->server_ = builder.BuildAndStart();
  if (!impl->server_ || impl->port_ == 0)
    return std::unexpected(std::string("cannot start the test store on 127.0.0.1"));
  impl->endpoint_ = scheme + "://" + host + ":" + std::to_string(impl->port_);
  return std::unique_ptr<StoreServer>(new StoreServer(std::move(impl)));
}

StoreServer::StoreServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
StoreServer::~StoreServer() { impl_->shutdown(); }

std::string StoreServer::endpoint() const { return impl_->endpoint_; }
int StoreServer::port() const { return impl_->port_; }
void StoreServer::shutdown() { impl_->shutdown(); }

// Other secrets get this refusal, but the accepted one still passes through the handler, the queue
// or the default token. A second call replaces the first.
void StoreServer::accept_only_secret(std::string secret, grpc::Status refusal) {
  std::lock_guard lock(impl_->mutex_);
  impl_->accepted_secret_ = std::move(secret);
  impl_->accepted_refusal_ = std::move(refusal);
}

void StoreServer::refuse_secret(std::string secret, grpc::Status refusal) {
  std::lock_guard lock(impl_->mutex_);
  // Refusals add up over several secrets; repeating a secret replaces its status.
  impl_->refused_secrets_.insert_or_assign(std::move(secret), std::move(refusal));
}

void StoreServer::set_default_token(std::string access_token, std::uint64_t expires_in_seconds) {
  std::lock_guard lock(impl_->mutex_);
  impl_->default_token_.set_access_token(std::move(access_token));
  impl_->default_token_.set_expires_in_seconds(expires_in_seconds);
}

// Answers are used in the order they were queued, one per exchange. While an exchange handler is
// set they stay in the queue.
void StoreServer::queue_exchange_answer(ExchangeAnswer answer) {
  std::lock_guard lock(impl_->mutex_);
  impl_->exchange_queue_.push_back(std::move(answer));
}

// An empty function removes the handler, and the queue applies again. A handler already copied for
// a running exchange still completes.
void StoreServer::set_exchange_handler(ExchangeHandler handler) {
  std::lock_guard lock(impl_->mutex_);
  impl_->exchange_handler_ = std::move(handler);
}

void StoreServer::release_held_exchanges() {
  std::vector<std::pair<std::shared_ptr<detail::ExchangeCall>, ExchangeAnswer>> held;
  {
    std::lock_guard lock(impl_->mutex_);
    // Taken out under the lock and answered without it, because delivery may lock the same mutex.
    // Exchanges held after this point wait for the next release.
    held.swap(impl_->held_);
  }
  for (auto& [call, answer] : held) impl_->schedule_exchange_answer(std::move(call), std::move(answer));
}

// Checked when a stream opens, so streams that are already open are unaffected.
void StoreServer::require_authorization(std::string value, grpc::Status refusal) {
  std::lock_guard lock(impl_->mutex_);
  impl_->required_authorization_ = std::move(value);
  impl_->authorization_refusal_ = std::move(refusal);
}

// Used up one per open, in order; once the queue is empty, opens are accepted.
void StoreServer::queue_open_answer(OpenAnswer answer) {
  std::lock_guard lock(impl_->mutex_);
  impl_->open_queue_.push_back(std::move(answer));
}

void StoreServer::on_operation(OperationHandler handler) {
  std::lock_guard lock(impl_->mutex_);
  impl_->operation_handler_ = std::move(handler);
}

void StoreServer::on_query_records(QueryRecordsHandler handler) {
  std::lock_guard lock(impl_->mutex_);
  impl_->query_records_handler_ = std::move(handler);
}

void StoreServer::on_batch_get(BatchGetHandler handler) {
  std::lock_guard lock(impl_->mutex_);
  impl_->batch_get_handler_ = std::move(handler);
}

void StoreServer::on_message(MessageHandler handler) {
  std::lock_guard lock(impl_->mutex_);
  impl_->message_handler_ = std::move(handler);
}

// There is one observer, and a new one replaces it. It runs on whichever thread changed the
// records, possibly on several at once.
void StoreServer::on_record_change(std::function<void()> observer) {
  std::lock_guard lock(impl_->mutex_);
  impl_->record_observer_ = std::move(observer);
}

// Returns copies, so the result does not change as more exchanges arrive.
std::vector<ExchangeRecord> StoreServer::exchanges() const {
  std::lock_guard lock(impl_->mutex_);
  std::vector<ExchangeRecord> records;
  for (const auto& recorded : impl_->exchanges_) records.push_back(recorded.record);
  return records;
}

std::vector<std::string> StoreServer::exchange_secrets() const {
  std::lock_guard lock(impl_->mutex_);
  std::vector<std::string> secrets;
  for (const auto& recorded : impl_->exchanges_) secrets.push_back(recorded.record.client_secret);
  return secrets;
}

std::size_t StoreServer::exchange_count() const {
  std::lock_guard lock(impl_->mutex_);
  return impl_->exchanges_.size();
}

std::size_t StoreServer::cancelled_exchange_count() const {
  std::lock_guard lock(impl_->mutex_);
  return impl_->cancelled_exchanges_;
}

std::vector<ConnectionStream> StoreServer::streams() const {
  std::lock_guard lock(impl_->mutex_);
  std::vector<ConnectionStream> streams;
  for (const auto& state : impl_->streams_) streams.emplace_back(state);
  return streams;
}

// Counts all recorded opens, including those refused or already ended, and not the calls open
// right now.
std::size_t StoreServer::open_count() const {
  std::lock_guard lock(impl_->mutex_);
  return impl_->streams_.size();
}

std::size_t StoreServer::operation_count() const {
  std::lock_guard lock(impl_->mutex_);
  return impl_->operation_count_;
}

// Counts records, not indexes: with one slow handler, a later exchange can satisfy a count of 1
// before the earlier one is listed.
bool StoreServer::wait_for_exchanges(std::size_t count, std::chrono::milliseconds timeout) const {
  return impl_->wait_until(timeout, [&] { return impl_->exchanges_.size() >= count; });
}

bool StoreServer::wait_for_cancelled_exchanges(std::size_t count, std::chrono::milliseconds timeout) const {
  return impl_->wait_until(timeout, [&] { return impl_->cancelled_exchanges_ >= count; });
}

bool StoreServer::wait_for_opens(std::size_t count, std::chrono::milliseconds timeout) const {
  return impl_->wait_until(timeout, [&] { return impl_->streams_.size() >= count; });
}

bool StoreServer::wait_for_operations(std::size_t count, std::chrono::milliseconds timeout) const {
  return impl_->wait_until(timeout, [&] { return impl_->operation_count_ >= count; });
}

// Looks for the index given at open rather than a position in the list, as an earlier stream may
// not be listed yet. Gives nullopt if it has not appeared in time.
std::optional<ConnectionStream> StoreServer::wait_for_stream(std::size_t index,
                                                             std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mutex_);
  // Returns a shared_ptr by value in both cases, since the lambda's return type is deduced and has
  // to agree.
  const auto found = [&] {
    for (const auto& state : impl_->streams_) {
      if (state->index() == index) return state;
    }
    return std::shared_ptr<detail::StreamState>();
  };
  std::shared_ptr<detail::StreamState> state;
  // The predicate stores what it found, so the stream is at hand after the wait without a second
  // search.
  impl_->changed_.wait_for(lock, timeout, [&] { return (state = found()) != nullptr; });
  if (!state) return std::nullopt;
  return ConnectionStream(std::move(state));
}

}  // namespace testing::store
