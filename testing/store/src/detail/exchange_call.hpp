#pragma once

// One ExchangeClientCredentials call: read the single request, then answer it exactly once
// (a message and OK, a status, or OK without a message) from whichever thread decides
// first: the server's script, a timed or released answer, or cancellation.

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/support/status.h>

namespace testing::store::detail {

class ExchangeCall;

// Decides how a received request is answered; implemented by the server.
class ExchangeDispatcher {
 public:
  virtual ~ExchangeDispatcher() = default;
  // `request` is std::nullopt when the call carried no request message.
  virtual void on_exchange_request(std::shared_ptr<ExchangeCall> call, std::optional<std::string> request) = 0;
  // The call was cancelled (by the client, its deadline or the server's shutdown) before
  // it was answered.
  virtual void on_exchange_cancelled() = 0;
};

class ExchangeReactor;

class ExchangeCall : public std::enable_shared_from_this<ExchangeCall> {
 public:
  ExchangeCall(ExchangeDispatcher* dispatcher, std::multimap<std::string, std::string> metadata)
      : dispatcher_(dispatcher), metadata_(std::move(metadata)) {}

  const std::multimap<std::string, std::string>& metadata() const { return metadata_; }

  grpc::ServerGenericBidiReactor* make_reactor();

  // Each answers the call unless it has already been answered or ended; later ones do nothing.
  void answer_message(std::string bytes);
  void answer_status(grpc::Status status);

  void on_read_done(bool ok, std::string bytes);
  void on_cancel();
  void on_done();

 private:
  // The reactor, when this caller is the one that answers; nullptr otherwise.
  ExchangeReactor* take_answer();

  ExchangeDispatcher* const dispatcher_;  // valid while the reactor lives
  const std::multimap<std::string, std::string> metadata_;
  std::mutex mutex_;
  ExchangeReactor* reactor_ = nullptr;
  bool answered_ = false;
};

}  // namespace testing::store::detail
