#include "core/component/tun/user_stack.h"

#include <atomic>

#include "core/common/runtime/runtime.h"
#include "core/common/runtime/sync.h"
#include "core/component/keepalive/keepalive.h"
#include "core/component/netstack/stack.h"
#include "core/component/tun/packet.h"
#include "core/log/log.h"

namespace core::tun {
namespace {

// The device as the stack's link.
class DeviceLink final : public netstack::Link {
 public:
  DeviceLink(DevicePtr d, uint32_t mtu) : device_(std::move(d)), mtu_(mtu) {}
  Error WritePacket(std::span<const uint8_t> p) override { return device_->Write(p); }
  uint32_t MTU() const override { return mtu_; }

 private:
  DevicePtr device_;
  uint32_t mtu_;
};

// The device as the inner system stack sees it: it reads nothing (the user
// stack reads the device and hands it its packets), and what it writes goes
// out split over the MTU when it has to.
class InnerDevice final : public Device {
 public:
  InnerDevice(DevicePtr d, uint32_t mtu) : device_(std::move(d)), mtu_(mtu) {}
  void SetStack(std::weak_ptr<netstack::Stack> s) { net_ = std::move(s); }
  network::awaitable<Result<size_t>> Read(std::span<uint8_t>) override {
    co_await closed_.Wait();
    co_return Error::New("device closed");
  }
  Error Write(std::span<const uint8_t> p) override {
    if (p.size() <= mtu_) return device_->Write(p);
    auto s = net_.lock();
    if (!s) return Error::New("device closed");
    return s->SendIP(p);
  }
  Error Close() override {
    closed_.Set();
    return {};
  }
  std::string Name() const override { return device_->Name(); }
  int Index() const override { return device_->Index(); }

 private:
  DevicePtr device_;
  uint32_t mtu_;
  std::weak_ptr<netstack::Stack> net_;
  runtime::Event closed_;
};

// UDP replies of one flow, from the stack (split over the MTU).
class StackWriter final : public PacketWriter {
 public:
  StackWriter(std::weak_ptr<netstack::Stack> s, netip::AddrPort to) : net_(std::move(s)), to_(std::move(to)) {}
  Error WritePacket(std::span<const uint8_t> payload, const netip::AddrPort& from) override {
    netip::AddrPort src(from.GetAddr().Unmap(), from.Port());
    if (to_.GetAddr().Is6() && src.GetAddr().Is4()) src = netip::AddrPort(netip::Addr::From16(src.GetAddr().As16()), from.Port());
    if (src.GetAddr().Is4() != to_.GetAddr().Is4()) return Error::New("reply address family mismatch");
    auto s = net_.lock();
    if (!s) return ErrNetClosing;
    return s->SendUDP(src, to_, payload);
  }

 private:
  std::weak_ptr<netstack::Stack> net_;
  netip::AddrPort to_;
};

class UserStack final : public Stack, public std::enable_shared_from_this<UserStack> {
 public:
  UserStack(bool mixed, StackOptions o) : mixed_(mixed), o_(std::move(o)) {}
  ~UserStack() override { Close(); }

  Error Start() override {
    inner_ = std::make_shared<InnerDevice>(o_.Device, o_.MTU);
    netstack::StackOptions no;
    no.Link = std::make_shared<DeviceLink>(o_.Device, o_.MTU);
    std::weak_ptr<UserStack> w = weak_from_this();
    auto handler = o_.Handler;
    no.OnAccept = [handler](netstack::EndpointPtr ep) {
      auto src = ep->Remote(), dst = ep->Local();
      handler->NewConnection(netstack::NewConn(std::move(ep)), src, dst);
    };
    no.OnUDP = [w, handler](netip::AddrPort src, netip::AddrPort dst, std::vector<uint8_t> payload) {
      auto self = w.lock();
      if (!self) return;
      handler->NewPacket(src, dst, std::move(payload), std::make_shared<StackWriter>(self->net_, src));
    };
    no.OnOther = [w](std::vector<uint8_t> datagram) {
      if (auto self = w.lock()) self->Other(datagram);
    };
    // The process's keep-alive settings, as the kernel's sockets get them (0 is 15 s).
    if (!keepalive::DisableKeepAlive()) {
      auto idle = keepalive::KeepAliveIdle();
      auto interval = keepalive::KeepAliveInterval();
      no.KeepAliveIdle = idle > clock::Duration::zero() ? idle : std::chrono::seconds(15);
      no.KeepAliveInterval = interval > clock::Duration::zero() ? interval : std::chrono::seconds(15);
    }
    net_ = netstack::Stack::New(std::move(no));
    inner_->SetStack(net_);
    // The system stack for echo requests (and, in "mixed", TCP); in "gvisor"
    // it listens nowhere.
    StackOptions io = o_;
    io.Device = inner_;
    if (!mixed_) io.Inet4Address.clear(), io.Inet6Address.clear();
    auto sys = NewStack("system", io);
    if (!sys) return sys.error();
    system_ = *sys;
    if (Error e = system_->Start()) return e;
    net_->Start();
    runtime::Spawn(runtime::GetExecutor(), ReadLoop(shared_from_this()));
    return {};
  }

  Error Close() override {
    if (closed_.exchange(true)) return {};
    if (net_) net_->Close();
    if (system_) system_->Close();
    if (inner_) inner_->Close();
    return {};
  }

  void HandlePacket(std::span<uint8_t> d) override {
    auto p = Parse(d);
    if (p && ((mixed_ && p->protocol == kProtoTCP) || p->IsEchoRequest())) {
      system_->HandlePacket(d);
      return;
    }
    net_->Deliver(d);
  }

 private:
  // A reassembled datagram of another protocol: echo requests go the system
  // stack's way, the rest is dropped.
  void Other(std::vector<uint8_t>& datagram) {
    auto p = Parse(datagram);
    if (p && p->IsEchoRequest()) system_->HandlePacket(datagram);
  }

  static network::awaitable<void> ReadLoop(std::shared_ptr<UserStack> self) {
    std::vector<uint8_t> buf(65535 + 64);
    for (;;) {
      auto n = co_await self->o_.Device->Read(buf);
      if (!n) {
        if (!self->closed_.load()) log::Errorln("[TUN] read packet: %s", n.error().Text());
        co_return;
      }
      self->HandlePacket(std::span<uint8_t>(buf.data(), *n));
    }
  }

  bool mixed_;
  StackOptions o_;
  std::atomic<bool> closed_{false};
  std::shared_ptr<InnerDevice> inner_;
  netstack::StackPtr net_;
  StackPtr system_;
};

}  // namespace

Result<StackPtr> NewUserStack(const std::string& name, StackOptions options) {
  if (!options.Device || !options.Handler) return Errorf("%s stack: missing device or handler", name);
  return StackPtr(std::make_shared<UserStack>(name == "mixed", std::move(options)));
}

}  // namespace core::tun
