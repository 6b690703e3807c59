/*
 * Runs a function after a connection's first write or before its first close. Both write paths
 * forward to the wrapped connection, then pass the outcome to Written, which decides whether the
 * callback is still due.
 */
#include "core/common/callback/callback.h"

namespace core::callback {

void firstWriteCallBackConn::Written(const Error& err) {
  if (written_) return;
  // Set before the call, so a callback that writes through this connection does not run itself
  // again. It is set even when the callback is empty, since WriterReplaceable reads it.
  written_ = true;
  if (callback_) callback_(err);
}

awaitable<IOResult> firstWriteCallBackConn::Write(std::span<const uint8_t> p) {
  IOResult r = co_await conn_->Write(p);
  Written(r.err);
  co_return r;
}

awaitable<Error> firstWriteCallBackConn::WriteBuffer(buf::Buffer b) {
  Error err = co_await conn_->WriteBuffer(std::move(b));
  Written(err);
  co_return err;
}

constant::ConnPtr NewFirstWriteCallBackConn(constant::ConnPtr conn, std::function<void(Error)> callback) {
  return std::make_shared<firstWriteCallBackConn>(std::move(conn), std::move(callback));
}

constant::ConnPtr NewCloseCallbackConn(constant::ConnPtr conn, std::function<void()> closeFunc) {
  return std::make_shared<closeCallbackConn>(std::move(conn), std::move(closeFunc));
}

constant::PacketConnPtr NewCloseCallbackPacketConn(constant::PacketConnPtr conn, std::function<void()> closeFunc) {
  return std::make_shared<closeCallbackPacketConn>(std::move(conn), std::move(closeFunc));
}

}  // namespace core::callback
