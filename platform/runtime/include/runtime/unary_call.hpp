#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <grpcpp/client_context.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/support/status.h>
#include <grpcpp/support/stub_options.h>

#include "runtime/detail/tsan.hpp"

namespace platform::runtime {

namespace asio = boost::asio;

// What a unary call completes with: the response, or the call's failed status.
template <typename Response>
using UnaryResult = std::expected<Response, grpc::Status>;

namespace detail {

// One heap object owns everything the call touches (context, request, response, the
// awaiting handler) and lives until gRPC's callback has run and the completion has been
// handed to the awaiting side. The cancellation slot's handler shares it too, so a late
// cancellation never touches a freed context.
template <typename Request, typename Response, typename Handler>
class UnaryCallState {
 public:
  using Executor = asio::associated_executor_t<Handler, asio::system_executor>;

  UnaryCallState(Handler handler, std::unique_ptr<grpc::ClientContext> context, Request request)
      : handler_(std::move(handler)),
        work_(asio::make_work_guard(asio::get_associated_executor(handler_))),
        context_(context ? std::move(context) : std::make_unique<grpc::ClientContext>()),
        request_(std::move(request)) {}

  grpc::ClientContext* context() noexcept { return context_.get(); }
  const Request* request() const noexcept { return &request_; }
  Response* response() noexcept { return &response_; }

  void try_cancel() {
    std::lock_guard lock(mutex_);
    if (!finished_) context_->TryCancel();
  }

  // Runs on gRPC's callback thread: never resumes the caller here, only posts.
  static void on_done(std::shared_ptr<UnaryCallState> self, grpc::Status status) noexcept {
    UnaryCallState* const state = self.get();
    std::unique_lock lock(state->mutex_);
    state->finished_ = true;
    state->status_ = std::move(status);
    try {
      asio::post(state->work_.get_executor(), [self]() mutable { self->complete(); });
    } catch (...) {
      // Posting failed (no memory): the awaiting side can no longer be resumed; dropping
      // the state destroys its handler, which ends the waiting coroutine's frame.
      lock.unlock();
      return;
    }
    // complete() takes the lock first, so nothing it resumes can run (and then let the pool
    // go) while this thread is still inside the pool's scheduler: post() wakes a worker only
    // after it has queued the function. The posted copy keeps the state alive, and this
    // thread's reference goes first, so the state never ends on gRPC's thread.
    self.reset();
    lock.unlock();
  }

 private:
  void complete() {
    { std::lock_guard handed_over(mutex_); }
    asio::get_associated_cancellation_slot(handler_).clear();
    auto handler = std::move(handler_);
    auto work = std::move(work_);
    UnaryResult<Response> result = status_.ok() ? UnaryResult<Response>(std::move(response_))
                                                : UnaryResult<Response>(std::unexpect, std::move(status_));
    std::move(handler)(std::move(result));
  }

  Handler handler_;
  asio::executor_work_guard<Executor> work_;
  std::unique_ptr<grpc::ClientContext> context_;
  Request request_;
  Response response_;
  grpc::Status status_;
  std::mutex mutex_;
  bool finished_ = false;  // guarded by mutex_; status_ is written under it as well
};

// The callback gRPC runs once the call is done. It hands its reference to the state on
// rather than keeping a copy: gRPC destroys the callback on its own thread after it
// returned, and the state must not end there, since its ClientContext holds the channel,
// whose last reference would then end inside the channel's own callback queue.
//
// gRPC copies the callback on the starting thread and runs one of the copies on its own;
// each copy is released where it is made and acquires itself before it reads its state, so
// ThreadSanitizer sees the state, request and response handed over with it.
template <typename State>
class UnaryCompletion {
 public:
  explicit UnaryCompletion(std::shared_ptr<State> state) : state_(std::move(state)) { release_to_grpc(this); }
  UnaryCompletion(const UnaryCompletion& other) : state_(other.state_) { release_to_grpc(this); }
  UnaryCompletion(UnaryCompletion&& other) noexcept : state_(std::move(other.state_)) { release_to_grpc(this); }
  UnaryCompletion& operator=(const UnaryCompletion&) = delete;
  UnaryCompletion& operator=(UnaryCompletion&&) = delete;

  void operator()(grpc::Status status) {
    acquire_from_grpc(this);
    State::on_done(std::move(state_), std::move(status));
  }

 private:
  std::shared_ptr<State> state_;
};

}  // namespace detail

// Makes one unary call through gRPC's callback API and completes on the caller's executor.
//
// `start_call(grpc::ClientContext*, const Request*, Response*, std::function<void(grpc::Status)>)`
// starts the call, for example
//   [stub](auto* ctx, auto* req, auto* resp, auto done) {
//     stub->async()->Method(ctx, req, resp, std::move(done)); }
// or a TemplatedGenericStub's UnaryCall (see generic_unary_call below). It must not throw.
// `context` carries the caller's deadline and metadata; null means a plain context.
//
// Completes with the response, or with the call's status when it failed (a deadline that
// passed gives DEADLINE_EXCEEDED). Signature: void(UnaryResult<Response>).
// Cancelling it cancels the call (ClientContext::TryCancel); it then completes with
// gRPC's CANCELLED status (or with the answer, if that won the race).
template <typename Response, typename Request, typename StartCall, typename CompletionToken>
auto async_unary_call(StartCall start_call, std::unique_ptr<grpc::ClientContext> context, Request request,
                      CompletionToken&& token) {
  return asio::async_initiate<CompletionToken, void(UnaryResult<Response>)>(
      [](auto handler, StartCall start_call, std::unique_ptr<grpc::ClientContext> context, Request request) {
        using State = detail::UnaryCallState<Request, Response, decltype(handler)>;
        auto slot = asio::get_associated_cancellation_slot(handler);
        auto state = std::make_shared<State>(std::move(handler), std::move(context), std::move(request));
        if (slot.is_connected()) {
          slot.assign([state](asio::cancellation_type) { state->try_cancel(); });
        }
        State* const call = state.get();
        std::function<void(grpc::Status)> on_done(detail::UnaryCompletion<State>(std::move(state)));
        detail::hand_to_grpc(
            call, [&] { start_call(call->context(), call->request(), call->response(), std::move(on_done)); });
      },
      token, std::move(start_call), std::move(context), std::move(request));
}

// Coroutine form of async_unary_call.
template <typename Response, typename Request, typename StartCall>
asio::awaitable<UnaryResult<Response>> unary_call(StartCall start_call, std::unique_ptr<grpc::ClientContext> context,
                                                  Request request) {
  return async_unary_call<Response>(std::move(start_call), std::move(context), std::move(request), asio::use_awaitable);
}

// A unary call of `method` (its full path, "/package.Service/Method") on a generic stub,
// whose request and response types may be raw bytes (grpc::ByteBuffer) so that the caller
// can check the wire form itself. Completion and cancellation as async_unary_call.
template <typename Request, typename Response, typename CompletionToken>
auto async_generic_unary_call(grpc::TemplatedGenericStub<Request, Response>& stub, std::string method,
                              grpc::StubOptions options, std::unique_ptr<grpc::ClientContext> context, Request request,
                              CompletionToken&& token) {
  return async_unary_call<Response>(
      [&stub, method = std::move(method), options](grpc::ClientContext* ctx, const Request* req, Response* resp,
                                                   std::function<void(grpc::Status)> done) {
        stub.UnaryCall(ctx, method, options, req, resp, std::move(done));
      },
      std::move(context), std::move(request), std::forward<CompletionToken>(token));
}

}  // namespace platform::runtime
