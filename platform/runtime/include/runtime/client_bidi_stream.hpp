#pragma once

#include <atomic>
#include <cstddef>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <grpcpp/client_context.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/support/client_callback.h>
#include <grpcpp/support/status.h>
#include <grpcpp/support/stub_options.h>

#include "runtime/bounded_channel.hpp"
#include "runtime/detail/tsan.hpp"
#include "runtime/latch.hpp"

namespace platform::runtime {

namespace asio = boost::asio;

// The server's response headers, as received.
using InitialMetadata = std::multimap<std::string, std::string>;

// How a stream's received messages enter the channel its reader takes them from: as they
// are, the channel's own end telling that the stream has ended.
template <typename Response>
struct IncomingAsIs {
  Response message(Response&& response) const { return std::move(response); }
  std::optional<Response> end() const { return std::nullopt; }
};

namespace detail {

// Waits until `latch` is open. Cancelling it throws operation_aborted into the caller.
inline asio::awaitable<void> wait_for_latch(Latch& latch) {
  if (const boost::system::error_code ec = co_await latch.wait()) throw boost::system::system_error(ec);
}

// What the handle of a bidirectional call needs of it, whatever its message types: the
// context, "the response has begun" and the final status.
class BidiCallState {
 public:
  BidiCallState(asio::any_io_executor executor, std::unique_ptr<grpc::ClientContext> context)
      : context_(context ? std::move(context) : std::make_unique<grpc::ClientContext>()),
        headers_latch_(executor),
        done_latch_(std::move(executor)) {}

  grpc::ClientContext* context() noexcept { return context_.get(); }
  void cancel() noexcept { context_->TryCancel(); }

  asio::awaitable<std::expected<InitialMetadata, grpc::Status>> response_begun() {
    co_await wait_for_latch(headers_latch_);
    {
      std::lock_guard lock(mutex_);
      if (headers_ok_) co_return initial_metadata_;
    }
    // No headers: the call failed before the response began; its status says why.
    co_await wait_for_latch(done_latch_);
    std::lock_guard lock(mutex_);
    co_return std::unexpected(final_status_);
  }

  asio::awaitable<grpc::Status> finished() {
    co_await wait_for_latch(done_latch_);
    std::lock_guard lock(mutex_);
    co_return final_status_;
  }

 protected:
  void headers_arrived(bool ok) {
    {
      std::lock_guard lock(mutex_);
      headers_seen_ = true;
      headers_ok_ = ok;
      if (ok) {
        for (const auto& [key, value] : context_->GetServerInitialMetadata()) {
          initial_metadata_.emplace(std::string(key.data(), key.size()), std::string(value.data(), value.size()));
        }
      }
    }
    headers_latch_.open();
  }

  void call_done(const grpc::Status& status) {
    {
      std::lock_guard lock(mutex_);
      final_status_ = status;
      if (!headers_seen_) headers_ok_ = false;
    }
    headers_latch_.open();
    done_latch_.open();
  }

  // Runs `post_end`, which hands call_done to the pool from gRPC's thread, under the state's
  // lock. call_done takes that lock first, so nobody can see the call end (and then let the
  // pool go) while this thread is still inside the pool's scheduler: post() wakes a worker
  // only after it has queued the function, and that worker may run it at once.
  template <typename PostEnd>
  void hand_end_to_pool(PostEnd&& post_end) {
    std::lock_guard lock(mutex_);
    std::forward<PostEnd>(post_end)();
  }

  std::unique_ptr<grpc::ClientContext> context_;

