#include "core/component/tun/stack.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/post.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <tuple>
#include <map>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "core/common/network/socket.h"
#include "core/common/runtime/runtime.h"
#include "core/common/runtime/spread.h"
#include "core/component/tun/packet.h"
#include "core/component/tun/user_stack.h"
#include "core/log/log.h"

namespace core::tun {
namespace {

namespace asio = boost::asio;

// What a client's segment tells the NAT about its stream: where its sequence
// space ends and its TCP timestamp, if it carries one.
struct SegmentMark {
  uint32_t seq = 0, end = 0;  // the first sequence number, one past the last
  std::optional<uint32_t> tsval;
};

SegmentMark MarkOf(std::span<const uint8_t> d, const Packet& p) {
  SegmentMark m;
  const uint8_t* h = d.data() + p.l4Offset;
  m.seq = uint32_t{h[4]} << 24 | uint32_t{h[5]} << 16 | uint32_t{h[6]} << 8 | h[7];
  m.end = m.seq + static_cast<uint32_t>(p.length - p.payloadOffset) + ((p.tcpFlags & kTCPSyn) ? 1 : 0) +
          ((p.tcpFlags & kTCPFin) ? 1 : 0);
  // The options lie between the fixed header and the payload (Parse checked
  // that span); only the timestamp option (kind 8, length 10) is wanted.
  for (size_t i = p.l4Offset + 20; i < p.payloadOffset;) {
    uint8_t kind = d[i];
    if (kind == 0) break;
    if (kind == 1) {
      ++i;
      continue;
    }
    if (i + 1 >= p.payloadOffset || d[i + 1] < 2 || i + d[i + 1] > p.payloadOffset) break;
    if (kind == 8 && d[i + 1] == 10) {
      m.tsval = uint32_t{d[i + 2]} << 24 | uint32_t{d[i + 3]} << 16 | uint32_t{d[i + 4]} << 8 | d[i + 5];
      break;
    }
    i += d[i + 1];
  }
  return m;
}

// TCP streams by their original pair; each holds one port of the device's
// second address, which the kernel listener sees as the stream's source.
class NatTable {
 public:
  struct Flow {
    netip::AddrPort src, dst;
    uint16_t listener = 0;  // the port of the kernel listener the stream went to
    uint32_t isn = 0;  // the client's initial sequence number
    // The client's sequence space so far and its last timestamp: what the
    // kernel's TIME-WAIT socket of this port remembers once the stream ends.
    uint32_t end = 0;
    std::optional<uint32_t> tsval;
  };
  static constexpr uint16_t kBase = 20000;
  // How many ports a new stream tries before it takes the next one regardless.
  static constexpr size_t kProbe = 32;

