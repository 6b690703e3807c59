// Read deadlines for connections that cannot honour them. While a deadline is
// set, reads run in a background task and the reader waits for either the
// data or the deadline; data that arrives after the deadline waits for the
// next read. Without a deadline, reads go straight to the wrapped connection.
#pragma once

#include <memory>

#include "core/common/net/deadline/read_slot.h"
#include "core/common/network/conn.h"

namespace core::deadline {

// A pending stream result: the bytes not yet handed out and the error that
// comes with every piece of them.
struct connReadResult {
  buf::Buffer buffer;
  Error err;
};

class Conn final : public network::Conn {
 public:
  explicit Conn(network::ConnPtr conn);

  network::awaitable<network::IOResult> Read(std::span<uint8_t> p) override;
  network::awaitable<Error> ReadBuffer(buf::Buffer& b) override;
  network::awaitable<network::IOResult> Write(std::span<const uint8_t> p) override { return conn_->Write(p); }
  network::awaitable<Error> WriteBuffer(buf::Buffer b) override { return conn_->WriteBuffer(std::move(b)); }
  Error Close() override {
    st_->Close();
    return conn_->Close();
  }
  network::AddrPtr LocalAddr() const override { return conn_->LocalAddr(); }
  network::AddrPtr RemoteAddr() const override { return conn_->RemoteAddr(); }
  // Passes to the wrapped connection; does not change the emulated read deadline.
  Error SetDeadline(network::Time t) override { return conn_->SetDeadline(t); }
  Error SetReadDeadline(network::Time t) override;
  Error SetWriteDeadline(network::Time t) override { return conn_->SetWriteDeadline(t); }
  network::ObjectPtr Upstream() const override { return conn_; }
  bool ReaderReplaceable() const override { return st_->ReaderReplaceable(); }
  bool WriterReplaceable() const override { return true; }
  // Without a deadline and with no result of a background read held, a read
  // goes straight below, and so does the wait.
  bool CanWaitReadable() const override { return st_->ReaderReplaceable() && network::CanWaitReadable(conn_.get()); }
  network::awaitable<Error> WaitReadable() override;
  // Whether the emulation was switched off for good.
  bool Disabled() const { return st_->Disabled(); }
  // Whether a read without deadline is inside the wrapped connection.
  bool InDirectRead() const { return st_->InDirectRead(); }
  // Whether a background read holds the read slot.
  bool BackgroundReadPending() const { return st_->BackgroundReadPending(); }

 private:
  network::awaitable<network::IOResult> ReadSome(std::span<uint8_t> p, buf::Buffer* into);
  network::ConnPtr conn_;
  std::shared_ptr<ReadSlot<connReadResult>> st_;
};

// Wraps a connection with emulated read deadlines, unless it is a pipe or
// already emulated (searched through replaceable readers).
network::ConnPtr NewConn(network::ConnPtr conn);
bool IsPipe(const network::ConnPtr& conn);
bool IsConn(const network::ConnPtr& conn);

}  // namespace core::deadline
