#pragma once

#include <cstddef>
#include <exception>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <grpcpp/client_context.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/support/client_callback.h>
#include <grpcpp/support/status.h>
#include <grpcpp/support/stub_options.h>

#include "runtime/bounded_channel.hpp"

namespace platform::runtime {

namespace asio = boost::asio;

// The server's response headers, as received.
using InitialMetadata = std::multimap<std::string, std::string>;

namespace detail {

using Latch = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

// Waits until `latch` is closed. Cancelling it throws operation_aborted into the caller.
inline asio::awaitable<void> wait_for_latch(Latch& latch) {
  auto [ec] = co_await latch.async_receive(asio::as_tuple(asio::use_awaitable));
  if (ec != asio::experimental::error::channel_closed) {
    throw boost::system::system_error(normalise_cancellation(ec));
  }
}

// The callback reactor of one bidirectional call.
//
// gRPC threads only ever signal: a read result is handed to the incoming channel with an
// asynchronous send (never a blocking one), write results go into a capacity-1 channel,
// headers and the end of the call release latches. The Asio side (the writer coroutine and
// the read hand-over completions) runs on one strand and starts gRPC operations, which
// never block. Two holds (reader, writer) keep gRPC from calling OnDone while either side
// may still start an operation from outside a reaction; OnDone comes last and releases the
// reactor's reference to itself.
template <typename Request, typename Response>
class BidiReactor final : public grpc::ClientBidiReactor<Request, Response> {
 public:
  BidiReactor(asio::any_io_executor executor, std::unique_ptr<grpc::ClientContext> context,
              ChannelSender<Response> incoming)
      : strand_(asio::make_strand(executor)),
        context_(context ? std::move(context) : std::make_unique<grpc::ClientContext>()),
        incoming_(std::move(incoming)),
        write_done_(strand_, 1),
        headers_latch_(strand_, 0),
        done_latch_(strand_, 0) {}

  grpc::ClientContext* context() noexcept { return context_.get(); }

  // Starts reading, the call and the writer. `self` is this reactor.
  void start(std::shared_ptr<BidiReactor> self, ChannelReceiver<Request> outgoing) {
    self_ = self;
    this->AddMultipleHolds(2);  // the reader's and the writer's
    this->StartRead(&read_buffer_);
    this->StartCall();
    asio::co_spawn(strand_, run_writer(std::move(self), std::move(outgoing)), asio::detached);
  }

  void cancel() noexcept { context_->TryCancel(); }

  // Static, holding the reactor: a waiter keeps it alive even if the stream handle goes.
  static asio::awaitable<std::expected<InitialMetadata, grpc::Status>> wait_response_begun(
      std::shared_ptr<BidiReactor> self) {
    co_return co_await self->response_begun();
  }

  static asio::awaitable<grpc::Status> wait_finished(std::shared_ptr<BidiReactor> self) {
    co_return co_await self->finished();
  }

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

  // gRPC reactions. Each only records and signals; none waits for Asio work.

  void OnReadInitialMetadataDone(bool ok) override {
    {
      std::lock_guard lock(mutex_);
      headers_seen_ = true;
      headers_ok_ = ok;
      if (ok) {
        for (const auto& [key, value] : context_->GetServerInitialMetadata()) {
          initial_metadata_.emplace(std::string(key.data(), key.size()),
                                    std::string(value.data(), value.size()));
        }
      }
    }
    headers_latch_.close();
  }

  void OnReadDone(bool ok) override {
    if (!ok) {
      finish_reading();
      return;
    }
    // The next read starts only once the message is in the incoming channel: a consumer
    // that stops taking messages stops the reads, and HTTP/2 flow control then holds the
    // server up.
    incoming_.async_send(std::move(read_buffer_),
                         asio::bind_executor(strand_, [this](boost::system::error_code ec) {
                           if (ec) {
                             // Nobody takes messages any more: the call has no use left.
                             context_->TryCancel();
                             finish_reading();
                             return;
                           }
                           this->StartRead(&read_buffer_);
                         }));
  }

  void OnWriteDone(bool ok) override { write_done_.try_send(boost::system::error_code{}, ok); }
  void OnWritesDoneDone(bool ok) override {
    write_done_.try_send(boost::system::error_code{}, ok);
  }

  void OnDone(const grpc::Status& status) override {
    {
      std::lock_guard lock(mutex_);
      final_status_ = status;
      if (!headers_seen_) headers_ok_ = false;
    }
    // Wake the waiters from the strand, and let go of this reactor there too: once a waiter
    // has seen the end it may tear everything down, so nothing may touch the reactor (or
    // free it, with its Asio objects) on this gRPC thread after the wake-up. gRPC makes no
    // further call on the reactor after OnDone.
    asio::post(strand_, [self = std::move(self_)] {
      self->headers_latch_.close();
      self->done_latch_.close();
    });
  }

 private:
  // Once reading has ended, nothing will come from the server: end the incoming channel
  // (after the messages already in it), tell the writer to stop, and let OnDone come.
  void finish_reading() {
    incoming_ = ChannelSender<Response>();
    // self_ is still set: OnDone cannot come before the RemoveHold below.
    asio::post(strand_, [self = self_] {
      self->writer_stopping_ = true;
      self->writer_stop_.emit(asio::cancellation_type::terminal);
    });
    this->RemoveHold();
  }

