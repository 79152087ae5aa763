#pragma once

// A scriptable Sorvik store for tests: a real gRPC server on 127.0.0.1 (a free port,
// plaintext or TLS) serving "/sorvik.v1.CredentialService/ExchangeClientCredentials" and
// "/sorvik.v1.Sorvik/OpenConnection", recording everything it receives.
//
//   auto server = StoreServer::start(StoreServerOptions::plaintext()).value();
//   server->accept_only_secret("s3cret");
//   server->queue_exchange_answer(ExchangeAnswer::token("tok", 3600));
//   server->on_query_records([](std::uint64_t, const sorvik::v1::QueryRecordsRequest&) {
//     return QueryRecordsAnswer(sorvik::v1::QueryRecordsResponse{});
//   });
//   ... the client connects to server->endpoint() ...
//   ASSERT_TRUE(server->wait_for_operations(1, 5s));
//   auto stream = server->wait_for_stream(0, 5s);     // the first OpenConnection call
//   stream->push(operation_finished_event(7));        // low level: any event, any time
//
// Defaults (nothing scripted): every secret is accepted and answered with the access
// token "test-access-token" (token_type "Bearer", expires_in_seconds 3600); every
// OpenConnection is accepted at once (response headers sent) whatever its metadata; an
// operation without a handler is recorded and left unanswered; other client messages are
// recorded only.
//
// Handlers run on gRPC's or the server's own threads without any server lock held: they
// may call any member (push on a stream, change the script) but should not block, since a
// blocked handler holds up gRPC; delays belong in the returned answer or EventScript.
// Every member is thread-safe and may be called while a client runs.
//
// Destroying the server (or shutdown()) cancels every call still open, held or silent ones
// included, drops pending timed steps, and waits only for gRPC to release the calls.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <grpcpp/support/status.h>

#include "sorvik/v1/sorvik.pb.h"
#include "testing_store/connection_stream.hpp"
#include "testing_store/event_script.hpp"
#include "testing_store/test_certificates.hpp"

namespace testing::store {

struct StoreServerOptions {
  enum class Transport { Plaintext, Tls };
  Transport transport = Transport::Plaintext;
  // Used with Tls; must be signed by the CA the client trusts (process_test_certificates()).
  TestCertificates certificates;
  // Host written into endpoint() for TLS: "127.0.0.1" or "localhost" (both in the SAN).
  std::string tls_host = "127.0.0.1";

  static StoreServerOptions plaintext();
  // TLS with the process's test CA (generating it, and setting the client trust, on first
  // use: see test_certificates.hpp for the order constraint). Fails like
  // process_test_certificates().
  static std::expected<StoreServerOptions, std::string> tls(std::string host = "127.0.0.1");
};

// ---- Credential exchange scripting --------------------------------------------------------

struct ExchangeAnswer {
  // The server's default token (set_default_token()) at the time of answering.
  struct DefaultToken {};
  // The unary call ends OK without any response message.
  struct NoMessage {};
  // The response message is these bytes exactly (to exercise the client's decoder).
  struct RawMessage {
    std::string bytes;
  };
  std::variant<DefaultToken, sorvik::v1::AccessToken, grpc::Status, RawMessage, NoMessage> answer;
  // Waited before answering.
  std::chrono::milliseconds delay{0};
  // Never answered until release_held_exchanges() (then after `delay`) or shutdown.
  bool held = false;

  static ExchangeAnswer token(std::string access_token, std::uint64_t expires_in_seconds,
                              std::string token_type = "Bearer");
  static ExchangeAnswer refuse(grpc::Status status);
  static ExchangeAnswer raw(std::string bytes);
  static ExchangeAnswer no_message();
  // Answers with the default token, but only once released.
  static ExchangeAnswer hold();
  ExchangeAnswer after(std::chrono::milliseconds wait) &&;
  ExchangeAnswer held_until_released() &&;
};

// Sees the received secret and the exchange's position (from 0) among all exchanges.
using ExchangeHandler = std::function<ExchangeAnswer(const std::string& client_secret, std::size_t index)>;

// ---- OpenConnection scripting ------------------------------------------------------------

struct OpenAnswer {
  // Set: the call is answered with this status before any response header.
  std::optional<grpc::Status> refusal;
  // Waited before sending the response headers (or the refusal).
  std::chrono::milliseconds delay{0};
  // Never sends headers nor a status until the stream is ended by a test or by shutdown.
  bool silent = false;
  // The stream starts in slow-consumer mode (see ConnectionStream::pause_reading()).
  bool reading_paused = false;
  // Played once the headers are out.
  EventScript initial_events;