  // The port of the pair; a new one only when `create` (a SYN). A SYN of the
  // pair with another initial sequence number is a new connection that reuses
  // the client's port: it gets a new port too, since the kernel may still hold
  // the old connection's socket (closing, or in TIME-WAIT) and would answer the
  // SYN for that one (the client then waits a whole SYN retransmission).
  //
  // A port's streams may have left TIME-WAIT sockets in the kernel (the
  // kernel's side closed first), one per listener: a socket is the pair of the
  // port and the listener's port. Such a socket takes a new SYN only when its
  // timestamp is newer than the last one it saw (else PAWS drops it), or,
  // without timestamps, when its sequence number lies past the old stream's:
  // a SYN it would drop costs the client a whole second. Clients draw a new
  // timestamp offset for each connection, so the stream to compare with is the
  // port's last one on the same listener, not the port's last one. A new
  // stream takes the first port from the cursor whose last stream on its
  // listener lets it through; the oldest entry gives way once the table is full.
  // A new stream goes to the kernel listener `listener`; the result is the
  // NAT's port and the listener's port of the stream.
  std::optional<std::pair<uint16_t, uint16_t>> Port(const netip::AddrPort& src, const netip::AddrPort& dst,
                                                    bool create, const SegmentMark& m, uint16_t listener) {
    std::lock_guard l(mu_);
    auto key = std::make_pair(src, dst);
    if (auto it = byFlow_.find(key); it != byFlow_.end()) {
      auto& f = *byPort_[it->second - kBase].flow;
      if (!create || f.isn == m.seq) {
        if (static_cast<int32_t>(m.end - f.end) > 0) f.end = m.end;
        if (m.tsval) f.tsval = m.tsval;
        return std::make_pair(it->second, f.listener);
      }
      Release(byPort_[it->second - kBase]);
      byFlow_.erase(it);
    }
    if (!create) return std::nullopt;
    size_t pick = next_;
    for (size_t i = 0; i < kProbe; ++i) {
      size_t c = (next_ + i) % kMaxNatEntries;
      if (Admits(byPort_[c], m, listener)) {
        pick = c;
        break;
      }
    }
    uint16_t port = static_cast<uint16_t>(kBase + pick);
    auto& slot = byPort_[pick];
    if (slot.flow) byFlow_.erase(std::make_pair(slot.flow->src, slot.flow->dst));
    Release(slot);
    // The new stream takes the place of the socket its listener had on this port.
    std::erase_if(slot.left, [&](const Left& e) { return e.listener == listener; });
    slot.flow = Flow{src, dst, listener, m.seq, m.end, m.tsval};
    byFlow_[key] = port;
    next_ = (pick + 1) % kMaxNatEntries;
    return std::make_pair(port, listener);
  }
  std::optional<Flow> Reverse(uint16_t port) {
    if (port < kBase || port >= kBase + kMaxNatEntries) return std::nullopt;
    std::lock_guard l(mu_);
    return byPort_[port - kBase].flow;
  }

 private:
  // What the kernel's socket of a port and listener remembers of the last
  // stream between them.
  struct Left {
    uint16_t listener = 0;
    uint32_t end = 0;
    std::optional<uint32_t> tsval;
  };
  struct Slot {
    std::optional<Flow> flow;  // the stream that holds the port now
    std::vector<Left> left;  // the streams before it, the last one per listener
  };

  // The port's stream gives the port up; what its socket remembers stays.
  static void Release(Slot& s) {
    if (!s.flow) return;
    uint16_t l = s.flow->listener;
    std::erase_if(s.left, [&](const Left& e) { return e.listener == l; });
    s.left.push_back(Left{l, s.flow->end, s.flow->tsval});
    s.flow.reset();
  }

  // Whether the sockets `s`'s streams left on `listener` would take the SYN `m`.
  static bool Admits(const Slot& s, const SegmentMark& m, uint16_t listener) {
    auto admits = [&](uint32_t end, const std::optional<uint32_t>& tsval) {
      if (m.tsval && tsval) return static_cast<int32_t>(*m.tsval - *tsval) > 0;
      return static_cast<int32_t>(m.seq - end) > 0;
    };
    if (s.flow && s.flow->listener == listener && !admits(s.flow->end, s.flow->tsval)) return false;
    for (const Left& e : s.left)
      if (e.listener == listener && !admits(e.end, e.tsval)) return false;
    return true;
  }

  std::mutex mu_;
  std::vector<Slot> byPort_ = std::vector<Slot>(kMaxNatEntries);
  std::map<std::pair<netip::AddrPort, netip::AddrPort>, uint16_t> byFlow_;
  size_t next_ = 0;
};

// Writes a packet built here on the device's queue `queue`: an offloading device
// gets an empty virtio-net header in front (nothing to segment, the checksums
// complete).
Error WriteBuilt(const DevicePtr& device, std::vector<uint8_t> packet, size_t queue = 0) {
  if (device->VnetHeader()) packet.insert(packet.begin(), kVnetHeaderSize, 0);
  return device->WriteQueue(queue, packet);
}

class DeviceWriter final : public PacketWriter {
 public:
  // Replies leave on the queue the flow's datagrams come in on: the kernel sends a
  // flow to the queue its packets last came back on, and a flow that moved queues
  // would be read by two readers at once, out of order.
  DeviceWriter(DevicePtr d, netip::AddrPort to, size_t queue)
      : device_(std::move(d)), to_(std::move(to)), queue_(queue) {}
  Error WritePacket(std::span<const uint8_t> payload, const netip::AddrPort& from) override {
    netip::AddrPort src(from.GetAddr().Unmap(), from.Port());
    if (to_.GetAddr().Is6() && src.GetAddr().Is4()) {
      // An IPv6 client asked an IPv4-mapped destination: answer in its family.
      auto b = src.GetAddr().As16();
      src = netip::AddrPort(netip::Addr::From16(b), from.Port());
    }
    if (src.GetAddr().Is4() != to_.GetAddr().Is4()) return Error::New("reply address family mismatch");
    auto pkt = BuildUDP(src, to_, payload);
    if (pkt.empty()) return Error::New("reply too long");
    return WriteBuilt(device_, std::move(pkt), queue_);
  }