 private:
  std::mutex mutex_;
  bool headers_seen_ = false;         // guarded by mutex_
  bool headers_ok_ = false;           // guarded by mutex_
  InitialMetadata initial_metadata_;  // guarded by mutex_
  grpc::Status final_status_;         // guarded by mutex_
  Latch headers_latch_;
  Latch done_latch_;
};

// The callback reactor of one bidirectional call.
//
// Reading and writing are two independent chains, each with at most one step in flight,
// and each continues from gRPC's own callback without a hand-over between threads when it
// can:
//   - a received message goes into the incoming channel with a try_send from OnReadDone,
//     and the next read starts right there; only when the channel is full does the reactor
//     wait for room (an asynchronous send) and read on once it is taken, so a consumer
//     that stops taking messages stops the reads and HTTP/2 flow control holds the server;
//   - OnWriteDone takes the next outgoing message with a try_receive and starts its write
//     at once; only an empty outgoing channel makes the chain wait for a message (an
//     asynchronous receive, which starts the write when it completes). Under load the
//     writes follow each other from the write callbacks alone, and a write whose successor
//     is already queued is buffered to go out on the wire together with it.
// Two holds (reader, writer) keep gRPC from calling OnDone while either chain may still
// start an operation from outside a reaction; OnDone comes last and releases the reactor's
// reference to itself.
// Every operation is handed to gRPC through detail::hand_to_grpc and every reaction first
// acquires the reactor (detail/tsan.hpp), so ThreadSanitizer sees the order gRPC keeps
// between a step and the reaction it leads to, whichever threads the two run on.
template <typename Request, typename Response, typename Incoming, typename Adapter>
class BidiReactor final : public grpc::ClientBidiReactor<Request, Response>, public BidiCallState {
 public:
  BidiReactor(asio::any_io_executor executor, std::unique_ptr<grpc::ClientContext> context,
              ChannelSender<Incoming> incoming, Adapter adapter)
      : BidiCallState(executor, std::move(context)),
        work_(asio::prefer(executor, asio::execution::outstanding_work.tracked)),
        executor_(std::move(executor)),
        incoming_(std::move(incoming)),
        adapter_(std::move(adapter)) {}

  // Starts reading, the call and the writer. `self` is this reactor.
  void start(std::shared_ptr<BidiReactor> self, ChannelReceiver<Request> outgoing) {
    self_ = std::move(self);
    outgoing_ = std::move(outgoing);
    this->AddMultipleHolds(2);  // the reader's and the writer's
    start_read();
    hand_to_grpc(this, [this] { this->StartCall(); });
    write_next();
  }

  // gRPC reactions. None waits for Asio work.

  void OnReadInitialMetadataDone(bool ok) override {
    acquire_from_grpc(this);
    headers_arrived(ok);
    release_to_grpc(this);
  }

  void OnReadDone(bool ok) override {
    acquire_from_grpc(this);
    if (!ok) {
      finish_reading();
      return;
    }
    received_ = adapter_.message(std::move(read_buffer_));
    read_buffer_ = Response();
    switch (incoming_.offer(received_)) {
      case TrySendResult::sent: start_read(); return;
      case TrySendResult::closed: stop_reading(); return;
      case TrySendResult::full: break;
    }
    incoming_.async_send(std::move(received_), asio::bind_executor(executor_, [this](boost::system::error_code ec) {
                           if (ec) {
                             stop_reading();
                           } else {
                             start_read();
                           }
                         }));
  }

  void OnWriteDone(bool ok) override {
    acquire_from_grpc(this);
    if (!ok) {
      finish_writing();  // the call has ended
      return;
    }
    write_next();
  }

  void OnWritesDoneDone(bool) override {
    acquire_from_grpc(this);
    finish_writing();
  }

  void OnDone(const grpc::Status& status) override {
    acquire_from_grpc(this);
    // gRPC makes no further call on the reactor after OnDone. The waiters are released, and
    // the reactor let go of, on the pool: its channels belong to the pool's io_context and
    // must go before it, which the work held until then guarantees. The posted copy of the
    // reactor's reference keeps it (and the lock held here) alive until this thread lets go.
    hand_end_to_pool([&] {
      asio::post(executor_, [self = self_, work = std::move(work_), status]() mutable {
        self->call_done(status);
        self.reset();
        work = asio::any_io_executor();
      });
      self_.reset();
    });
  }

 private:
  // Nobody takes messages any more: the call has no use left.
  void stop_reading() {
    context_->TryCancel();
    finish_reading();
  }

  // Once reading has ended, nothing will come from the server: end the incoming side
  // (after the messages already in it), stop the writer, and let OnDone come.
  void finish_reading() {
    if (auto end = adapter_.end()) {
      if (incoming_.offer(*end) == TrySendResult::full) {
        incoming_.async_send(std::move(*end), asio::bind_executor(executor_, [](boost::system::error_code) {}));
      }
    }
    incoming_ = ChannelSender<Incoming>();
    reading_ended_.store(true);
    // The writer's pending receive (if any) completes at once; a write in flight finds the
    // channel closed when it asks for the next message.
    outgoing_.close();
    remove_hold();
  }

