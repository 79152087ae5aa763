#pragma once

// The server side of the gRPC-to-Asio bridge. gRPC's callback API hands each incoming call
// to a reactor on one of gRPC's own threads; the bridge answers the call with a coroutine on
// the worker pool instead:
//
//   - every call gets its own strand on the pool and its coroutine is spawned there;
//   - when the coroutine completes, its outcome is written into the call and the reactor is
//     finished (the response lives in gRPC's memory only from that moment on);
//   - the reactor's OnCancel (the client cancelled, its deadline passed, or the connection
//     dropped) posts a terminal cancellation onto the call's strand, which abandons the
//     coroutine: its pending operation completes with operation_aborted and it unwinds,
//     running its RAII guards, before the call is finished with CANCELLED.
//
// No gRPC callback thread ever waits for Asio work: reactors only post onto the strand.
// The reactor is released to gRPC when the method hands it over, each Finish goes through
// detail::hand_to_grpc, and each reaction acquires the reactor (detail/tsan.hpp): gRPC's
// threads and the strand's workers meet only through gRPC there, which ThreadSanitizer
// cannot see into.
// Exceptions never escape into gRPC: an escaping exception becomes an INTERNAL status, an
// operation_aborted becomes CANCELLED.

#include <cstddef>
#include <exception>
#include <expected>
#include <functional>
#include <memory>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <grpcpp/server_context.h>
#include <grpcpp/support/server_callback.h>
#include <grpcpp/support/status.h>

#include "runtime/detail/tsan.hpp"

namespace platform::runtime {

namespace asio = boost::asio;

// What a call's coroutine completes with: the response to send, or the status that fails
// the call.
template <class Response>
using CallOutcome = std::expected<Response, grpc::Status>;

// The status of a coroutine that ended with an exception: CANCELLED for operation_aborted
// (the call was abandoned), INTERNAL for anything else.
grpc::Status status_from_exception(std::exception_ptr error);

// The state one server call shares between its reactor (on gRPC's threads), its coroutine
// and its completion (on the call's strand) and any cancellation in flight. Shared
// ownership keeps it alive for a cancellation posted after the reactor is gone.
class ServerCallScope : public std::enable_shared_from_this<ServerCallScope> {
 public:
  static std::shared_ptr<ServerCallScope> create(asio::any_io_executor pool);

  // Spawns `factory()` (returning asio::awaitable<CallOutcome<Response>>) on the call's
  // strand; `on_done(CallOutcome<Response>)` then runs on that strand exactly once, with
  // the coroutine's outcome or the status of its exception. Callable from any thread;
  // never runs the coroutine on the calling thread.
  template <class Response, class Factory, class OnDone>
  void start(Factory factory, OnDone on_done);

  // Abandons the call's coroutine (terminal cancellation). Callable from any thread; only
  // posts. A call that has already completed ignores it; one not yet started completes
  // with CANCELLED without running.
  void cancel();

  const asio::strand<asio::any_io_executor>& strand() const noexcept { return strand_; }

 private:
  explicit ServerCallScope(asio::any_io_executor pool);

  asio::strand<asio::any_io_executor> strand_;
  // Touched only on strand_.
  asio::cancellation_signal signal_;
  bool cancel_requested_ = false;
  bool running_ = false;
};

template <class Response, class Factory, class OnDone>
void ServerCallScope::start(Factory factory, OnDone on_done) {
  asio::post(
      strand_, [self = shared_from_this(), factory = std::move(factory), on_done = std::move(on_done)]() mutable {
        if (self->cancel_requested_) {
          on_done(CallOutcome<Response>(
              std::unexpected(grpc::Status(grpc::StatusCode::CANCELLED, "the call was cancelled"))));
          return;
        }
        self->running_ = true;
        asio::co_spawn(self->strand_, std::move(factory),
                       asio::bind_cancellation_slot(
                           self->signal_.slot(), [self, on_done = std::move(on_done)](
                                                     std::exception_ptr error, CallOutcome<Response> outcome) mutable {
                             self->running_ = false;
                             if (error) outcome = std::unexpected(status_from_exception(error));
                             on_done(std::move(outcome));
                           }));
      });
}

namespace detail {

// A unary call answered by a coroutine; deletes itself once gRPC reports the call done.
template <class Response>
class UnaryCallReactor final : public grpc::ServerUnaryReactor {
 public:
  UnaryCallReactor(Response* response, std::shared_ptr<ServerCallScope> scope,
                   std::function<void(std::size_t)> after_answer = {})
      : response_(response), scope_(std::move(scope)), after_answer_(std::move(after_answer)) {}