 private:
  DevicePtr device_;
  netip::AddrPort to_;
  size_t queue_;
};

// One direct ICMP route: a ping (or raw) socket to the destination; replies get
// their original identifier back and go into the device.
struct ICMPFlow {
  netip::Addr src, dst;
  uint16_t id = 0;
  // On a raw socket the identifier the echo leaves with: one of our own, so that
  // the replies are told apart from those of other raw sockets (the pinging
  // program's own among them, when it runs on this host).
  uint16_t wireID = 0;
  bool raw = false;
  std::unique_ptr<asio::posix::stream_descriptor> sock;
  clock::MonoTime lastUsed;
  // Ends its reader, which holds the flow.
  void Close() {
    boost::system::error_code ec;
    sock->close(ec);
  }
};

class SystemStack final : public Stack, public std::enable_shared_from_this<SystemStack> {
 public:
  explicit SystemStack(StackOptions o) : o_(std::move(o)) {}
  ~SystemStack() override { Close(); }

  Error Start() override {
    auto ex = runtime::GetExecutor();
    for (int v : {4, 6}) {
      const auto& list = v == 4 ? o_.Inet4Address : o_.Inet6Address;
      if (list.empty()) continue;
      Family& f = v == 4 ? v4_ : v6_;
      f.addr = list.front().GetAddr();
      f.peer = f.addr.Next();
      // A kernel listener per queue, on the context of the queue's reader: a
      // stream goes to the listener of the queue its SYN came in on, and so
      // opens and runs on the thread that reads its packets (the kernel keeps
      // a flow on one queue), with no hand-over between threads.
      for (size_t q = 0, n = o_.Device->QueueCount(); q < n; ++q) {
        auto qex = o_.Device->QueueExecutor(q).value_or(ex);
        auto l = network::TCPListener::Listen(qex, netip::ToEndpoint<asio::ip::tcp>(netip::AddrPort(f.addr, 0)));
        if (!l) return Errorf("system stack: listen on %s: %s", f.addr.String(), l.error().Text());
        f.listeners.push_back(*l);
        f.ports.push_back((*l)->Port());
        f.own[(*l)->Port()] = true;
        runtime::Spawn(qex, AcceptLoop(shared_from_this(), *l, qex));
      }
    }
    // A reader per queue of the device, each on the context its queue waits on.
    for (size_t q = 0, n = o_.Device->QueueCount(); q < n; ++q)
      runtime::Spawn(o_.Device->QueueExecutor(q).value_or(ex), ReadLoop(shared_from_this(), q));
    return {};
  }

  Error Close() override {
    std::map<std::tuple<netip::Addr, netip::Addr, uint16_t>, std::shared_ptr<ICMPFlow>> flows;
    {
      std::lock_guard l(mu_);
      if (closed_) return {};
      closed_ = true;
      flows.swap(icmp_);
    }
    for (Family* f : {&v4_, &v6_})
      for (const auto& l : f->listeners) l->Close();
    for (auto& [k, fl] : flows) {
      boost::system::error_code ec;
      fl->sock->close(ec);
    }
    return {};
  }

