/*
 * Supplies the default behaviour of layered connections and the helpers that walk their layers.
 * Upstream leads from a layer to the one beneath, and a default either asks that layer or reports
 * that the operation is unsupported. Unwrapping skips replaceable layers, while the headroom and
 * buffer size helpers visit the whole chain. NewReadWaitOptions gathers those figures so that
 * NewBuffer can leave room for the destination's framing, and PostReturn gives back the rear part
 * after the read.
 */
#include "core/common/network/conn.h"

#include <algorithm>

namespace core::network {

const Error ErrShortBuffer = Error::New("short buffer");
const Error ErrUnsupported = Error::New("unsupported operation");

buf::Buffer ReadWaitOptions::NewBuffer() const {
  // An mtu of 1500 with headrooms of 20 and 16 gives 1536 bytes. Without an mtu the headrooms are
  // not added to the size.
  size_t size = mtu > 0 ? mtu + frontHeadroom + rearHeadroom : bufferSize > 0 ? bufferSize : buf::kBufferSize;
  buf::Buffer b = buf::NewSize(size);
  if (frontHeadroom > 0) b.Resize(std::min(frontHeadroom, size), 0);
  if (rearHeadroom > 0 && rearHeadroom <= b.FreeLen()) b.Reserve(rearHeadroom);
  return b;
}

void ReadWaitOptions::PostReturn(buf::Buffer& b) const {
  // The check keeps the restored capacity within the buffer's storage.
  if (rearHeadroom > 0 && b.Cap() + rearHeadroom <= b.StorageCap()) b.OverCap(rearHeadroom);
}

awaitable<Error> Conn::ReadBuffer(buf::Buffer& b) {
  auto free = b.FreeBytes();
  IOResult r = co_await Read(free);
  b.Extend(r.n);
  // Bytes that arrive together with the end of the stream count as success, so the caller handles
  // them first.
  if (r.n > 0 && Is(r.err, ErrEOF)) co_return Error();
  co_return r.err;
}

awaitable<Error> Conn::WriteBuffer(buf::Buffer b) {
  IOResult r = co_await Write(b.Bytes());
  b.Release();
  co_return r.err;
}

// Both deadlines are set even if the first call fails; the read error takes precedence.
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

ConnPtr UpstreamConn(const Object& o) { return AsConn(o.Upstream()); }
PacketConnPtr UpstreamPacketConn(const Object& o) { return AsPacketConn(o.Upstream()); }

ConnPtr AsConn(const ObjectPtr& o) {
  Conn* c = o ? o->AsConn() : nullptr;
  return c != nullptr ? ConnPtr(o, c) : nullptr;
}
PacketConnPtr AsPacketConn(const ObjectPtr& o) {
  PacketConn* c = o ? o->AsPacketConn() : nullptr;
  return c != nullptr ? PacketConnPtr(o, c) : nullptr;
}

std::shared_ptr<AddrPacketConn> AsAddrPacketConn(const PacketConnPtr& pc) {
  AddrPacketConn* a = pc ? pc->AsAddrPacketConn() : nullptr;
  // The new pointer shares ownership with pc, so the connection lives as long as either is held.
  return a != nullptr ? std::shared_ptr<AddrPacketConn>(pc, a) : nullptr;
}

bool Object::NeedAdditionalReadDeadline() const {
  ObjectPtr up = Upstream();
  return up && up->NeedAdditionalReadDeadline();
}

bool Object::AddRef(std::shared_ptr<void> ref) {
  ObjectPtr up = Upstream();
  return up && up->AddRef(std::move(ref));
}

Error Conn::CloseWrite() {
  if (ConnPtr up = UpstreamConn(*this)) return up->CloseWrite();
  return ErrUnsupported;
}

bool Conn::NeedHandshake() const {
  ConnPtr up = UpstreamConn(*this);
  return up && up->NeedHandshake();
}

awaitable<Error> Conn::WaitReadable() { co_return Error(); }

awaitable<Result<uint8_t>> Conn::ReadByte() {
  uint8_t one = 0;
  // ReadFull either fills the byte or returns an error, so one is never returned unset.
  IOResult got = co_await ReadFull(*this, std::span(&one, 1));
  if (got.err) co_return got.err;
  co_return one;
}

namespace {
// Stops at the first layer whose Query is false. If a replaceable layer has no connection beneath,
// that layer itself is returned, not null.
template <bool (Object::*Query)() const>
ConnPtr Unwrap(ConnPtr c) {
  while (c && (c.get()->*Query)()) {
    ConnPtr next = UpstreamConn(*c);
    if (!next) break;
    c = std::move(next);
  }
  return c;
}
}  // namespace

ConnPtr UnwrapReader(ConnPtr c) { return Unwrap<&Object::ReaderReplaceable>(std::move(c)); }
ConnPtr UnwrapWriter(ConnPtr c) { return Unwrap<&Object::WriterReplaceable>(std::move(c)); }

std::shared_ptr<ReadWaiter> CreateReadWaiter(ConnPtr reader) {
  reader = UnwrapReader(std::move(reader));
  if (!reader) return nullptr;
  // The waiter is part of the reader, so the returned pointer shares the reader's ownership.
  if (ReadWaiter* w = reader->AsReadWaiter()) return std::shared_ptr<ReadWaiter>(reader, w);
  return reader->CreateReadWaiter();
}

awaitable<Error> WaitReadableThrough(const ConnPtr& c) {
  if (c && c->CanWaitReadable()) co_return co_await c->WaitReadable();
  co_return Error();
}

std::shared_ptr<PacketReadWaiter> CreatePacketReadWaiter(Object* conn) {
  PacketConn* pc = conn != nullptr ? conn->AsPacketConn() : nullptr;
  return pc != nullptr ? pc->CreatePacketReadWaiter() : nullptr;
}

namespace {
template <size_t (Object::*Get)() const>
size_t SumHeadroom(Object* o) {
  size_t total = 0;
  ObjectPtr hold;
  while (o != nullptr) {
    total += (o->*Get)();
    // hold keeps the layer that o points to alive until its own Upstream has been called.
    hold = o->Upstream();
    o = hold.get();
  }
  return total;
}

size_t LargestCopyBuffer(Object* o) {
  size_t most = 0;
  ObjectPtr hold;
  while (o != nullptr) {
    most = std::max(most, o->CopyBufferSize());
    hold = o->Upstream();
    o = hold.get();
  }
  return most;
}
}  // namespace

size_t CalculateFrontHeadroom(Object* writer) { return SumHeadroom<&Object::FrontHeadroom>(writer); }
size_t CalculateRearHeadroom(Object* writer) { return SumHeadroom<&Object::RearHeadroom>(writer); }

ReadWaitOptions NewReadWaitOptions(Object* source, Object* destination) {
  ReadWaitOptions opts;
  // Headroom comes from the destination alone, since its layers add the framing; the buffer size
  // is the largest wish on either side.
  opts.frontHeadroom = CalculateFrontHeadroom(destination);
  opts.rearHeadroom = CalculateRearHeadroom(destination);
  opts.bufferSize = std::max(LargestCopyBuffer(source), LargestCopyBuffer(destination));
  return opts;
}

awaitable<IOResult> ReadFull(Conn& c, std::span<uint8_t> p) {
  size_t got = 0;
  while (got < p.size()) {
    IOResult r = co_await c.Read(p.subspan(got));
    got += r.n;
    if (r.err) {
      // A full span outranks an error that came with its last bytes. Otherwise an end of stream
      // after 0 bytes stays ErrEOF, while 3 of 5 bytes give ErrUnexpectedEOF. An empty span
      // succeeds without a read.
      if (got >= p.size()) co_return IOResult{got, Error()};
      if (Is(r.err, ErrEOF)) co_return IOResult{got, got == 0 ? ErrEOF : ErrUnexpectedEOF};
      co_return IOResult{got, r.err};
    }
  }
  co_return IOResult{got, Error()};
}

}  // namespace core::network
