// Stream and packet connections and the wrapper-chain convention.
//
// Every stream connection is extended: besides Read and Write it reads into
// and writes from pooled buffers (ReadBuffer, WriteBuffer, with defaults built
// on Read and Write). Wrappers report the object they wrap through Upstream
// and whether a copier may bypass them (ReaderReplaceable, WriterReplaceable);
// a wrapper holding bytes that must go first hands them out with ReadCached.
// Optional operations (CloseWrite, NeedHandshake, headroom, byte counters,
// read waiters) are virtual functions with defaults: a plain connection
// implements none of them, a wrapper only those it changes.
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
#include <type_traits>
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

class Object;
using ObjectPtr = std::shared_ptr<Object>;
}  // namespace core::network
namespace core::packet {
class EnhancePacketConn;
}  // namespace core::packet
namespace core::network {

class Conn;
class PacketConn;
class AddrPacketConn;
class ReadWaiter;
class PacketReadWaiter;

// "unsupported operation": what an optional operation returns on a connection
// that does not offer it (CloseWrite of a chain without a half-closing link).
extern const Error ErrUnsupported;

// The root of every connection, packet connection and packet read waiter.
// It carries the link of the wrapper chain and what a link says about itself;
// every answer has a default, so that a connection implements only what it
// changes.
class Object {
 public:
  virtual ~Object() = default;
  // The object this one wraps; null at the end of a chain.
  virtual ObjectPtr Upstream() const { return nullptr; }
  // Whether a copier may read (write) the upstream directly instead of this
  // link: it holds nothing and changes nothing on that side.
  virtual bool ReaderReplaceable() const { return false; }
  virtual bool WriterReplaceable() const { return false; }
  // Room this link needs in front of and behind the data it is given to
  // write (the copy sums them over the writer's chain).
  virtual size_t FrontHeadroom() const { return 0; }
  virtual size_t RearHeadroom() const { return 0; }
  // The buffer (headroom included) a copy through this link had rather use
  // than 32 KiB, at most the pool's largest; 0 when the default suits. The
  // copy takes the largest any link of its reader's or writer's chain asks.
  virtual size_t CopyBufferSize() const { return 0; }
  // Whether the chain's reads need emulated deadlines: the first link that
  // tells decides; a link that does not asks its upstream (false at the end).
  virtual bool NeedAdditionalReadDeadline() const;
  // Keeps ref alive for as long as the object exists: the first link that
  // holds references takes it, one that does not passes it to its upstream;
  // false when no link takes it.
  virtual bool AddRef(std::shared_ptr<void> ref);
  // The object seen as each kind it is (null when it is not).
  virtual Conn* AsConn() { return nullptr; }
  virtual PacketConn* AsPacketConn() { return nullptr; }
  virtual AddrPacketConn* AsAddrPacketConn() { return nullptr; }
};

// The upstream of a link when it is a stream (a packet) connection, or null.
std::shared_ptr<Conn> UpstreamConn(const Object& o);
std::shared_ptr<PacketConn> UpstreamPacketConn(const Object& o);
// The object as a connection of that kind (sharing its ownership), or null.
std::shared_ptr<Conn> AsConn(const ObjectPtr& o);
std::shared_ptr<PacketConn> AsPacketConn(const ObjectPtr& o);
// The packet connection in its addressed form, when it offers it.
std::shared_ptr<AddrPacketConn> AsAddrPacketConn(const std::shared_ptr<PacketConn>& pc);

// How a read waiter lays out the buffers it hands out.
struct ReadWaitOptions {
  size_t frontHeadroom = 0;
  size_t rearHeadroom = 0;
  size_t mtu = 0;
  // The whole buffer without an MTU (0: buf::kBufferSize).
  size_t bufferSize = 0;

  bool NeedHeadroom() const { return frontHeadroom > 0 || rearHeadroom > 0; }
  // A buffer of MTU plus both headrooms (bufferSize, else 32 KiB, without MTU), with the front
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

// A stream connection. A new kind of connection implements Read, Write,
// Close, the two addresses and the two deadline setters; every other
// operation has a default that fits a plain connection, and a wrapper (a
// connection with an Upstream) passes the chain-wide ones (CloseWrite,
// NeedHandshake, NeedAdditionalReadDeadline) on to the connection it wraps.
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