 private:
  struct Family {
    netip::Addr addr, peer;
    // The kernel listeners, one per queue of the device, and their ports.
    std::vector<std::shared_ptr<network::TCPListener>> listeners;
    std::vector<uint16_t> ports;
    std::vector<bool> own = std::vector<bool>(65536);
  };

  bool Closed() {
    std::lock_guard l(mu_);
    return closed_;
  }

  static network::awaitable<void> AcceptLoop(std::shared_ptr<SystemStack> self,
                                             std::shared_ptr<network::TCPListener> listener, runtime::Executor home) {
    for (;;) {
      auto c = co_await listener->AcceptOn(home);
      if (!c) {
        if (self->Closed()) co_return;
        continue;
      }
      auto remote = network::AddrPortOf((*c)->RemoteAddr().get());
      std::optional<NatTable::Flow> flow;
      if (remote) flow = self->nat_.Reverse(remote->Port());
      if (!flow) {
        (*c)->Close();
        continue;
      }
      self->o_.Handler->NewConnection(std::move(*c), flow->src, flow->dst);
    }
  }

  static network::awaitable<void> ReadLoop(std::shared_ptr<SystemStack> self, size_t queue) {
    std::vector<uint8_t> buf(kVnetHeaderSize + 65535 + 64);
    for (;;) {
      auto n = co_await self->o_.Device->ReadQueue(queue, buf);
      if (!n) {
        if (!self->Closed()) log::Errorln("[TUN] read packet: %s", n.error().Text());
        co_return;
      }
      self->HandlePacketOn(queue, std::span<uint8_t>(buf.data(), *n));
    }
  }

  void HandlePacket(std::span<uint8_t> whole) override { HandlePacketOn(0, whole); }

  // With an offloading device the packet follows its virtio-net header, which a
  // rewritten segment takes back with it (`head`: the header's bytes, else empty).
  // What answers the packet goes out on the queue it came from: the kernel then
  // keeps both legs of a stream on that queue, and so on this reader. The
  // readers of several queues run this side by side.
  void HandlePacketOn(size_t queue, std::span<uint8_t> whole) override {
    std::span<uint8_t> head, d = whole;
    if (o_.Device->VnetHeader()) {
      if (whole.size() < kVnetHeaderSize) return;
      head = whole.subspan(0, kVnetHeaderSize);
      d = whole.subspan(kVnetHeaderSize);
    }
    auto p = Parse(d);
    if (!p) return;
    Family& f = p->version == 4 ? v4_ : v6_;
    switch (p->protocol) {
      case kProtoTCP: HandleTCP(queue, whole, head, d, *p, f); break;
      case kProtoUDP: HandleUDP(queue, d, *p); break;
      default:
        if (p->IsEchoRequest()) HandleEcho(queue, whole, head, d, *p);
        break;
    }
  }

  void HandleTCP(size_t queue, std::span<uint8_t> whole, std::span<uint8_t> head, std::span<uint8_t> d, const Packet& p, Family& f) {
    if (f.listeners.empty()) return;
    // A segment whose checksum the kernel completes carries the pseudo header's sum.
    const bool partial = !head.empty() && (head[0] & kVnetNeedsChecksum);
    auto out = whole.subspan(0, head.size() + p.length);
    if (p.src == f.addr && f.own[p.srcPort]) {
      // The kernel's side: back to the client, as coming from the original destination.
      if (p.dst != f.peer) return;
      auto flow = nat_.Reverse(p.dstPort);
      if (!flow) return;
      if (Rewrite(d, p, flow->dst, flow->src, partial)) (void)o_.Device->WriteQueue(queue, out);
      return;
    }
    bool syn = (p.tcpFlags & kTCPSyn) && !(p.tcpFlags & kTCPAck);
    auto port = nat_.Port(p.Source(), p.Destination(), syn, MarkOf(d, p), f.ports[queue < f.ports.size() ? queue : 0]);
    if (!port) return;
    if (Rewrite(d, p, netip::AddrPort(f.peer, port->first), netip::AddrPort(f.addr, port->second), partial))
      (void)o_.Device->WriteQueue(queue, out);
  }