  template <class Factory>
  void start(Factory factory) {
    scope_->start<Response>(std::move(factory), [this](CallOutcome<Response> outcome) {
      if (!outcome) {
        finish(outcome.error());
        return;
      }
      *response_ = std::move(*outcome);
      finish(grpc::Status::OK);
    });
  }

  void OnCancel() override {
    acquire_from_grpc(this);
    scope_->cancel();
    release_to_grpc(this);
  }
  void OnDone() override {
    acquire_from_grpc(this);
    auto after_answer = std::move(after_answer_);
    std::size_t answer_bytes = 0;
    if (after_answer) {
      // gRPC reads the answer no more once the call is done. It is released here rather
      // than after OnDone, so that `after_answer` finds its memory already freed; a
      // message on an arena would be copied by the move, and is left to gRPC.
      answer_bytes = response_->ByteSizeLong();
      if (response_->GetArena() == nullptr) {
        Response released = std::move(*response_);
      }
    }
    unrecorded([this] { delete this; });
    if (after_answer) after_answer(answer_bytes);
  }

 private:
  void finish(grpc::Status status) {
    hand_to_grpc(this, [&] { Finish(std::move(status)); });
  }

  Response* response_;
  std::shared_ptr<ServerCallScope> scope_;
  std::function<void(std::size_t)> after_answer_;
};

// A server-streaming call whose coroutine produces its one and only message: the message
// and the final status go out together. Deletes itself once gRPC reports the call done.
template <class Response>
class SingleMessageStreamReactor final : public grpc::ServerWriteReactor<Response> {
 public:
  explicit SingleMessageStreamReactor(std::shared_ptr<ServerCallScope> scope) : scope_(std::move(scope)) {}

  template <class Factory>
  void start(Factory factory) {
    scope_->start<Response>(std::move(factory), [this](CallOutcome<Response> outcome) {
      if (!outcome) {
        hand_to_grpc(this, [&] { this->Finish(outcome.error()); });
        return;
      }
      // gRPC reads the message until OnDone, so it lives in the reactor.
      message_ = std::move(*outcome);
      hand_to_grpc(this, [this] { this->StartWriteAndFinish(&message_, grpc::WriteOptions(), grpc::Status::OK); });
    });
  }

  void OnCancel() override {
    acquire_from_grpc(this);
    scope_->cancel();
    release_to_grpc(this);
  }
  void OnDone() override {
    acquire_from_grpc(this);
    unrecorded([this] { delete this; });
  }
  void OnWriteDone(bool) override {}

 private:
  Response message_;
  std::shared_ptr<ServerCallScope> scope_;
};

}  // namespace detail

// Answers a unary call with `factory()`, an asio::awaitable<CallOutcome<Response>> run on
// its own strand of `pool`. Return the result from the CallbackService method. The
// coroutine may read the request until it completes; it never touches `response`, which the
// bridge fills on completion.
//
// `after_answer(bytes)`, when given, runs on gRPC's thread once the call is done, with the
// encoded size of the answer that went out (0 when the call failed), after the bridge has
// released that answer: the place to hand a large answer's memory back.
template <class Response, class Factory>
grpc::ServerUnaryReactor* serve_unary_call(grpc::CallbackServerContext* /*context*/, Response* response,
                                           asio::any_io_executor pool, Factory factory,
                                           std::function<void(std::size_t)> after_answer = {}) {
  auto scope = ServerCallScope::create(std::move(pool));
  auto* reactor = detail::unrecorded(
      [&] { return new detail::UnaryCallReactor<Response>(response, std::move(scope), std::move(after_answer)); });
  reactor->start(std::move(factory));
  // gRPC binds the reactor after this returns and holds back a Finish made before that, so
  // the reactor is still alive here even if the coroutine has already completed.
  detail::release_to_grpc(reactor);
  return reactor;
}

// Answers a server-streaming call with exactly one message, produced by `factory()` as for
// serve_unary_call; a failed outcome ends the stream with that status and no message.
template <class Response, class Factory>
grpc::ServerWriteReactor<Response>* serve_single_message_stream(grpc::CallbackServerContext* /*context*/,
                                                                asio::any_io_executor pool, Factory factory) {
  auto scope = ServerCallScope::create(std::move(pool));
  auto* reactor =
      detail::unrecorded([&] { return new detail::SingleMessageStreamReactor<Response>(std::move(scope)); });
  reactor->start(std::move(factory));
  detail::release_to_grpc(reactor);  // alive here, as in serve_unary_call
  return reactor;
}

}  // namespace platform::runtime
