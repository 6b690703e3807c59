// Emulated read deadlines for packet connections, in four read forms:
// ReadFrom, WaitReadFrom, ReadPacket and the addressed read waiter's
// WaitReadPacket. All forms of one connection share one read slot; a result
// waiting there is handed only to a reader of the form that produced it.
#pragma once

#include <memory>
#include <utility>
#include <variant>

#include "core/common/net/deadline/read_slot.h"
#include "core/common/net/packet/packet.h"
#include "core/common/network/conn.h"

namespace core::deadline {

// Pending packet results, one kind per read form.
struct readResult {
  buf::Buffer data;
  network::AddrPtr addr;
  Error err;
};
struct enhanceReadResult {
  std::span<uint8_t> data;
  packet::PutFunc put;
  network::AddrPtr addr;
  Error err;
};
struct singReadResult {
  buf::Buffer buffer;
  network::Socksaddr destination;
  Error err;
};
struct singWaitReadResult {
  buf::Buffer buffer;
  network::Socksaddr destination;
  Error err;
};
using packetReadResult = std::variant<readResult, enhanceReadResult, singReadResult, singWaitReadResult>;
using PacketSlot = ReadSlot<packetReadResult>;

// The shared state of every packet variant, and the variant for connections
// that offer nothing beyond plain packet reads.
class NetPacketConn : public network::PacketConn {
 public:
  explicit NetPacketConn(network::PacketConnPtr pc);

  network::awaitable<network::ReadFromResult> ReadFrom(std::span<uint8_t> p) override;
  network::awaitable<network::IOResult> WriteTo(std::span<const uint8_t> p, network::AddrPtr addr) override {
    return conn_->WriteTo(p, std::move(addr));
  }
  Error Close() override {
    st_->Close();
    return conn_->Close();
  }
  network::AddrPtr LocalAddr() const override { return conn_->LocalAddr(); }
  // Passes to the wrapped connection; does not change the emulated read deadline.
  Error SetDeadline(network::Time t) override { return conn_->SetDeadline(t); }
  Error SetReadDeadline(network::Time t) override;
  Error SetWriteDeadline(network::Time t) override { return conn_->SetWriteDeadline(t); }
  network::ObjectPtr Upstream() const override { return conn_; }
  bool ReaderReplaceable() const override { return st_->ReaderReplaceable(); }
  bool WriterReplaceable() const override { return true; }
  bool NeedAdditionalReadDeadline() const override { return false; }

  // The other read forms, for the variants that offer them.
  network::awaitable<packet::WaitReadFromResult> WaitReadFrom();
  network::awaitable<network::ReadPacketResult> ReadPacket(buf::Buffer& b);
  network::awaitable<network::WaitPacketResult> WaitReadPacket(std::shared_ptr<network::PacketReadWaiter> waiter);

  const network::PacketConnPtr& Wrapped() const { return conn_; }
  const PacketSlot::Ptr& Slot() const { return st_; }
  bool Disabled() const { return st_->Disabled(); }
  bool InDirectRead() const { return st_->InDirectRead(); }
  bool BackgroundReadPending() const { return st_->BackgroundReadPending(); }
  bool HasPendingResult() const { return st_->HasPending(); }

 private:
  network::PacketConnPtr conn_;
  std::shared_ptr<packet::EnhancePacketConn> enhance_;  // conn_ when it offers WaitReadFrom
  std::shared_ptr<network::AddrPacketConn> sing_;       // conn_ when it is addressed
  PacketSlot::Ptr st_;
};

// Forwards the plain packet operations to the shared state. `Base` is the
// packet interface the variant offers.
template <class Base>
class PacketVariant : public Base {
 public:
  explicit PacketVariant(std::shared_ptr<NetPacketConn> net) : net_(std::move(net)) {}
  network::awaitable<network::ReadFromResult> ReadFrom(std::span<uint8_t> p) override { return net_->ReadFrom(p); }
  network::awaitable<network::IOResult> WriteTo(std::span<const uint8_t> p, network::AddrPtr addr) override {
    return net_->WriteTo(p, std::move(addr));
  }
  Error Close() override { return net_->Close(); }
  network::AddrPtr LocalAddr() const override { return net_->LocalAddr(); }
  Error SetDeadline(network::Time t) override { return net_->SetDeadline(t); }
  Error SetReadDeadline(network::Time t) override { return net_->SetReadDeadline(t); }
  Error SetWriteDeadline(network::Time t) override { return net_->SetWriteDeadline(t); }
  network::ObjectPtr Upstream() const override { return net_->Wrapped(); }
  bool ReaderReplaceable() const override { return net_->ReaderReplaceable(); }
  bool WriterReplaceable() const override { return true; }
  bool NeedAdditionalReadDeadline() const override { return false; }
  const std::shared_ptr<NetPacketConn>& Net() const { return net_; }