  void HandleUDP(size_t queue, std::span<uint8_t> d, const Packet& p) {
    std::vector<uint8_t> payload(d.begin() + static_cast<ptrdiff_t>(p.payloadOffset),
                                 d.begin() + static_cast<ptrdiff_t>(p.length));
    o_.Handler->NewPacket(p.Source(), p.Destination(), std::move(payload),
                          std::make_shared<DeviceWriter>(o_.Device, p.Source(), queue));
  }

  void HandleEcho(size_t queue, std::span<uint8_t> whole, std::span<uint8_t> head, std::span<uint8_t> d, const Packet& p) {
    ICMPControl control;
    switch (o_.Handler->PrepareICMP(p.src, p.dst, control)) {
      case ICMPAction::kLocal:
        // The reply's checksums are whole: its header asks for nothing.
        std::fill(head.begin(), head.end(), 0);
        if (MakeEchoReply(d, p)) (void)o_.Device->WriteQueue(queue, whole.subspan(0, head.size() + p.length));
        return;
      case ICMPAction::kDrop:
        return;
      case ICMPAction::kDirect:
        Direct(d.subspan(0, p.length), p, control);
        return;
    }
  }

  void Direct(std::span<uint8_t> d, const Packet& p, const ICMPControl& control) {
    auto key = std::make_tuple(p.src, p.dst, p.icmpID);
    std::shared_ptr<ICMPFlow> flow;
    {
      std::lock_guard l(mu_);
      if (closed_) return;
      if (auto it = icmp_.find(key); it != icmp_.end()) flow = it->second;
    }
    if (!flow) {
      auto opened = OpenFlow(p, control);
      if (!opened) return;
      std::lock_guard l(mu_);
      if (closed_) {
        opened->Close();
        return;
      }
      // Another queue's reader may have opened the flow meanwhile: one stays.
      if (auto it = icmp_.find(key); it != icmp_.end()) {
        opened->Close();
        flow = it->second;
      } else {
        Sweep();
        icmp_[key] = flow = opened;
      }
    }
    flow->lastUsed = clock::Mono();
    if (flow->raw) SetEchoID(d, p, flow->wireID);
    auto msg = d.subspan(p.l4Offset);
    sockaddr_storage ss{};
    socklen_t len = 0;
    ToSockaddr(p.dst, ss, len);
    (void)::sendto(flow->sock->native_handle(), msg.data(), msg.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&ss),
                   len);
  }

  static void ToSockaddr(const netip::Addr& a, sockaddr_storage& ss, socklen_t& len) {
    if (a.Is4()) {
      auto* s = reinterpret_cast<sockaddr_in*>(&ss);
      s->sin_family = AF_INET;
      auto b = a.As4();
      std::memcpy(&s->sin_addr, b.data(), 4);
      len = sizeof(sockaddr_in);
    } else {
      auto* s = reinterpret_cast<sockaddr_in6*>(&ss);
      s->sin6_family = AF_INET6;
      auto b = a.As16();
      std::memcpy(&s->sin6_addr, b.data(), 16);
      len = sizeof(sockaddr_in6);
    }
  }

  // Closes the flows idle for a minute, and the oldest when the table is full.
  void Sweep() {
    auto now = clock::Mono();
    for (auto it = icmp_.begin(); it != icmp_.end();) {
      if (now - it->second->lastUsed > std::chrono::seconds(60)) {
        boost::system::error_code ec;
        it->second->sock->close(ec);
        it = icmp_.erase(it);
      } else {
        ++it;
      }
    }
    if (icmp_.size() >= kMaxICMPFlows) {
      auto oldest = icmp_.begin();
      for (auto it = icmp_.begin(); it != icmp_.end(); ++it)
        if (it->second->lastUsed < oldest->second->lastUsed) oldest = it;
      boost::system::error_code ec;
      oldest->second->sock->close(ec);
      icmp_.erase(oldest);
    }
  }

