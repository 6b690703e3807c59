/*
 * Turns each of four packet read forms into a small form struct that PacketSlot::Read drives, so
 * that all of them share one slot per connection. A form can read straight from the wrapped
 * connection (Direct) or start a coroutine that delivers its result to the slot (Background). Mine
 * then tells whether a held result belongs to the form, and Take moves it out and empties the
 * slot. The NetPacketConn methods only pack their arguments into a form, and NewNetPacketConn
 * picks the wrapper class that exposes the forms the connection supports.
 */
#include "core/common/net/deadline/packet_conn.h"

namespace core::deadline {

using network::awaitable;

namespace {

template <class T>
bool Holds(const packetReadResult& r) {
  return std::holds_alternative<T>(r);
}

// ReadFrom: a pending datagram gives as much as fits; the rest is gone.
awaitable<void> BackgroundReadFrom(network::PacketConnPtr conn, PacketSlot::Ptr st, size_t size) {
  // The task reads into a buffer of its own, since the reader's span may be gone once the deadline
  // has ended that read. The size comes from the read that started the task, not from the one that
  // collects the result.
  buf::Buffer b = buf::NewSize(size);
  network::ReadFromResult r = co_await conn->ReadFrom(b.FreeBytes());
  // ReadFrom filled raw free space, so the buffer must be told its new end; otherwise Take would
  // find no bytes.
  b.Extend(r.n);
  st->Deliver(readResult{std::move(b), std::move(r.addr), std::move(r.err)});
}

struct ReadFromForm {
  using Result = network::ReadFromResult;
  std::span<uint8_t> p;
  network::PacketConnPtr conn;

  // The variant's alternative serves as the form's tag. Take relies on this check, as std::get
  // throws on another alternative.
  bool Mine(const packetReadResult& r) const { return Holds<readResult>(r); }
  Result Take(std::optional<packetReadResult>& pending) const {
    auto& r = std::get<readResult>(*pending);
    // With 1500 bytes held and a span of 500, n is 500 and the reset below drops the other 1000,
    // where a stream read would keep them.
    size_t n = r.data.Read(p);
    Result out{n, std::move(r.addr), std::move(r.err)};
    pending.reset();
    return out;
  }
  Result Fail(Error e) const { return Result{0, nullptr, std::move(e)}; }
  // Shapes an error as a held result of this form, so that Mine accepts it and Take hands the
  // error out.
  packetReadResult Lost(Error e) const { return readResult{buf::Buffer(), nullptr, std::move(e)}; }
  awaitable<Result> Direct() const {
    Result r = co_await conn->ReadFrom(p);
    co_return r;
  }
  awaitable<void> Background(PacketSlot::Ptr st) const {
    // Only the size of p goes to the task, never p itself. An empty span still asks for a buffer
    // of 1 byte.
    return BackgroundReadFrom(conn, std::move(st), std::max<size_t>(p.size(), 1));
  }
};

// WaitReadFrom: a pending datagram is handed out whole.
awaitable<void> BackgroundWaitReadFrom(std::shared_ptr<packet::EnhancePacketConn> conn, PacketSlot::Ptr st) {
  packet::WaitReadFromResult r = co_await conn->WaitReadFrom();
  // The data is a span that owns nothing, so put has to travel with it to whoever takes the
  // result.
  st->Deliver(enhanceReadResult{r.data, std::move(r.put), std::move(r.addr), std::move(r.err)});
}

struct WaitReadFromForm {
  using Result = packet::WaitReadFromResult;
  std::shared_ptr<packet::EnhancePacketConn> conn;

  bool Mine(const packetReadResult& r) const { return Holds<enhanceReadResult>(r); }
  Result Take(std::optional<packetReadResult>& pending) const {
    auto& r = std::get<enhanceReadResult>(*pending);
    Result out{r.data, std::move(r.put), std::move(r.addr), std::move(r.err)};
    pending.reset();
    return out;
  }
  Result Fail(Error e) const { return Result{{}, packet::PutFunc(), nullptr, std::move(e)}; }
  packetReadResult Lost(Error e) const { return enhanceReadResult{{}, packet::PutFunc(), nullptr, std::move(e)}; }
  awaitable<Result> Direct() const {
    Result r = co_await conn->WaitReadFrom();
    co_return r;
  }
  awaitable<void> Background(PacketSlot::Ptr st) const { return BackgroundWaitReadFrom(conn, std::move(st)); }
};

// ReadPacket: a pending datagram is copied into the buffer's free room, as
// much as fits; the rest is gone.
awaitable<void> BackgroundReadPacket(std::shared_ptr<network::AddrPacketConn> conn, PacketSlot::Ptr st, size_t size) {
  buf::Buffer b = buf::NewSize(size);
  network::ReadPacketResult r = co_await conn->ReadPacket(b);
  st->Deliver(singReadResult{std::move(b), std::move(r.destination), std::move(r.err)});
}

struct ReadPacketForm {
  using Result = network::ReadPacketResult;
  // The caller's buffer, not owned, must outlive the read. Just Take and Direct write to it; the
  // background task gets only its free length.
  buf::Buffer* b;
  std::shared_ptr<network::AddrPacketConn> conn;

