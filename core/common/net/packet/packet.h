// Packet connections with one extra read form, WaitReadFrom: the datagram
// comes in a buffer the reader did not have to provide (a pooled buffer, or the
// addressed connection's own), together with the function that releases it.
//
//   auto pc = packet::NewEnhancePacketConn(conn);
//   auto r = co_await pc->WaitReadFrom();
//   if (!r.data.empty()) { use(r.data, r.addr); r.put(); }
#pragma once

#include <functional>
#include <memory>
#include <span>
#include <utility>

#include "core/common/buf/buffer.h"
#include "core/common/network/conn.h"
#include "core/common/network/socket.h"

struct sockaddr;

namespace core::packet {

using network::AddrPtr;
using network::awaitable;
using network::IOResult;
using network::ReadFromResult;
using network::Time;

// Releases the memory of a datagram handed out by WaitReadFrom. The first call
// releases; later calls do nothing. One that is dropped without a call
// releases then, so a forgotten call leaks nothing.
class PutFunc {
 public:
  PutFunc() = default;
  explicit PutFunc(buf::Buffer b) : buffer_(std::move(b)) {}
  explicit PutFunc(std::function<void()> fn) : fn_(std::move(fn)) {}
  PutFunc(PutFunc&& o) noexcept : buffer_(std::move(o.buffer_)), fn_(std::exchange(o.fn_, nullptr)) {}
  PutFunc& operator=(PutFunc&& o) noexcept {
    if (this != &o) {
      (*this)();
      buffer_ = std::move(o.buffer_);
      fn_ = std::exchange(o.fn_, nullptr);
    }
    return *this;
  }
  ~PutFunc() { (*this)(); }

  explicit operator bool() const { return !buffer_.IsNull() || fn_ != nullptr; }
  void operator()() {
    buffer_.Release();
    if (auto fn = std::exchange(fn_, nullptr)) fn();
  }

 private:
  buf::Buffer buffer_;
  std::function<void()> fn_;
};

// Data and `put` come together: with no data, `put` is null. An error may
// come with data.
struct WaitReadFromResult {
  std::span<uint8_t> data;
  PutFunc put;
  AddrPtr addr;
  Error err;
};

class EnhancePacketConn : public network::PacketConn {
 public:
  virtual awaitable<WaitReadFromResult> WaitReadFrom() = 0;
  EnhancePacketConn* AsEnhancePacketConn() override { return this; }
};

using EnhancePacketConnPtr = std::shared_ptr<EnhancePacketConn>;

// The connection in the WaitReadFrom form, when it offers it.
inline EnhancePacketConnPtr AsEnhancePacketConn(const network::PacketConnPtr& pc) {
  EnhancePacketConn* e = pc ? pc->AsEnhancePacketConn() : nullptr;
  return e != nullptr ? EnhancePacketConnPtr(pc, e) : nullptr;
}

// What every packet connection wrapper here only passes on to the connection it
// wraps: closing, the local address, the deadlines and the link of the chain.
template <class Inner>
class packetConnForwarder : public EnhancePacketConn {
 public:
  Error Close() override { return pc_->Close(); }
  AddrPtr LocalAddr() const override { return pc_->LocalAddr(); }
  Error SetDeadline(Time t) override { return pc_->SetDeadline(t); }
  Error SetReadDeadline(Time t) override { return pc_->SetReadDeadline(t); }
  Error SetWriteDeadline(Time t) override { return pc_->SetWriteDeadline(t); }
  network::ObjectPtr Upstream() const override { return pc_; }

