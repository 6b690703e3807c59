#include "core/common/net/deadline/conn.h"

#include "core/common/net/deadline/pipe.h"

namespace core::deadline {

using network::awaitable;
using network::IOResult;

namespace {
using Slot = ReadSlot<connReadResult>;

// The background read: one read of the wrapped connection into a buffer of
// `size` bytes; its result waits in the slot for the next read.
awaitable<void> BackgroundRead(network::ConnPtr conn, Slot::Ptr st, size_t size) {
  buf::Buffer b = buf::NewSize(size);
  Error err = co_await conn->ReadBuffer(b);
  st->Deliver(connReadResult{std::move(b), err});
}

// Stream reads: a pending result is handed out piecewise.
struct StreamForm {
  using Result = IOResult;
  std::span<uint8_t> p;
  buf::Buffer* into;  // ReadBuffer's buffer, whose end advances; null for Read
  network::ConnPtr conn;

  bool Mine(const connReadResult&) const { return true; }
  IOResult Take(std::optional<connReadResult>& pending) const {
    buf::Buffer& b = pending->buffer;
    size_t n = b.Read(p);
    Error err = pending->err;
    if (b.IsEmpty()) pending.reset();
    if (into != nullptr) into->Extend(n);
    return IOResult{n, err};
  }
  IOResult Fail(Error e) const { return IOResult{0, std::move(e)}; }
  connReadResult Lost(Error e) const { return connReadResult{buf::Buffer(), std::move(e)}; }
  awaitable<IOResult> Direct() const {
    if (into != nullptr) {
      Error e = co_await conn->ReadBuffer(*into);
      co_return IOResult{0, e};
    }
    IOResult r = co_await conn->Read(p);
    co_return r;
  }
  awaitable<void> Background(Slot::Ptr st) const { return BackgroundRead(conn, std::move(st), std::max<size_t>(p.size(), 1)); }
};
}  // namespace

Conn::Conn(network::ConnPtr conn) : conn_(std::move(conn)), st_(Slot::Make()) {}

awaitable<Error> Conn::WaitReadable() {
  // A held result or a read in the background: the read is due at once.
  if (!st_->ReaderReplaceable()) co_return Error();
  co_return co_await conn_->WaitReadable();
}

Error Conn::SetReadDeadline(network::Time t) {
  network::ConnPtr c = conn_;
  return st_->SetReadDeadline(t, [&c](network::Time t) { return c->SetReadDeadline(t); });
}

awaitable<IOResult> Conn::ReadSome(std::span<uint8_t> p, buf::Buffer* into) {
  return Slot::Read(st_, StreamForm{p, into, conn_});
}

awaitable<IOResult> Conn::Read(std::span<uint8_t> p) { return ReadSome(p, nullptr); }

awaitable<Error> Conn::ReadBuffer(buf::Buffer& b) {
  if (b.FreeLen() == 0) {
    // Nothing fits; a pending result stays whole.
    co_return Error();
  }
  IOResult r = co_await ReadSome(b.FreeBytes(), &b);
  co_return r.err;
}

bool IsPipe(const network::ConnPtr& conn) {
  if (network::ExactCast<PipeEnd>(conn.get()) != nullptr) return true;
  return network::ExactCast<PipeEnd>(network::UnwrapReader(conn).get()) != nullptr;
}

bool IsConn(const network::ConnPtr& conn) {
  if (network::ExactCast<Conn>(conn.get()) != nullptr) return true;
  return network::ExactCast<Conn>(network::UnwrapReader(conn).get()) != nullptr;
}

network::ConnPtr NewConn(network::ConnPtr conn) {
  if (IsPipe(conn) || IsConn(conn)) return conn;
  return std::make_shared<Conn>(std::move(conn));
}

}  // namespace core::deadline
