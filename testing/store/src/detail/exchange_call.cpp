#include "detail/exchange_call.hpp"

#include <utility>
#include <vector>

#include "runtime/detail/tsan.hpp"

namespace testing::store::detail {

using platform::runtime::detail::acquire_from_grpc;
using platform::runtime::detail::hand_to_grpc;
using platform::runtime::detail::release_to_grpc;

// Its operations are started on whichever thread answers and its reactions run on gRPC's
// threads: each start releases the reactor to gRPC and each reaction acquires it, so
// ThreadSanitizer sees the order gRPC keeps between them.
class ExchangeReactor final : public grpc::ServerGenericBidiReactor {
 public:
  explicit ExchangeReactor(std::shared_ptr<ExchangeCall> call) : call_(std::move(call)) {
    hand_to_grpc(this, [this] { StartRead(&request_); });
  }

  void OnReadDone(bool ok) override {
    acquire_from_grpc(this);
    std::string bytes;
    std::vector<grpc::Slice> slices;
    if (ok && request_.Valid() && request_.Dump(&slices).ok()) {
      for (const auto& slice : slices) bytes.append(reinterpret_cast<const char*>(slice.begin()), slice.size());
    }
    request_.Clear();
    call_->on_read_done(ok, std::move(bytes));
    release_to_grpc(this);
  }
  void OnCancel() override {
    acquire_from_grpc(this);
    call_->on_cancel();
    release_to_grpc(this);
  }
  void OnDone() override {
    acquire_from_grpc(this);
    call_->on_done();
    platform::runtime::detail::unrecorded([this] { delete this; });
  }

  grpc::ByteBuffer response_;

 private:
  grpc::ByteBuffer request_;
  std::shared_ptr<ExchangeCall> call_;
};

grpc::ServerGenericBidiReactor* ExchangeCall::make_reactor() {
  auto* reactor = platform::runtime::detail::unrecorded([this] { return new ExchangeReactor(shared_from_this()); });
  std::lock_guard lock(mutex_);
  reactor_ = reactor;
  return reactor;
}

ExchangeReactor* ExchangeCall::take_answer() {
  std::lock_guard lock(mutex_);
  // If a timed answer and a cancellation meet, the first sets answered_ and the second gets
  // nullptr.
  if (answered_ || reactor_ == nullptr) return nullptr;
  answered_ = true;
  // Safe to use after the lock: gRPC deletes the reactor only after the Finish this
  // caller is about to make.
  return reactor_;
}

void ExchangeCall::answer_message(std::string bytes) {
  if (ExchangeReactor* reactor = take_answer()) {
    grpc::Slice slice(bytes);
    reactor->response_ = grpc::ByteBuffer(&slice, 1);
    hand_to_grpc(reactor, [reactor] {
      reactor->StartWriteAndFinish(&reactor->response_, grpc::WriteOptions(), grpc::Status::OK);
    });
  }
}

void ExchangeCall::answer_status(grpc::Status status) {
  if (ExchangeReactor* reactor = take_answer()) {
    hand_to_grpc(reactor, [&] { reactor->Finish(std::move(status)); });
  }
}

void ExchangeCall::on_read_done(bool ok, std::string bytes) {
  dispatcher_->on_exchange_request(shared_from_this(),
                                   ok ? std::optional<std::string>(std::move(bytes)) : std::nullopt);
}

void ExchangeCall::on_cancel() {
  if (ExchangeReactor* reactor = take_answer()) {
    hand_to_grpc(reactor, [reactor] { reactor->Finish(grpc::Status(grpc::StatusCode::CANCELLED, "call cancelled")); });
    dispatcher_->on_exchange_cancelled();
  }
}

void ExchangeCall::on_done() {
  std::lock_guard lock(mutex_);
  reactor_ = nullptr;
  answered_ = true;
}

}  // namespace testing::store::detail