 protected:
  explicit packetConnForwarder(std::shared_ptr<Inner> pc) : pc_(std::move(pc)) {}
  std::shared_ptr<Inner> pc_;
};

// Gives any packet connection the WaitReadFrom form:
//  1. a system UDP socket: read straight from the socket (wait until readable,
//     then receive into a pooled buffer);
//  2. one that already offers it: returned as it is;
//  3. an addressed packet connection: its own buffers or read waiter;
//  4. otherwise: ReadFrom into a pooled buffer.
EnhancePacketConnPtr NewEnhancePacketConn(network::PacketConnPtr packetConn);

// The generic form over any packet connection.
class enhancePacketConn final : public packetConnForwarder<network::PacketConn> {
 public:
  explicit enhancePacketConn(network::PacketConnPtr pc) : packetConnForwarder(std::move(pc)) {}
  awaitable<WaitReadFromResult> WaitReadFrom() override;
  awaitable<ReadFromResult> ReadFrom(std::span<uint8_t> p) override { return pc_->ReadFrom(p); }
  awaitable<IOResult> WriteTo(std::span<const uint8_t> p, AddrPtr addr) override { return pc_->WriteTo(p, std::move(addr)); }
  bool ReaderReplaceable() const override { return true; }
  bool WriterReplaceable() const override { return true; }
};

// The system UDP socket form: waits until the socket is readable (no busy
// loop), then receives one datagram straight into a pooled buffer; a receive
// that would block waits again.
class enhanceUDPConn final : public packetConnForwarder<network::UDPConn> {
 public:
  explicit enhanceUDPConn(std::shared_ptr<network::UDPConn> udp) : packetConnForwarder(std::move(udp)) {}
  awaitable<WaitReadFromResult> WaitReadFrom() override;
  awaitable<ReadFromResult> ReadFrom(std::span<uint8_t> p) override { return pc_->ReadFrom(p); }
  awaitable<IOResult> WriteTo(std::span<const uint8_t> p, AddrPtr addr) override { return pc_->WriteTo(p, std::move(addr)); }
  bool ReaderReplaceable() const override { return true; }
  bool WriterReplaceable() const override { return true; }
};

// One datagram read whole from a UDP socket: `data` is a pooled buffer holding
// exactly its bytes (also when there are none), null on error.
struct ReceivedDatagram {
  buf::Buffer data;
  AddrPtr addr;
  Error err;
};

// The largest datagram a UDP socket can hand over (IPv4 and IPv6 without jumbograms).
inline constexpr size_t kMaxDatagramSize = 65535;

// Waits until the socket is readable and receives the next datagram whole:
// into a buffer of the packet size, or, for a larger one, into a buffer of its
// own size. A datagram larger than any UDP payload is dropped and counted
// (TruncatedDatagrams), never handed on cut short.
awaitable<ReceivedDatagram> ReadDatagram(std::shared_ptr<network::UDPConn> udp);
// How many datagrams ReadDatagram has dropped because they did not fit.
uint64_t TruncatedDatagrams();

// The sender of a received datagram as a UDP address: IPv4 as its 4 bytes,
// IPv6 as its 16 bytes with the scope id in decimal as the zone (none when
// 0); null for other families or a short address.
AddrPtr SockaddrToUDPAddr(const struct sockaddr* sa, size_t len);

// The addressed form: datagrams come in the connection's own pooled buffers
// (through its packet read waiter when it has one), and a sender that is a
// domain name stays a name.
class enhanceSingPacketConn final : public packetConnForwarder<network::PacketConn>,
                                    public network::AddrPacketConn {
 public:
  // `pc` must also be an addressed packet connection.
  explicit enhanceSingPacketConn(network::PacketConnPtr pc);
  awaitable<WaitReadFromResult> WaitReadFrom() override;
  awaitable<network::ReadPacketResult> ReadPacket(buf::Buffer& b) override { return sing_->ReadPacket(b); }
  awaitable<Error> WritePacket(buf::Buffer b, network::Socksaddr dest) override {
    return sing_->WritePacket(std::move(b), std::move(dest));
  }
  awaitable<ReadFromResult> ReadFrom(std::span<uint8_t> p) override { return pc_->ReadFrom(p); }
  awaitable<IOResult> WriteTo(std::span<const uint8_t> p, AddrPtr addr) override { return pc_->WriteTo(p, std::move(addr)); }
  bool ReaderReplaceable() const override { return true; }
  bool WriterReplaceable() const override { return true; }
  bool HasReadWaiter() const { return packetReadWaiter_ != nullptr; }

 private:
  std::shared_ptr<network::AddrPacketConn> sing_;  // pc_ seen as addressed
  std::shared_ptr<network::PacketReadWaiter> packetReadWaiter_;
};

// The address object for a datagram's address: a domain name stays a name
// (network "udp"), an IP becomes a UDP address; null when it is neither.
AddrPtr AddrOfSocksaddr(const network::Socksaddr& a);

}  // namespace core::packet