  // The writer chain's step: the next message's write, the half-close once every sender of
  // the outgoing channel is gone, or the end of writing once reading has ended.
  void write_next() {
    if (ahead_) {
      Received<Request> next = std::move(*ahead_);
      ahead_.reset();
      on_outgoing(std::move(next));
      return;
    }
    if (auto ready = outgoing_.try_receive()) {
      on_outgoing(std::move(*ready));
      return;
    }
    outgoing_.async_receive(
        asio::bind_executor(executor_, [this](Received<Request> next) { on_outgoing(std::move(next)); }));
  }

  void on_outgoing(Received<Request> next) {
    if (reading_ended_.load()) {
      finish_writing();
      return;
    }
    if (!next) {
      if (next.error() == asio::experimental::error::channel_closed) {
        hand_to_grpc(this, [this] { this->StartWritesDone(); });
      } else {
        finish_writing();
      }
      return;
    }
    write_buffer_ = std::move(*next);
    // When the next message is already waiting, this one may stay in gRPC's buffer and go
    // out on the wire together with it: many small operations then share frames and
    // system calls. Only a write whose successor is in hand gets the hint, so nothing is
    // ever left in the buffer without a later write to flush it.
    ahead_ = outgoing_.try_receive();
    grpc::WriteOptions options;
    if (ahead_ && ahead_->has_value()) options.set_buffer_hint();
    hand_to_grpc(this, [this, options] { this->StartWrite(&write_buffer_, options); });
  }

  void finish_writing() {
    outgoing_.close();
    remove_hold();
  }

  void start_read() {
    hand_to_grpc(this, [this] { this->StartRead(&read_buffer_); });
  }

  // Dropping a hold may let OnDone run at once on another thread.
  void remove_hold() {
    hand_to_grpc(this, [this] { this->RemoveHold(); });
  }

  // Keeps the pool running until gRPC has finished the call and the reactor's share of it
  // is released: until then a reaction may still hand a completion to the pool.
  asio::any_io_executor work_;
  asio::any_io_executor executor_;
  std::shared_ptr<BidiReactor> self_;

  // Reader chain only.
  ChannelSender<Incoming> incoming_;
  Adapter adapter_;
  Response read_buffer_;
  Incoming received_{};

  // Writer chain only (close() is safe from the reader chain as well).
  ChannelReceiver<Request> outgoing_;
  Request write_buffer_;
  // What the channel held after the message being written: the next one to write, or the
  // channel's end.
  std::optional<Received<Request>> ahead_;

  std::atomic<bool> reading_ended_{false};
};

}  // namespace detail

// A client-side bidirectional streaming call driven from coroutines.
//
// Messages to send go into a bounded channel whose receiving end the call owns; they are
// written one at a time in order, each next write started as soon as the previous one is
// done, and the request side is half-closed once every sender of that channel is gone.
// Messages from the server arrive through read(), or straight into a channel of the
// caller's (start_into): the call reads the next one only once the previous one is in that
// channel, so a slow reader slows the server down instead of piling messages up.
//
// Move-only. Destroying the stream cancels the call if it is still running; the gRPC
// reactor itself lives on until gRPC has made its last callback.
template <typename Request, typename Response>
class ClientBidiStream {
 public:
  // Starts the call. `start_call(grpc::ClientContext*, grpc::ClientBidiReactor<Request,
  // Response>*)` binds the reactor to the method without starting it, for example
  //   [stub](auto* ctx, auto* reactor) { stub->async()->Method(ctx, reactor); }
  // or a TemplatedGenericStub's PrepareBidiStreamingCall (see start_generic below); it
  // must not throw. `context` carries the caller's deadline and metadata (null: a plain
  // one). Gives up to `incoming_capacity` messages room ahead of the reader.
  template <typename StartCall>
  static ClientBidiStream start(asio::any_io_executor executor, std::unique_ptr<grpc::ClientContext> context,
                                ChannelReceiver<Request> outgoing, StartCall start_call,
                                std::size_t incoming_capacity = 1) {
    auto [incoming_sender, incoming_receiver] = make_bounded_channel<Response>(executor, incoming_capacity);
    ClientBidiStream stream = start_into(std::move(executor), std::move(context), std::move(outgoing),
                                         std::move(incoming_sender), IncomingAsIs<Response>{}, std::move(start_call));
    stream.incoming_ = std::move(incoming_receiver);
    return stream;
  }

