// Stream and packet connections and the wrapper-chain convention.
//
// Every stream connection is extended: besides Read and Write it reads into
// and writes from pooled buffers (ReadBuffer, WriteBuffer, with defaults built
// on Read and Write). Wrappers report the object they wrap through Upstream
// and whether a copier may bypass them (ReaderReplaceable, WriterReplaceable);
// a wrapper holding bytes that must go first hands them out with ReadCached.
// Optional operations (CloseWrite, NeedHandshake, headroom, read waiters) are
// small interfaces found by searching the chain with Cast.
//
// Threads: one task reads and one task writes a connection at a time. Close,
// CloseWrite and the deadline setters may be called from any task or thread;
// a pending read or write then ends promptly with ErrNetClosing or
// ErrDeadlineExceeded.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <typeinfo>

#include "core/common/buf/buffer.h"
#include "core/common/clock/clock.h"
#include "core/common/errors/errors.h"
#include "core/common/network/addr.h"
#include "core/common/runtime/frame_pool.h"

namespace core::network {

template <class T>
using awaitable = boost::asio::awaitable<T>;

// Deadlines are wall-clock points; the zero point means none.
using Time = clock::WallTime;
inline constexpr Time kNoDeadline{};
inline bool IsZero(Time t) { return t == Time{}; }

// A byte count and the error that ended the operation (both may be set).
struct IOResult {
  size_t n = 0;
  Error err;
};

// The root of every connection, packet connection and read waiter, so that
// chains can be searched across kinds.
class Object {
 public:
  virtual ~Object() = default;
};
using ObjectPtr = std::shared_ptr<Object>;

class WithUpstream {
 public:
  virtual ~WithUpstream() = default;
  virtual ObjectPtr Upstream() const = 0;
};
class WithReaderReplaceable {
 public:
  virtual ~WithReaderReplaceable() = default;
  virtual bool ReaderReplaceable() const = 0;
};
class WithWriterReplaceable {
 public:
  virtual ~WithWriterReplaceable() = default;
  virtual bool WriterReplaceable() const = 0;
};
class WithReaderPossiblyReplaceable {
 public:
  virtual ~WithReaderPossiblyReplaceable() = default;
  virtual bool ReaderPossiblyReplaceable() const = 0;
};
class WithReadCached {
 public:
  virtual ~WithReadCached() = default;
  // The held bytes as a buffer (a view is fine), or a null buffer.
  virtual buf::Buffer ReadCached() = 0;
};
class WithCloseWrite {
 public:
  virtual ~WithCloseWrite() = default;
  virtual Error CloseWrite() = 0;
};
class WithNeedHandshake {
 public:
  virtual ~WithNeedHandshake() = default;
  virtual bool NeedHandshake() const = 0;
};
class WithFrontHeadroom {
 public:
  virtual ~WithFrontHeadroom() = default;
  virtual size_t FrontHeadroom() const = 0;
};
class WithRearHeadroom {
 public:
  virtual ~WithRearHeadroom() = default;
  virtual size_t RearHeadroom() const = 0;
};
class WithNeedAdditionalReadDeadline {
 public:
  virtual ~WithNeedAdditionalReadDeadline() = default;
  virtual bool NeedAdditionalReadDeadline() const = 0;
};

// A link that counts the bytes passing it (a traffic tracker). A copy that
// bypasses such a link calls its counter for every piece it moves, so reading
// or writing the inner connection directly loses no count.
class WithReadCounter {
 public:
  virtual ~WithReadCounter() = default;
  virtual void CountRead(int64_t n) = 0;
};
class WithWriteCounter {
 public:
  virtual ~WithWriteCounter() = default;
  virtual void CountWrite(int64_t n) = 0;
};

// dynamic_cast<T*>(o) for one link, with the answer remembered per thread for each dynamic
// type (and position of the Object inside it). A cross cast walks the type's
// bases comparing type names with strcmp, which costs more than the rest of a
// short connection's chain searches; the offset of a T inside one dynamic type
// never changes, so after the first search it is an addition. (The offset of a
// virtual base depends on the enclosing object while one is being built or torn
// down; the key includes the Object's own position for that, and Object is the
// only virtual base of the connection types.)
template <class T>
T* LinkCast(Object* o) {
  if (o == nullptr) return nullptr;
  struct Slot {
    const std::type_info* type = nullptr;
    ptrdiff_t from = 0;  // where o sits in the whole object
    ptrdiff_t to = 0;    // where the T sits, when found
    bool found = false;
  };
  constexpr size_t kSlots = 16;
  thread_local Slot slots[kSlots];
  thread_local size_t next = 0;
  const std::type_info* type = &typeid(*o);
  char* top = static_cast<char*>(dynamic_cast<void*>(o));
  const ptrdiff_t from = reinterpret_cast<char*>(o) - top;
  for (const Slot& s : slots) {
    if (s.type == type && s.from == from) return s.found ? reinterpret_cast<T*>(top + s.to) : nullptr;
  }
  T* t = dynamic_cast<T*>(o);
  Slot& s = slots[next++ % kSlots];
  s.type = type;
  s.from = from;
  s.found = t != nullptr;
  s.to = t != nullptr ? reinterpret_cast<char*>(t) - top : 0;
  return t;
}
template <class T>
std::shared_ptr<T> LinkCastShared(const ObjectPtr& o) {
  T* t = LinkCast<T>(o.get());
  return t != nullptr ? std::shared_ptr<T>(o, t) : nullptr;
}

// Searches the chain from `o` for the first link that is a T.
template <class T>
T* Cast(Object* o) {
  ObjectPtr hold;
  while (o != nullptr) {
    if (auto* t = LinkCast<T>(o)) return t;
    auto* u = LinkCast<WithUpstream>(o);
    if (u == nullptr) return nullptr;
    hold = u->Upstream();
    o = hold.get();
  }
  return nullptr;
}
template <class T>
std::shared_ptr<T> CastShared(const ObjectPtr& start) {
  ObjectPtr o = start;
  while (o) {
    if (auto* t = LinkCast<T>(o.get())) return std::shared_ptr<T>(o, t);
    auto* u = LinkCast<WithUpstream>(o.get());
    if (u == nullptr) return nullptr;
    o = u->Upstream();
  }
  return nullptr;
}

// How a read waiter lays out the buffers it hands out.
struct ReadWaitOptions {
  size_t frontHeadroom = 0;
  size_t rearHeadroom = 0;
  size_t mtu = 0;

