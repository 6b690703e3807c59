#include "core/common/network/conn.h"

namespace core::network {

const Error ErrShortBuffer = Error::New("short buffer");

buf::Buffer ReadWaitOptions::NewBuffer() const {
  size_t size = mtu > 0 ? mtu + frontHeadroom + rearHeadroom : buf::kBufferSize;
  buf::Buffer b = buf::NewSize(size);
  if (frontHeadroom > 0) b.Resize(std::min(frontHeadroom, size), 0);
  if (rearHeadroom > 0 && rearHeadroom <= b.FreeLen()) b.Reserve(rearHeadroom);
  return b;
}

void ReadWaitOptions::PostReturn(buf::Buffer& b) const {
  if (rearHeadroom > 0 && b.Cap() + rearHeadroom <= b.StorageCap()) b.OverCap(rearHeadroom);
}

awaitable<Error> Conn::ReadBuffer(buf::Buffer& b) {
  auto free = b.FreeBytes();
  IOResult r = co_await Read(free);
  b.Extend(r.n);
  if (r.n > 0 && Is(r.err, ErrEOF)) co_return Error();
  co_return r.err;
}

awaitable<Error> Conn::WriteBuffer(buf::Buffer b) {
  IOResult r = co_await Write(b.Bytes());
  b.Release();
  co_return r.err;
}

Error Conn::SetDeadline(Time t) {
  Error a = SetReadDeadline(t);
  Error b = SetWriteDeadline(t);
  return a ? a : b;
}

Error PacketConn::SetDeadline(Time t) {
  Error a = SetReadDeadline(t);
  Error b = SetWriteDeadline(t);
  return a ? a : b;
}

awaitable<IOResult> ConnWrapper::Read(std::span<uint8_t> p) { return conn_->Read(p); }
awaitable<IOResult> ConnWrapper::Write(std::span<const uint8_t> p) { return conn_->Write(p); }
awaitable<Error> ConnWrapper::ReadBuffer(buf::Buffer& b) { return conn_->ReadBuffer(b); }
awaitable<Error> ConnWrapper::WriteBuffer(buf::Buffer b) { return conn_->WriteBuffer(std::move(b)); }

namespace {
template <class Flag, bool (Flag::*Query)() const>
ConnPtr Unwrap(ConnPtr c) {
  while (c) {
    auto* f = dynamic_cast<Flag*>(c.get());
    auto* u = dynamic_cast<WithUpstream*>(c.get());
    if (f == nullptr || u == nullptr || !(f->*Query)()) break;
    auto next = std::dynamic_pointer_cast<Conn>(u->Upstream());
    if (!next) break;
    c = std::move(next);
  }
  return c;
}
}  // namespace

ConnPtr UnwrapReader(ConnPtr c) {
  return Unwrap<WithReaderReplaceable, &WithReaderReplaceable::ReaderReplaceable>(std::move(c));
}
ConnPtr UnwrapWriter(ConnPtr c) {
  return Unwrap<WithWriterReplaceable, &WithWriterReplaceable::WriterReplaceable>(std::move(c));
}

std::shared_ptr<ReadWaiter> CreateReadWaiter(ConnPtr reader) {
  reader = UnwrapReader(std::move(reader));
  if (auto* w = dynamic_cast<ReadWaiter*>(reader.get())) return std::shared_ptr<ReadWaiter>(reader, w);
  if (auto* c = dynamic_cast<WithCreateReadWaiter*>(reader.get())) return c->CreateReadWaiter();
  return nullptr;
}

bool CanWaitReadable(Conn* c) { return dynamic_cast<WithWaitReadable*>(c) != nullptr; }

awaitable<Error> WaitReadableThrough(const ConnPtr& c) {
  if (auto* w = dynamic_cast<WithWaitReadable*>(c.get())) co_return co_await w->WaitReadable();
  co_return Error();
}

std::shared_ptr<PacketReadWaiter> CreatePacketReadWaiter(Object* conn) {
  if (auto* c = dynamic_cast<PacketReadWaitCreator*>(conn)) return c->CreatePacketReadWaiter();
  return nullptr;
}

namespace {
template <class H, size_t (H::*Get)() const>
size_t SumHeadroom(Object* o) {
  size_t total = 0;
  ObjectPtr hold;
  while (o != nullptr) {
    if (auto* h = dynamic_cast<H*>(o)) total += (h->*Get)();
    auto* u = dynamic_cast<WithUpstream*>(o);
    if (u == nullptr) break;
    hold = u->Upstream();
    o = hold.get();
  }
  return total;
}
}  // namespace

size_t CalculateFrontHeadroom(Object* writer) {
  return SumHeadroom<WithFrontHeadroom, &WithFrontHeadroom::FrontHeadroom>(writer);
}
size_t CalculateRearHeadroom(Object* writer) {
  return SumHeadroom<WithRearHeadroom, &WithRearHeadroom::RearHeadroom>(writer);
}

ReadWaitOptions NewReadWaitOptions(Object* /*source*/, Object* destination) {
  ReadWaitOptions opts;
  opts.frontHeadroom = CalculateFrontHeadroom(destination);
  opts.rearHeadroom = CalculateRearHeadroom(destination);
  return opts;
}

awaitable<IOResult> ReadFull(Conn& c, std::span<uint8_t> p) {
  size_t got = 0;
  while (got < p.size()) {
    IOResult r = co_await c.Read(p.subspan(got));
    got += r.n;
    if (r.err) {
      if (got >= p.size()) co_return IOResult{got, Error()};
      if (Is(r.err, ErrEOF)) co_return IOResult{got, got == 0 ? ErrEOF : ErrUnexpectedEOF};
      co_return IOResult{got, r.err};
    }
  }
  co_return IOResult{got, Error()};
}

}  // namespace core::network