  // Starts the call with its messages going into `incoming` as `adapter.message(Response&&)`
  // (an Incoming), followed by `adapter.end()` when that gives a value, once the stream has
  // ended. read() then has nothing to give.
  template <typename Incoming, typename Adapter, typename StartCall>
  static ClientBidiStream start_into(asio::any_io_executor executor, std::unique_ptr<grpc::ClientContext> context,
                                     ChannelReceiver<Request> outgoing, ChannelSender<Incoming> incoming,
                                     Adapter adapter, StartCall start_call) {
    using Reactor = detail::BidiReactor<Request, Response, Incoming, Adapter>;
    auto reactor = detail::unrecorded([&] {
      return std::make_shared<Reactor>(executor, std::move(context), std::move(incoming), std::move(adapter));
    });
    detail::hand_to_grpc(reactor.get(), [&] { start_call(reactor->context(), reactor.get()); });
    reactor->start(reactor, std::move(outgoing));
    return ClientBidiStream(std::shared_ptr<detail::BidiCallState>(reactor, reactor.get()));
  }

  // The same on a generic stub; `method` is the full path ("/package.Service/Method").
  static ClientBidiStream start_generic(asio::any_io_executor executor,
                                        grpc::TemplatedGenericStub<Request, Response>& stub, const std::string& method,
                                        std::unique_ptr<grpc::ClientContext> context, ChannelReceiver<Request> outgoing,
                                        std::size_t incoming_capacity = 1, grpc::StubOptions options = {}) {
    return start(std::move(executor), std::move(context), std::move(outgoing), generic_starter(stub, method, options),
                 incoming_capacity);
  }

  template <typename Incoming, typename Adapter>
  static ClientBidiStream start_generic_into(asio::any_io_executor executor,
                                             grpc::TemplatedGenericStub<Request, Response>& stub,
                                             const std::string& method, std::unique_ptr<grpc::ClientContext> context,
                                             ChannelReceiver<Request> outgoing, ChannelSender<Incoming> incoming,
                                             Adapter adapter, grpc::StubOptions options = {}) {
    return start_into(std::move(executor), std::move(context), std::move(outgoing), std::move(incoming),
                      std::move(adapter), generic_starter(stub, method, options));
  }

  ClientBidiStream(ClientBidiStream&&) noexcept = default;
  ClientBidiStream& operator=(ClientBidiStream&& other) noexcept {
    if (this != &other) {
      cancel();
      call_ = std::move(other.call_);
      incoming_ = std::move(other.incoming_);
    }
    return *this;
  }
  ~ClientBidiStream() { cancel(); }

  // Takes the next message from the server. Completes with it; with channel_closed once the
  // server has ended the stream (or the call failed) and every message before that has been
  // taken (then wait_finished() tells how it ended); with operation_aborted when cancelled,
  // which stops only this wait and takes no message.
  asio::awaitable<Received<Response>> read() { return incoming_.receive(); }

  // "The response has begun": completes with the server's initial metadata once it has
  // arrived, or with the call's final status when the call ended without any. Cancelling
  // it stops only the wait (operation_aborted is thrown into the awaiting coroutine).
  asio::awaitable<std::expected<InitialMetadata, grpc::Status>> wait_response_begun() {
    return wait_response_begun(call_);
  }

  // Completes with the call's final status once gRPC has finished the call. Cancelling it
  // stops only the wait (operation_aborted is thrown into the awaiting coroutine).
  asio::awaitable<grpc::Status> wait_finished() { return wait_finished(call_); }

  // Cancels the call (ClientContext::TryCancel): pending reads end, the final status
  // becomes CANCELLED unless the call had already finished. Never waits.
  void cancel() noexcept {
    if (call_) call_->cancel();
  }

 private:
  explicit ClientBidiStream(std::shared_ptr<detail::BidiCallState> call) : call_(std::move(call)) {}

  static auto generic_starter(grpc::TemplatedGenericStub<Request, Response>& stub, const std::string& method,
                              grpc::StubOptions options) {
    return [&stub, &method, options](grpc::ClientContext* ctx, grpc::ClientBidiReactor<Request, Response>* reactor) {
      stub.PrepareBidiStreamingCall(ctx, method, options, reactor);
    };
  }

  // Static, holding the call: a waiter keeps it alive even if the stream handle goes.
  static asio::awaitable<std::expected<InitialMetadata, grpc::Status>> wait_response_begun(
      std::shared_ptr<detail::BidiCallState> call) {
    co_return co_await call->response_begun();
  }
  static asio::awaitable<grpc::Status> wait_finished(std::shared_ptr<detail::BidiCallState> call) {
    co_return co_await call->finished();
  }

  std::shared_ptr<detail::BidiCallState> call_;
  ChannelReceiver<Response> incoming_;
};

}  // namespace platform::runtime
