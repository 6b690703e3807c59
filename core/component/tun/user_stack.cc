#include "core/component/tun/user_stack.h"

#include <algorithm>
#include <atomic>
#include <boost/asio/post.hpp>

#include "core/common/runtime/runtime.h"
#include "core/common/runtime/sync.h"
#include "core/component/keepalive/keepalive.h"
#include "core/component/netstack/stack.h"
#include "core/component/tun/packet.h"
#include "core/log/log.h"

namespace core::tun {
namespace {

// The virtio-net header's fields (little-endian, as the device is set up).
constexpr uint8_t kGsoTCPv4 = 1;
constexpr uint8_t kGsoTCPv6 = 4;
void PutLE16(uint8_t* p, size_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
size_t LE16(const uint8_t* p) { return size_t{p[0]} | size_t{p[1]} << 8; }

// Whether the virtio-net header's partial checksum (summed from csum_start on,
// its field at csum_offset past that) lies inside the packet.
bool PartialChecksumInside(std::span<const uint8_t> head, std::span<const uint8_t> d) {
  size_t start = LE16(head.data() + 6), offset = LE16(head.data() + 8);
  return start < d.size() && offset + 2 <= d.size() - start;
}

// The device as the stack's link. An offloading device takes each packet after
// a virtio-net header: an empty one for a packet of its own, a TCP one for a
// packet of several segments, which the kernel splits (and checksums) itself.
class DeviceLink final : public netstack::Link {
 public:
  DeviceLink(DevicePtr d, uint32_t mtu, uint32_t gsoMax)
      : device_(std::move(d)), mtu_(mtu), vnet_(device_->VnetHeader()),
        gsoMax_(std::min<uint32_t>(gsoMax ? gsoMax : 65536, 65535)) {}
  Error WritePacket(std::span<const uint8_t> p) override {
    if (!vnet_) return device_->Write(p);
    thread_local std::vector<uint8_t> buf;
    buf.assign(kVnetHeaderSize, 0);
    buf.insert(buf.end(), p.begin(), p.end());
    return device_->Write(buf);
  }
  uint32_t MTU() const override { return mtu_; }
  uint32_t MaxSegmentPacket() const override { return vnet_ ? gsoMax_ : 0; }
  Error WriteSegments(std::span<const uint8_t> p, uint16_t segmentSize) override {
    auto h = netstack::ParseIP(p);
    if (!vnet_ || !h || h->protocol != netstack::kProtoTCP || h->totalLength < h->headerLength + 20)
      return WritePacket(p);
    thread_local std::vector<uint8_t> buf;
    buf.assign(kVnetHeaderSize, 0);
    buf.insert(buf.end(), p.begin(), p.end());
    uint8_t* head = buf.data();
    uint8_t* tcp = head + kVnetHeaderSize + h->headerLength;
    size_t tcpLen = h->totalLength - h->headerLength;
    size_t tcpHeader = size_t{static_cast<uint8_t>(tcp[12] >> 4)} * 4;
    head[0] = kVnetNeedsChecksum;
    head[1] = h->version == 4 ? kGsoTCPv4 : kGsoTCPv6;
    PutLE16(head + 2, h->headerLength + tcpHeader);
    PutLE16(head + 4, segmentSize);
    PutLE16(head + 6, h->headerLength);
    PutLE16(head + 8, 16);
    // The checksum field as the kernel expects it for a split: the pseudo
    // header's sum over the whole segment, not complemented.
    uint16_t seed = static_cast<uint16_t>(netstack::PartialChecksum({}, netstack::PseudoHeaderSum(h->src, h->dst,
                                                                     netstack::kProtoTCP, tcpLen)));
    tcp[16] = static_cast<uint8_t>(seed >> 8);
    tcp[17] = static_cast<uint8_t>(seed);
    return device_->Write(buf);
  }

 private:
  DevicePtr device_;
  uint32_t mtu_;
  bool vnet_;
  uint32_t gsoMax_;
};

// The device as the inner system stack sees it: it reads nothing (the user
// stack reads the device and hands it its packets), and what it writes goes
// out split over the MTU when it has to.
class InnerDevice final : public Device {
 public:
  InnerDevice(DevicePtr d, uint32_t mtu) : device_(std::move(d)), mtu_(mtu), vnet_(device_->VnetHeader()) {}
  void SetStack(std::weak_ptr<netstack::Stack> s) { net_ = std::move(s); }
  network::awaitable<Result<size_t>> Read(std::span<uint8_t>) override {
    co_await closed_.Wait();
    co_return Error::New("device closed");
  }
  // With an offloading device the packets carry its header both ways; one
  // that asks for no segmentation yet is over the MTU (an echo reply to a
  // reassembled request) leaves in fragments.
  Error Write(std::span<const uint8_t> p) override { return WriteQueue(0, p); }
  // The device's queues, read by the user stack; the inner stack writes on them.
  size_t QueueCount() const override { return device_->QueueCount(); }
  std::optional<runtime::Executor> QueueExecutor(size_t q) const override { return device_->QueueExecutor(q); }
  network::awaitable<Result<size_t>> ReadQueue(size_t, std::span<uint8_t> p) override { return Read(p); }
  Error WriteQueue(size_t q, std::span<const uint8_t> p) override {
    std::span<const uint8_t> d = p;
    if (vnet_) {
      if (p.size() < kVnetHeaderSize) return Error::New("short packet");
      if (p[1] != 0) return device_->WriteQueue(q, p);
      d = p.subspan(kVnetHeaderSize);
    }
    if (d.size() <= mtu_) return device_->WriteQueue(q, p);
    auto s = net_.lock();
    if (!s) return Error::New("device closed");
    return s->SendIP(d);
  }
  Error Close() override {
    closed_.Set();
    return {};
  }
  std::string Name() const override { return device_->Name(); }
  int Index() const override { return device_->Index(); }
  bool VnetHeader() const override { return vnet_; }

 private:
  DevicePtr device_;
  uint32_t mtu_;
  bool vnet_;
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
    no.Link = std::make_shared<DeviceLink>(o_.Device, o_.MTU, o_.GSOMaxSize);
    std::weak_ptr<UserStack> w = weak_from_this();
    auto handler = o_.Handler;
    // The handler's work for a flow runs on the strand its pair picks: one
    // flow's datagrams keep their order, different flows run side by side,
    // and the device's reader goes on to the next packet at once.
    for (size_t i = 0, n = std::max<size_t>(1, runtime::ThreadCount()); i < n; ++i)
      strands_.push_back(runtime::MakeStrand());
    no.OnAccept = [w, handler](netstack::EndpointPtr ep) {
      auto self = w.lock();
      if (!self) return;
      auto src = ep->Remote(), dst = ep->Local();
      auto conn = netstack::NewConn(std::move(ep));
      boost::asio::post(self->StrandFor(src, dst), [handler, conn = std::move(conn), src, dst]() mutable {
        handler->NewConnection(std::move(conn), src, dst);
      });
    };
    no.OnUDP = [w, handler](netip::AddrPort src, netip::AddrPort dst, std::vector<uint8_t> payload) {
      auto self = w.lock();
      if (!self) return;
      auto writer = std::make_shared<StackWriter>(self->net_, src);
      boost::asio::post(self->StrandFor(src, dst),
                        [handler, src, dst, payload = std::move(payload), writer = std::move(writer)]() mutable {
                          handler->NewPacket(src, dst, std::move(payload), std::move(writer));
                        });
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
    // A reader per queue of the device, each on the context its queue waits on.
    for (size_t q = 0, n = o_.Device->QueueCount(); q < n; ++q)
      runtime::Spawn(o_.Device->QueueExecutor(q).value_or(runtime::GetExecutor()), ReadLoop(shared_from_this(), q));
    return {};
  }

  Error Close() override {
    if (closed_.exchange(true)) return {};
    if (net_) net_->Close();
    if (system_) system_->Close();
    if (inner_) inner_->Close();
    return {};
  }

  // With an offloading device a packet follows its virtio-net header: the
  // system stack takes it so; the own stack gets the packet alone, its
  // checksum completed when the kernel left it partial.
  void HandlePacket(std::span<uint8_t> whole) override { HandlePacketOn(0, whole); }
  void HandlePacketOn(size_t queue, std::span<uint8_t> whole) override {
    std::span<uint8_t> d = whole;
    const bool vnet = o_.Device->VnetHeader();
    if (vnet) {
      if (whole.size() < kVnetHeaderSize) return;
      d = whole.subspan(kVnetHeaderSize);
    }
    auto p = Parse(d);
    if (p && ((mixed_ && p->protocol == kProtoTCP) || p->IsEchoRequest())) {
      system_->HandlePacketOn(queue, whole);
      return;
    }
    // A packet whose checksum the kernel left partial comes from this host's
    // own stack and never crossed a wire: the own stack takes it as good,
    // rather than complete the sum and check it again (two passes over up to
    // 64 KiB). A fragment is reassembled first and checked whole.
    const bool partial = vnet && (whole[0] & kVnetNeedsChecksum);
    if (partial && !PartialChecksumInside(whole.subspan(0, kVnetHeaderSize), d)) return;
    net_->Deliver(d, partial);
  }

 private:
  // A reassembled datagram of another protocol: echo requests go the system
  // stack's way, the rest is dropped.
  void Other(std::vector<uint8_t>& datagram) {
    auto p = Parse(datagram);
    if (!p || !p->IsEchoRequest()) return;
    if (o_.Device->VnetHeader()) datagram.insert(datagram.begin(), kVnetHeaderSize, 0);
    system_->HandlePacket(datagram);
  }

  static network::awaitable<void> ReadLoop(std::shared_ptr<UserStack> self, size_t queue) {
    std::vector<uint8_t> buf(kVnetHeaderSize + 65535 + 64);
    for (;;) {
      auto n = co_await self->o_.Device->ReadQueue(queue, buf);
      if (!n) {
        if (!self->closed_.load()) log::Errorln("[TUN] read packet: %s", n.error().Text());
        co_return;
      }
      self->HandlePacketOn(queue, std::span<uint8_t>(buf.data(), *n));
    }
  }

  // The strand of a flow, by a hash of its two addresses and ports.
  const runtime::Strand& StrandFor(const netip::AddrPort& a, const netip::AddrPort& b) const {
    uint64_t h = 1469598103934665603ull;
    auto mix = [&h](const netip::AddrPort& ap) {
      auto bytes = ap.GetAddr().As16();
      for (uint8_t c : bytes) h = (h ^ c) * 1099511628211ull;
      h = (h ^ ap.Port()) * 1099511628211ull;
    };
    mix(a);
    mix(b);
    return strands_[(h ^ (h >> 32)) % strands_.size()];
  }

  bool mixed_;
  StackOptions o_;
  std::vector<runtime::Strand> strands_;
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