 protected:
  std::shared_ptr<NetPacketConn> net_;
};

// The addressed read waiter over the shared state.
class singPacketReadWaiter final : public network::PacketReadWaiter {
 public:
  singPacketReadWaiter(std::shared_ptr<NetPacketConn> net, std::shared_ptr<network::PacketReadWaiter> waiter)
      : net_(std::move(net)), waiter_(std::move(waiter)) {}
  bool InitializeReadWaiter(const network::ReadWaitOptions& options) override {
    return waiter_->InitializeReadWaiter(options);
  }
  network::awaitable<network::WaitPacketResult> WaitReadPacket() override { return net_->WaitReadPacket(waiter_); }
  network::ObjectPtr Upstream() const override { return waiter_; }

 private:
  std::shared_ptr<NetPacketConn> net_;
  std::shared_ptr<network::PacketReadWaiter> waiter_;
};

// Adds the addressed forms.
template <class Base>
class SingVariant : public PacketVariant<Base>, public network::AddrPacketConn {
 public:
  SingVariant(std::shared_ptr<NetPacketConn> net, std::shared_ptr<network::AddrPacketConn> sing)
      : PacketVariant<Base>(std::move(net)), sing_(std::move(sing)) {}
  network::awaitable<network::ReadPacketResult> ReadPacket(buf::Buffer& b) override {
    return this->net_->ReadPacket(b);
  }
  network::awaitable<Error> WritePacket(buf::Buffer b, network::Socksaddr dest) override {
    return sing_->WritePacket(std::move(b), std::move(dest));
  }
  // A read waiter over the shared state, when the wrapped connection can make one.
  std::pair<std::shared_ptr<network::PacketReadWaiter>, bool> CreateReadWaiter() {
    auto waiter = network::CreatePacketReadWaiter(this->net_->Wrapped().get());
    if (!waiter) return {nullptr, false};
    return {std::make_shared<singPacketReadWaiter>(this->net_, std::move(waiter)), true};
  }
  std::shared_ptr<network::PacketReadWaiter> CreatePacketReadWaiter() override { return CreateReadWaiter().first; }

 private:
  std::shared_ptr<network::AddrPacketConn> sing_;
};

// Adds WaitReadFrom over a wrapped connection that offers it.
class EnhancePacketConn final : public PacketVariant<packet::EnhancePacketConn> {
 public:
  using PacketVariant::PacketVariant;
  network::awaitable<packet::WaitReadFromResult> WaitReadFrom() override { return net_->WaitReadFrom(); }
};

// Adds ReadPacket, WritePacket and CreateReadWaiter over an addressed connection.
class SingPacketConn final : public SingVariant<network::PacketConn> {
 public:
  using SingVariant::SingVariant;
};

// Both.
class EnhanceSingPacketConn final : public SingVariant<packet::EnhancePacketConn> {
 public:
  using SingVariant::SingVariant;
  network::awaitable<packet::WaitReadFromResult> WaitReadFrom() override { return net_->WaitReadFrom(); }
};

// The variant that matches what `packetConn` offers: WaitReadFrom and the
// addressed forms, either one, or neither.
network::PacketConnPtr NewNetPacketConn(network::PacketConnPtr packetConn);
// NewNetPacketConn over a connection that offers WaitReadFrom.
packet::EnhancePacketConnPtr NewEnhancePacketConn(packet::EnhancePacketConnPtr packetConn);

}  // namespace core::deadline