  static OpenAnswer accept();
  static OpenAnswer refuse(grpc::Status status);
  static OpenAnswer silence();
  OpenAnswer after(std::chrono::milliseconds wait) &&;
};

// ---- Operation scripting -----------------------------------------------------------------

// The script played on the stream in answer to one OperationRequest.
using OperationHandler =
    std::function<EventScript(ConnectionStream stream, const sorvik::v1::OperationRequest& request)>;
// Called for every other ClientConnectionMessage (transactions, keep-alive, frames).
using MessageHandler =
    std::function<EventScript(ConnectionStream stream, const sorvik::v1::ClientConnectionMessage& message)>;

// A response is sent as OperationResult then OperationFinished; an error as OperationError.
using QueryRecordsAnswer = std::variant<sorvik::v1::QueryRecordsResponse, sorvik::v1::SorvikError>;
using BatchGetAnswer = std::variant<sorvik::v1::BatchGetResponse, sorvik::v1::SorvikError>;
using QueryRecordsHandler =
    std::function<QueryRecordsAnswer(std::uint64_t operation_id, const sorvik::v1::QueryRecordsRequest& request)>;
using BatchGetHandler =
    std::function<BatchGetAnswer(std::uint64_t operation_id, const sorvik::v1::BatchGetRequest& request)>;

// ---- Records -----------------------------------------------------------------------------

struct ExchangeRecord {
  std::string client_secret;
  CallMetadata metadata;
  // The request did not parse as ExchangeClientCredentialsRequest (answered INTERNAL).
  bool unparsable = false;
};

class StoreServer {
 public:
  static std::expected<std::unique_ptr<StoreServer>, std::string> start(StoreServerOptions options = {});
  ~StoreServer();
  StoreServer(const StoreServer&) = delete;
  StoreServer& operator=(const StoreServer&) = delete;

  // "http://127.0.0.1:<port>" or "https://<tls_host>:<port>".
  std::string endpoint() const;
  int port() const;
  // Stops the server now (idempotent; the destructor calls it).
  void shutdown();

  // ---- Credential exchange ----------------------------------------------------------------
  // From now on only `secret` is accepted; any other gets `refusal`.
  void accept_only_secret(std::string secret, grpc::Status refusal = grpc::Status(grpc::StatusCode::UNAUTHENTICATED,
                                                                                  "invalid client secret"));
  // `secret` is answered with `refusal` (checked before the accepted secret).
  void refuse_secret(std::string secret,
                     grpc::Status refusal = grpc::Status(grpc::StatusCode::UNAUTHENTICATED, "invalid client secret"));
  // The token answered when nothing else is scripted.
  void set_default_token(std::string access_token, std::uint64_t expires_in_seconds);
  // Answers for the next accepted exchanges, in order; used before the default token.
  void queue_exchange_answer(ExchangeAnswer answer);
  // Decides every accepted exchange (before the queue); empty function to remove.
  void set_exchange_handler(ExchangeHandler handler);
  // Lets every held exchange answer (each after its own delay).
  void release_held_exchanges();

  // ---- OpenConnection --------------------------------------------------------------------
  // From now on a call whose "authorization" is not exactly `value` (e.g. "Bearer tok") is
  // refused with `refusal` before headers.
  void require_authorization(std::string value, grpc::Status refusal = grpc::Status(grpc::StatusCode::UNAUTHENTICATED,
                                                                                    "invalid access token"));
  // Answers for the next OpenConnection calls that pass the authorization check, in order.
  void queue_open_answer(OpenAnswer answer);

  // ---- Operations and other messages -------------------------------------------------------
  // General handler: sees every OperationRequest; takes precedence over the two below.
  void on_operation(OperationHandler handler);
  void on_query_records(QueryRecordsHandler handler);
  void on_batch_get(BatchGetHandler handler);
  void on_message(MessageHandler handler);

  // ---- Records -----------------------------------------------------------------------------
  std::vector<ExchangeRecord> exchanges() const;
  std::vector<std::string> exchange_secrets() const;
  std::size_t exchange_count() const;
  // Exchanges cancelled before they were answered: by the client (a held one it gave up
  // on, say), by their deadline, or by shutdown().
  std::size_t cancelled_exchange_count() const;
  // Every OpenConnection call so far, refused ones included, in arrival order.
  std::vector<ConnectionStream> streams() const;
  std::size_t open_count() const;
  // OperationRequests received on all streams.
  std::size_t operation_count() const;

  // Each returns true once the count is reached, false when `timeout` passes first.
  bool wait_for_exchanges(std::size_t count, std::chrono::milliseconds timeout) const;
  bool wait_for_cancelled_exchanges(std::size_t count, std::chrono::milliseconds timeout) const;
  bool wait_for_opens(std::size_t count, std::chrono::milliseconds timeout) const;
  bool wait_for_operations(std::size_t count, std::chrono::milliseconds timeout) const;
  // The OpenConnection call number `index` (from 0), once it has arrived.
  std::optional<ConnectionStream> wait_for_stream(std::size_t index, std::chrono::milliseconds timeout) const;

  // Called after every change the counts above can see (an exchange recorded or cancelled,
  // an OpenConnection call, an OperationRequest), once the change is visible to them: for
  // a test whose own thread runs a single-threaded runtime and so cannot block in a
  // wait_for_*. Runs on gRPC's or the server's threads without any server lock held, and,
  // like a handler, must not block. Empty function to remove.
  void on_record_change(std::function<void()> observer);

  class Impl;

 private:
  explicit StoreServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace testing::store