  // Ends the writing side: the peer reads the end of the stream, reads go
  // on. By default the upstream's; ErrUnsupported without one.
  virtual Error CloseWrite();
  // Whether the connection still has to send its first bytes before the
  // peer answers (a client's first write carries the handshake). By default
  // the upstream's; false without one.
  virtual bool NeedHandshake() const;

  // Bytes this link holds that a read returns before anything of its
  // upstream: handed out once as a buffer (a view is fine), or a null buffer.
  virtual buf::Buffer ReadCached() { return buf::Buffer(); }
  // Whether this link may become ReaderReplaceable later (it has yet to read
  // something itself first); a copy then moves one piece through it and asks again.
  virtual bool ReaderPossiblyReplaceable() const { return false; }
  // The same for writing: this link may become WriterReplaceable once it has
  // written something itself; a copy then moves pieces through it until it is
  // bypassable, or no longer may become so.
  virtual bool WriterPossiblyReplaceable() const { return false; }
  // Whether this link counts the bytes passing it (a traffic tracker). A copy
  // that bypasses such a link calls CountRead (CountWrite) for every piece it
  // moves, so reading or writing the inner connection directly loses no count.
  virtual bool CountsBytes() const { return false; }
  virtual void CountRead(int64_t /*n*/) {}
  virtual void CountWrite(int64_t /*n*/) {}
  // Whether WaitReadable tells when a read would not block, without a
  // buffer: bytes, the end of the stream or a failure are there. A wrapper
  // offers it only when it holds no bytes of its own that a read would
  // return first, usually by waiting on its upstream (WaitReadableThrough).
  virtual bool CanWaitReadable() const { return false; }
  // Returns at once where CanWaitReadable is false.
  virtual awaitable<Error> WaitReadable();
  // The link as a read waiter, when it is one itself.
  virtual ReadWaiter* AsReadWaiter() { return nullptr; }
  // A read waiter a link that cannot be bypassed makes over its upstream's;
  // null when it has none now.
  virtual std::shared_ptr<ReadWaiter> CreateReadWaiter() { return nullptr; }
  // The next byte; by default one Read of one byte (ErrEOF at the end).
  virtual awaitable<Result<uint8_t>> ReadByte();

  Conn* AsConn() override { return this; }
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
class ConnWrapper : public Conn {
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
  bool NeedAdditionalReadDeadline() const override { return conn_->NeedAdditionalReadDeadline(); }
  Error CloseWrite() override { return conn_->CloseWrite(); }
  bool NeedHandshake() const override { return conn_->NeedHandshake(); }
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
  // A packet read waiter for this connection, or null when it has none.
  virtual std::shared_ptr<PacketReadWaiter> CreatePacketReadWaiter() { return nullptr; }
  // The connection with the WaitReadFrom form (core/common/net/packet), when
  // it offers it.
  virtual packet::EnhancePacketConn* AsEnhancePacketConn() { return nullptr; }

  PacketConn* AsPacketConn() override { return this; }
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

  AddrPacketConn* AsAddrPacketConn() override { return this; }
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

// The connection as a T when that is exactly its type (T is a final class
// deriving from B, a Conn or PacketConn), or null: a type check, not a
// search of the bases.
template <class T, class B>
T* ExactCast(B* c) {
  static_assert(std::is_final_v<T>, "only a final class is known by its type alone");
  return c != nullptr && typeid(*c) == typeid(T) ? static_cast<T*>(c) : nullptr;
}
template <class T, class B>
std::shared_ptr<T> ExactCastShared(const std::shared_ptr<B>& c) {
  T* t = ExactCast<T>(c.get());
  return t != nullptr ? std::shared_ptr<T>(c, t) : nullptr;
}

// Chain helpers.
// Follows Upstream while the link says its reader may be bypassed.
ConnPtr UnwrapReader(ConnPtr c);
ConnPtr UnwrapWriter(ConnPtr c);
// The read waiter of a reader, when its chain offers one: the innermost link
// that may be read directly is a read waiter, or makes one. Null otherwise.
std::shared_ptr<ReadWaiter> CreateReadWaiter(ConnPtr reader);
// Waits until a read of `c` would not block, when `c` can tell without a
// buffer (CanWaitReadable); returns at once when it cannot.
awaitable<Error> WaitReadableThrough(const ConnPtr& c);
inline bool CanWaitReadable(const Conn* c) { return c != nullptr && c->CanWaitReadable(); }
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

}  // namespace core::network
