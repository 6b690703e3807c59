#include "core/common/net/conn.h"

#include <exception>

namespace core::net {
using network::awaitable;
using network::ConnPtr;
using network::IOResult;

namespace {
const Error ErrResponseAborted = Error::New("early response aborted");
}

awaitable<Error> earlyConn::Response() {
  if (resDone_.load(std::memory_order_acquire)) co_return resErr_;
  runtime::MutexGuard guard = co_await resOnce_.ScopedLock();
  if (!resDone_.load(std::memory_order_relaxed)) {
    // The function often holds the connection it reads: let go of it once run.
    ResponseFunc fn = std::move(resFunc_);
    resFunc_ = nullptr;
    try {
      if (fn) {
        Error e = co_await fn();
        resErr_ = e;
      }
    } catch (...) {
      // A fault (or the task's cancellation) inside the function: the answer
      // was not read, so the stream cannot be trusted.
      resErr_ = ErrResponseAborted;
      resDone_.store(true, std::memory_order_release);
      throw;
    }
    resDone_.store(true, std::memory_order_release);
  }
  co_return resErr_;
}

bool earlyConn::Success() const { return resDone_.load(std::memory_order_acquire) && resErr_.IsNil(); }

awaitable<IOResult> earlyConn::Read(std::span<uint8_t> p) {
  if (Error e = co_await Response()) co_return IOResult{0, e};
  co_return co_await conn_->Read(p);
}

awaitable<Error> earlyConn::ReadBuffer(buf::Buffer& b) {
  if (Error e = co_await Response()) co_return e;
  co_return co_await conn_->ReadBuffer(b);
}

ConnPtr NewEarlyConn(ConnPtr conn, ResponseFunc resFunc) {
  return std::make_shared<earlyConn>(network::NewExtendedConn(std::move(conn)), std::move(resFunc));
}

// Each operation keeps its own references, so the owner and the connection
// outlive it even when the wrapper is dropped meanwhile.
awaitable<IOResult> refConn::Read(std::span<uint8_t> p) {
  std::shared_ptr<void> ref = ref_;
  ConnPtr c = conn_;
  co_return co_await c->Read(p);
}

awaitable<IOResult> refConn::Write(std::span<const uint8_t> p) {
  std::shared_ptr<void> ref = ref_;
  ConnPtr c = conn_;
  co_return co_await c->Write(p);
}

awaitable<Error> refConn::ReadBuffer(buf::Buffer& b) {
  std::shared_ptr<void> ref = ref_;
  ConnPtr c = conn_;
  co_return co_await c->ReadBuffer(b);
}

awaitable<Error> refConn::WriteBuffer(buf::Buffer b) {
  std::shared_ptr<void> ref = ref_;
  ConnPtr c = conn_;
  co_return co_await c->WriteBuffer(std::move(b));
}

ConnPtr NewRefConn(ConnPtr conn, std::shared_ptr<void> ref) {
  return std::make_shared<refConn>(network::NewExtendedConn(std::move(conn)), std::move(ref));
}

}  // namespace core::net