  bool Mine(const packetReadResult& r) const { return Holds<singReadResult>(r); }
  Result Take(std::optional<packetReadResult>& pending) const {
    auto& r = std::get<singReadResult>(*pending);
    // A result made by Lost carries a default-constructed buffer, so there may be nothing to copy.
    if (!r.buffer.IsNull()) b->Write(r.buffer.Bytes());
    r.buffer.Release();
    Result out{std::move(r.destination), std::move(r.err)};
    pending.reset();
    return out;
  }
  Result Fail(Error e) const { return Result{{}, std::move(e)}; }
  packetReadResult Lost(Error e) const { return singReadResult{buf::Buffer(), {}, std::move(e)}; }
  awaitable<Result> Direct() const {
    Result r = co_await conn->ReadPacket(*b);
    co_return r;
  }
  awaitable<void> Background(PacketSlot::Ptr st) const {
    return BackgroundReadPacket(conn, std::move(st), std::max<size_t>(b->FreeLen(), 1));
  }
};

// The read waiter: a pending buffer is handed out whole.
awaitable<void> BackgroundWaitReadPacket(std::shared_ptr<network::PacketReadWaiter> waiter, PacketSlot::Ptr st) {
  network::WaitPacketResult r = co_await waiter->WaitReadPacket();
  st->Deliver(singWaitReadResult{std::move(r.buffer), std::move(r.destination), std::move(r.err)});
}

struct WaitReadPacketForm {
  using Result = network::WaitPacketResult;
  // Shared with the background task, which keeps the waiter alive after its reader has left with a
  // timeout.
  std::shared_ptr<network::PacketReadWaiter> waiter;

  // singWaitReadResult has the same fields as singReadResult but is a separate type, which keeps a
  // ReadPacket caller from taking a waiter's result.
  bool Mine(const packetReadResult& r) const { return Holds<singWaitReadResult>(r); }
  Result Take(std::optional<packetReadResult>& pending) const {
    auto& r = std::get<singWaitReadResult>(*pending);
    Result out{std::move(r.buffer), std::move(r.destination), std::move(r.err)};
    pending.reset();
    return out;
  }
  Result Fail(Error e) const { return Result{buf::Buffer(), {}, std::move(e)}; }
  packetReadResult Lost(Error e) const { return singWaitReadResult{buf::Buffer(), {}, std::move(e)}; }
  awaitable<Result> Direct() const {
    Result r = co_await waiter->WaitReadPacket();
    co_return r;
  }
  awaitable<void> Background(PacketSlot::Ptr st) const { return BackgroundWaitReadPacket(waiter, std::move(st)); }
};

}  // namespace

// Members are initialised in declaration order, so conn_ must stay declared before enhance_ and
// sing_, which are derived from it after pc was moved.
NetPacketConn::NetPacketConn(network::PacketConnPtr pc)
    : conn_(std::move(pc)),
      enhance_(packet::AsEnhancePacketConn(conn_)),
      sing_(network::AsAddrPacketConn(conn_)),
      st_(PacketSlot::Make()) {}

Error NetPacketConn::SetReadDeadline(network::Time t) {
  // The callback captures this local by reference, so it is valid only until SetReadDeadline
  // returns.
  network::PacketConnPtr c = conn_;
  return st_->SetReadDeadline(t, [&c](network::Time t) { return c->SetReadDeadline(t); });
}

awaitable<network::ReadFromResult> NetPacketConn::ReadFrom(std::span<uint8_t> p) {
  return PacketSlot::Read(st_, ReadFromForm{p, conn_});
}

// Needs enhance_ to be set; the factory exposes this form only through wrappers of connections
// that offer it.
awaitable<packet::WaitReadFromResult> NetPacketConn::WaitReadFrom() {
  return PacketSlot::Read(st_, WaitReadFromForm{enhance_});
}

awaitable<network::ReadPacketResult> NetPacketConn::ReadPacket(buf::Buffer& b) {
  return PacketSlot::Read(st_, ReadPacketForm{&b, sing_});
}

awaitable<network::WaitPacketResult> NetPacketConn::WaitReadPacket(std::shared_ptr<network::PacketReadWaiter> waiter) {
  return PacketSlot::Read(st_, WaitReadPacketForm{std::move(waiter)});
}

network::PacketConnPtr NewNetPacketConn(network::PacketConnPtr packetConn) {
  if (!packetConn) return nullptr;
  auto net = std::make_shared<NetPacketConn>(packetConn);
  bool enhanced = packetConn->AsEnhancePacketConn() != nullptr;
  std::shared_ptr<network::AddrPacketConn> sing = network::AsAddrPacketConn(packetConn);
  // Both must be tested first, as either single test below would also match and hide the other
  // form.
  if (enhanced && sing) return std::make_shared<EnhanceSingPacketConn>(std::move(net), std::move(sing));
  if (enhanced) return std::make_shared<EnhancePacketConn>(std::move(net));
  if (sing) return std::make_shared<SingPacketConn>(std::move(net), std::move(sing));
  return net;
}

packet::EnhancePacketConnPtr NewEnhancePacketConn(packet::EnhancePacketConnPtr packetConn) {
  // The cast back finds the interface because a connection with WaitReadFrom gets one of the two
  // wrappers that implement it.
  return packet::AsEnhancePacketConn(NewNetPacketConn(std::move(packetConn)));
}

}  // namespace core::deadline