  bool NeedHeadroom() const { return frontHeadroom > 0 || rearHeadroom > 0; }
  // A buffer of MTU plus both headrooms (32 KiB without MTU), with the front
  // headroom reserved before the data and the rear headroom kept free.
  buf::Buffer NewBuffer() const;
  // Gives the rear headroom back after a read, so a writer may use it.
  void PostReturn(buf::Buffer& b) const;
};

// A connection that can hand out its next bytes in a buffer it takes itself,
// once they have arrived (so that an idle reader holds no buffer).
class ReadWaiter {
 public:
  virtual ~ReadWaiter() = default;
  // Returns whether the caller must copy the buffers handed out.
  virtual bool InitializeReadWaiter(const ReadWaitOptions& options) = 0;
  // The next bytes; end of stream is ErrEOF.
  virtual awaitable<Result<buf::Buffer>> WaitReadBuffer() = 0;
};

// A reader that can wait for its next bytes without taking a buffer: returns
// once a read would not block (bytes, the end of the stream or a failure are
// there). A wrapper offers it only when it holds no bytes of its own that a
// read would return first, usually by waiting on its upstream
// (WaitReadableThrough).
class WithWaitReadable {
 public:
  virtual ~WithWaitReadable() = default;
  virtual awaitable<Error> WaitReadable() = 0;
};

// A wrapper that cannot be bypassed but can read through a read waiter of
// its own (typically one over its upstream's).
class WithCreateReadWaiter {
 public:
  virtual ~WithCreateReadWaiter() = default;
  // Null when it cannot make one now.
  virtual std::shared_ptr<ReadWaiter> CreateReadWaiter() = 0;
};

class Conn : public virtual Object {
 public:
  // Reads up to p.size() bytes. End of stream is ErrEOF with n == 0.
  virtual awaitable<IOResult> Read(std::span<uint8_t> p) = 0;
  // Writes all of p, or fails with the count written so far.
  virtual awaitable<IOResult> Write(std::span<const uint8_t> p) = 0;
  // Fills the free room of b with the next bytes (its end advances).
  virtual awaitable<Error> ReadBuffer(buf::Buffer& b);
  // Writes the content of b and releases it.
  virtual awaitable<Error> WriteBuffer(buf::Buffer b);
  virtual Error Close() = 0;
  virtual AddrPtr LocalAddr() const = 0;
  virtual AddrPtr RemoteAddr() const = 0;
  virtual Error SetDeadline(Time t);
  virtual Error SetReadDeadline(Time t) = 0;
  virtual Error SetWriteDeadline(Time t) = 0;
};
using ConnPtr = std::shared_ptr<Conn>;

// A source of accepted stream connections.
class Listener {
 public:
  virtual ~Listener() = default;
  // The next connection; ErrNetClosing (or the failure) once it cannot accept.
  virtual awaitable<Result<ConnPtr>> Accept() = 0;
  virtual Error Close() = 0;
  virtual AddrPtr Addr() const = 0;
};
using ListenerPtr = std::shared_ptr<Listener>;

// A connection that forwards everything to the one it wraps. Wrappers derive
// from it and override what they change.
class ConnWrapper : public Conn,
                    public WithUpstream,
                    public WithReaderReplaceable,
                    public WithWriterReplaceable {
 public:
  explicit ConnWrapper(ConnPtr upstream) : conn_(std::move(upstream)) {}
  awaitable<IOResult> Read(std::span<uint8_t> p) override;
  awaitable<IOResult> Write(std::span<const uint8_t> p) override;
  awaitable<Error> ReadBuffer(buf::Buffer& b) override;
  awaitable<Error> WriteBuffer(buf::Buffer b) override;
  Error Close() override { return conn_->Close(); }
  AddrPtr LocalAddr() const override { return conn_->LocalAddr(); }
  AddrPtr RemoteAddr() const override { return conn_->RemoteAddr(); }
  Error SetDeadline(Time t) override { return conn_->SetDeadline(t); }
  Error SetReadDeadline(Time t) override { return conn_->SetReadDeadline(t); }
  Error SetWriteDeadline(Time t) override { return conn_->SetWriteDeadline(t); }
  ObjectPtr Upstream() const override { return conn_; }
  bool ReaderReplaceable() const override { return true; }
  bool WriterReplaceable() const override { return true; }
  const ConnPtr& Inner() const { return conn_; }

 protected:
  ConnPtr conn_;
};

struct ReadFromResult {
  size_t n = 0;
  AddrPtr addr;
  Error err;
};

// A packet connection (datagrams with their addresses).
class PacketConn : public virtual Object {
 public:
  virtual awaitable<ReadFromResult> ReadFrom(std::span<uint8_t> p) = 0;
  virtual awaitable<IOResult> WriteTo(std::span<const uint8_t> p, AddrPtr addr) = 0;
  virtual Error Close() = 0;
  virtual AddrPtr LocalAddr() const = 0;
  virtual Error SetDeadline(Time t);
  virtual Error SetReadDeadline(Time t) = 0;
  virtual Error SetWriteDeadline(Time t) = 0;
};
using PacketConnPtr = std::shared_ptr<PacketConn>;

struct ReadPacketResult {
  Socksaddr destination;
  Error err;
};

// The addressed form: datagrams in pooled buffers, addresses that may be names.
class AddrPacketConn : public virtual Object {
 public:
  virtual awaitable<ReadPacketResult> ReadPacket(buf::Buffer& b) = 0;
  // Writes the content of b to dest and releases b.
  virtual awaitable<Error> WritePacket(buf::Buffer b, Socksaddr dest) = 0;
};

struct WaitPacketResult {
  buf::Buffer buffer;
  Socksaddr destination;
  Error err;
};

class PacketReadWaiter : public virtual Object {
 public:
  virtual bool InitializeReadWaiter(const ReadWaitOptions& options) = 0;
  virtual awaitable<WaitPacketResult> WaitReadPacket() = 0;
};

// A connection that can make a packet read waiter for itself.
class PacketReadWaitCreator {
 public:
  virtual ~PacketReadWaitCreator() = default;
  virtual std::shared_ptr<PacketReadWaiter> CreatePacketReadWaiter() = 0;
};

// Chain helpers.
// Follows Upstream while the link says its reader may be bypassed.
ConnPtr UnwrapReader(ConnPtr c);
ConnPtr UnwrapWriter(ConnPtr c);
// The read waiter of a reader, when its chain offers one: the innermost link
// that may be read directly is a read waiter, or makes one. Null otherwise.
std::shared_ptr<ReadWaiter> CreateReadWaiter(ConnPtr reader);
// Waits until a read of `c` would not block, when `c` can tell without a
// buffer (WithWaitReadable); returns at once when it cannot.
awaitable<Error> WaitReadableThrough(const ConnPtr& c);
bool CanWaitReadable(Conn* c);
std::shared_ptr<PacketReadWaiter> CreatePacketReadWaiter(Object* conn);
// Sums the headroom of every link of a writer's chain.
size_t CalculateFrontHeadroom(Object* writer);
size_t CalculateRearHeadroom(Object* writer);
// Every connection reads and writes pooled buffers already, so these hand the
// connection back unchanged; they mark the places that rely on it.
inline ConnPtr NewExtendedConn(ConnPtr c) { return c; }
inline ConnPtr NewExtendedWriter(ConnPtr c) { return c; }
inline ConnPtr NewExtendedReader(ConnPtr c) { return c; }
// The buffer layout a copy from source to destination uses: the headroom that
// the destination's chain needs in front of and behind the data.
ReadWaitOptions NewReadWaitOptions(Object* source, Object* destination);

// Reads exactly p.size() bytes: ErrEOF when nothing came, ErrUnexpectedEOF
// when the stream ended part way.
awaitable<IOResult> ReadFull(Conn& c, std::span<uint8_t> p);
// Writes a buffer to any connection.
inline awaitable<Error> WriteBuffer(Conn& c, buf::Buffer b) { return c.WriteBuffer(std::move(b)); }

}  // namespace core::network

namespace core::network {

// "short buffer": a destination too small for what must go in it.
extern const Error ErrShortBuffer;

// A reader with its own single-byte read (buffered readers).
class WithReadByte {
 public:
  virtual ~WithReadByte() = default;
  virtual awaitable<Result<uint8_t>> ReadByte() = 0;
};

}  // namespace core::network