  std::shared_ptr<ICMPFlow> OpenFlow(const Packet& p, const ICMPControl& control) {
    int family = p.version == 4 ? AF_INET : AF_INET6;
    int proto = p.version == 4 ? static_cast<int>(IPPROTO_ICMP) : static_cast<int>(IPPROTO_ICMPV6);
    bool raw = false;
    int fd = ::socket(family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, proto);
    if (fd < 0 && (errno == EACCES || errno == EPERM)) {
      // The ping group range leaves us out: a raw socket, when we may.
      fd = ::socket(family, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, proto);
      raw = true;
    }
    if (fd < 0) {
      log::Warnln("[ICMP] failed to connect to %s", p.dst.String());
      return nullptr;
    }
    if (control) {
      if (Error e = control(fd, p.dst)) {
        ::close(fd);
        log::Warnln("[ICMP] failed to connect to %s", p.dst.String());
        return nullptr;
      }
    }
    // Connected, the socket sees replies of this destination only.
    sockaddr_storage ss{};
    socklen_t len = 0;
    ToSockaddr(p.dst, ss, len);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&ss), len) < 0) {
      ::close(fd);
      log::Warnln("[ICMP] failed to connect to %s", p.dst.String());
      return nullptr;
    }
    auto flow = std::make_shared<ICMPFlow>();
    flow->src = p.src;
    flow->dst = p.dst;
    flow->id = p.icmpID;
    flow->raw = raw;
    flow->wireID = static_cast<uint16_t>(nextWireID_.fetch_add(1));
    flow->lastUsed = clock::Mono();
    flow->sock = std::make_unique<asio::posix::stream_descriptor>(runtime::GetExecutor(), fd);
    runtime::Spawn(runtime::GetExecutor(), FlowLoop(shared_from_this(), flow));
    return flow;
  }

  static network::awaitable<void> FlowLoop(std::shared_ptr<SystemStack> self, std::shared_ptr<ICMPFlow> flow) {
    std::vector<uint8_t> buf(65535);
    for (;;) {
      auto [ec, n] = co_await flow->sock->async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      std::span<uint8_t> msg(buf.data(), n);
      if (flow->raw && flow->dst.Is4()) {
        // Raw IPv4 sockets hand over the IP header too.
        if (msg.empty() || msg.size() < static_cast<size_t>(msg[0] & 0x0f) * 4) continue;
        msg = msg.subspan(static_cast<size_t>(msg[0] & 0x0f) * 4);
      }
      if (msg.size() < 8) continue;
      uint8_t type = msg[0];
      bool reply = flow->dst.Is4() ? type == 0 : type == 129;
      if (!reply) continue;
      if (flow->raw && static_cast<uint16_t>((msg[4] << 8) | msg[5]) != flow->wireID) continue;
      msg[4] = static_cast<uint8_t>(flow->id >> 8);
      msg[5] = static_cast<uint8_t>(flow->id);
      auto pkt = BuildICMP(flow->dst, flow->src, msg);
      if (pkt.empty()) continue;
      flow->lastUsed = clock::Mono();
      (void)WriteBuilt(self->o_.Device, std::move(pkt));
    }
  }

  StackOptions o_;
  std::atomic<uint32_t> nextWireID_{static_cast<uint32_t>(clock::Mono().time_since_epoch().count()) & 0xffff};
  NatTable nat_;
  Family v4_, v6_;
  std::mutex mu_;
  bool closed_ = false;
  std::map<std::tuple<netip::Addr, netip::Addr, uint16_t>, std::shared_ptr<ICMPFlow>> icmp_;
};

}  // namespace

Result<StackPtr> NewStack(const std::string& name, StackOptions options) {
  if (name == "system") {
    if (!options.Device || !options.Handler) return Error::New("system stack: missing device or handler");
    return StackPtr(std::make_shared<SystemStack>(std::move(options)));
  }
  if (name == "gvisor" || name == "mixed") return NewUserStack(name, std::move(options));
  return Errorf("unknown stack: %s", name);
}

}  // namespace core::tun