  // Writes the outgoing channel's messages one at a time, each after the previous write has
  // completed; half-closes once every sender of the outgoing channel is gone.
  asio::awaitable<void> run_writer(std::shared_ptr<BidiReactor> self,
                                   ChannelReceiver<Request> outgoing) {
    try {
      while (!writer_stopping_) {
        auto next = co_await outgoing.async_receive(
            asio::bind_cancellation_slot(writer_stop_.slot(), asio::use_awaitable));
        if (!next) {
          if (next.error() == asio::experimental::error::channel_closed && !writer_stopping_) {
            this->StartWritesDone();
            co_await write_done_.async_receive(asio::as_tuple(asio::use_awaitable));
          }
          break;
        }
        write_buffer_ = std::move(*next);
        this->StartWrite(&write_buffer_);
        auto [ec, ok] = co_await write_done_.async_receive(asio::as_tuple(asio::use_awaitable));
        if (ec || !ok) break;  // the call has ended
      }
    } catch (...) {
      // Only a cancellation of this coroutine lands here; the writer just stops.
    }
    outgoing.close();
    this->RemoveHold();
    (void)self;
  }

  asio::strand<asio::any_io_executor> strand_;
  std::unique_ptr<grpc::ClientContext> context_;
  std::shared_ptr<BidiReactor> self_;

  // Reader side: touched by OnReadDone and the strand completion it starts, one at a time.
  ChannelSender<Response> incoming_;
  Response read_buffer_;

  // Writer side: the writer coroutine only (on the strand).
  Request write_buffer_;
  asio::experimental::concurrent_channel<void(boost::system::error_code, bool)> write_done_;
  asio::cancellation_signal writer_stop_;  // strand only
  bool writer_stopping_ = false;            // strand only

  std::mutex mutex_;
  bool headers_seen_ = false;     // guarded by mutex_
  bool headers_ok_ = false;       // guarded by mutex_
  InitialMetadata initial_metadata_;  // guarded by mutex_
  grpc::Status final_status_;     // guarded by mutex_
  Latch headers_latch_;
  Latch done_latch_;
};

}  // namespace detail

// A client-side bidirectional streaming call driven from coroutines.
//
// Messages to send go into a bounded channel whose receiving end the call owns; they are
// written one at a time in order, and the request side is half-closed once every sender of
// that channel is gone. Messages from the server arrive through read(): the call reads the
// next one only after the previous one was taken into its small incoming channel, so a
// slow reader slows the server down instead of piling messages up.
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
  static ClientBidiStream start(asio::any_io_executor executor,
                                std::unique_ptr<grpc::ClientContext> context,
                                ChannelReceiver<Request> outgoing, StartCall start_call,
                                std::size_t incoming_capacity = 1) {
    auto [incoming_sender, incoming_receiver] =
        make_bounded_channel<Response>(executor, incoming_capacity);
    auto reactor = std::make_shared<detail::BidiReactor<Request, Response>>(
        executor, std::move(context), std::move(incoming_sender));
    start_call(reactor->context(), reactor.get());
    reactor->start(reactor, std::move(outgoing));
    return ClientBidiStream(std::move(reactor), std::move(incoming_receiver));
  }

  // The same on a generic stub; `method` is the full path ("/package.Service/Method").
  static ClientBidiStream start_generic(asio::any_io_executor executor,
                                        grpc::TemplatedGenericStub<Request, Response>& stub,
                                        const std::string& method,
                                        std::unique_ptr<grpc::ClientContext> context,
                                        ChannelReceiver<Request> outgoing,
                                        std::size_t incoming_capacity = 1,
                                        grpc::StubOptions options = {}) {
    return start(
        std::move(executor), std::move(context), std::move(outgoing),
        [&stub, &method, &options](grpc::ClientContext* ctx,
                                   grpc::ClientBidiReactor<Request, Response>* reactor) {
          stub.PrepareBidiStreamingCall(ctx, method, options, reactor);
        },
        incoming_capacity);
  }

  ClientBidiStream(ClientBidiStream&&) noexcept = default;
  ClientBidiStream& operator=(ClientBidiStream&& other) noexcept {
    if (this != &other) {
      cancel();
      reactor_ = std::move(other.reactor_);
      incoming_ = std::move(other.incoming_);
    }
    return *this;
  }
  ~ClientBidiStream() { cancel(); }

  // Takes the next message from the server. Completes with it; with channel_closed once the
  // server has ended the stream (or the call failed) and every message before that has been
  // taken (then wait_finished() tells how it ended); with operation_aborted when cancelled,
  // which stops only this wait and takes no message. Signature: void(Received<Response>).
  template <typename CompletionToken>
  auto async_read(CompletionToken&& token) {
    return incoming_.async_receive(std::forward<CompletionToken>(token));
  }
  asio::awaitable<Received<Response>> read() { return incoming_.receive(); }

  // "The response has begun": completes with the server's initial metadata once it has
  // arrived, or with the call's final status when the call ended without any. Cancelling
  // it stops only the wait (operation_aborted is thrown into the awaiting coroutine).
  asio::awaitable<std::expected<InitialMetadata, grpc::Status>> wait_response_begun() {
    return detail::BidiReactor<Request, Response>::wait_response_begun(reactor_);
  }

  // Completes with the call's final status once gRPC has finished the call. Cancelling it
  // stops only the wait (operation_aborted is thrown into the awaiting coroutine).
  asio::awaitable<grpc::Status> wait_finished() {
    return detail::BidiReactor<Request, Response>::wait_finished(reactor_);
  }

  // Cancels the call (ClientContext::TryCancel): pending reads end, the final status
  // becomes CANCELLED unless the call had already finished. Never waits.
  void cancel() noexcept {
    if (reactor_) reactor_->cancel();
  }

 private:
  ClientBidiStream(std::shared_ptr<detail::BidiReactor<Request, Response>> reactor,
                   ChannelReceiver<Response> incoming)
      : reactor_(std::move(reactor)), incoming_(std::move(incoming)) {}

  std::shared_ptr<detail::BidiReactor<Request, Response>> reactor_;
  ChannelReceiver<Response> incoming_;
};

}  // namespace platform::runtime
