// The user-space TUN stacks over an in-memory device: streams reach the
// handler as connections, datagrams as packets with a writer whose replies
// are split over the MTU, echo requests (whole or in fragments) go the
// handler's way.
#include <gtest/gtest.h>

#include <deque>
#include <mutex>
#include <optional>
#include <set>

#include "core/common/runtime/runtime.h"
#include "core/common/runtime/sync.h"
#include "core/component/netstack/ip.h"
#include "core/component/tun/packet.h"
#include "core/component/tun/stack.h"

namespace core::tun {
namespace {

using namespace std::chrono_literals;

// Reads nothing (the test hands packets to the stack); records what is written.
class MemDevice final : public Device {
 public:
  network::awaitable<Result<size_t>> Read(std::span<uint8_t>) override {
    co_await closed_.Wait();
    co_return Error::New("closed");
  }
  Error Write(std::span<const uint8_t> p) override {
    std::lock_guard l(mu);
    written.emplace_back(p.begin(), p.end());
    return {};
  }
  Error Close() override {
    closed_.Set();
    return {};
  }
  std::string Name() const override { return "mem"; }
  int Index() const override { return 1; }
  std::vector<std::vector<uint8_t>> Take() {
    std::lock_guard l(mu);
    return std::move(written);
  }
  std::mutex mu;
  std::vector<std::vector<uint8_t>> written;
  runtime::Event closed_;
};

class Recorder final : public Handler {
 public:
  void NewConnection(network::ConnPtr c, netip::AddrPort, netip::AddrPort) override { c->Close(); }
  void NewPacket(netip::AddrPort src, netip::AddrPort dst, std::vector<uint8_t> payload, PacketWriterPtr w) override {
    std::lock_guard l(mu);
    udp.push_back(payload.size());
    (void)w->WritePacket(payload, dst);  // an echo, as the destination
    (void)src;
  }
  ICMPAction PrepareICMP(const netip::Addr&, const netip::Addr&, ICMPControl&) override {
    std::lock_guard l(mu);
    ++pings;
    return ICMPAction::kLocal;
  }
  std::mutex mu;
  std::vector<size_t> udp;
  int pings = 0;
};

std::vector<uint8_t> Echo(size_t n) {
  std::vector<uint8_t> m(8 + n, 0x61);
  m[0] = 8;
  m[1] = m[2] = m[3] = 0;
  m[4] = 0, m[5] = 9;
  uint16_t c = netstack::Checksum(m);
  m[2] = static_cast<uint8_t>(c >> 8), m[3] = static_cast<uint8_t>(c);
  return netstack::BuildIP(*netip::ParseAddr("198.18.0.1"), *netip::ParseAddr("198.18.0.2"), netstack::kProtoICMP, m);
}

// Joins the fragments written into one datagram again.
std::optional<std::vector<uint8_t>> Join(const std::vector<std::vector<uint8_t>>& pkts) {
  netstack::Reassembler r;
  for (auto& p : pkts) {
    auto h = netstack::ParseIP(p);
    if (!h) continue;
    if (!h->fragment) return p;
    if (auto whole = r.Add(p, *h, clock::Mono())) return whole;
  }
  return std::nullopt;
}

template <class F>
bool Eventually(F f) {
  for (int i = 0; i < 200; ++i) {
    if (f()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return f();
}

TEST(UserStack, EchoesAndDatagramsWholeAndInFragments) {
  for (const char* name : {"gvisor", "mixed"}) {
    SCOPED_TRACE(name);
    auto dev = std::make_shared<MemDevice>();
    auto h = std::make_shared<Recorder>();
    StackOptions o;
    o.Device = dev;
    o.Handler = h;
    o.MTU = 1500;
    o.Inet4Address = {*netip::ParsePrefix("127.0.0.1/8")};
    auto s = NewStack(name, o);
    ASSERT_TRUE(s.ok()) << s.error().Text();
    Error started = (*s)->Start();
    ASSERT_FALSE(started) << started.Text();
    // A small echo request, then one of 20000 bytes in fragments.
    auto small = Echo(56);
    (*s)->HandlePacket(small);
    auto reply = Join(dev->Take());
    ASSERT_TRUE(reply);
    EXPECT_EQ((*reply)[20], 0);  // an echo reply
    auto big = Echo(20000);
    auto frags = netstack::Fragment(big, *netstack::ParseIP(big), 1500, 5);
    ASSERT_GT(frags.size(), 10u);
    for (auto& f : frags) (*s)->HandlePacket(f);
    auto out = dev->Take();
    EXPECT_GT(out.size(), 10u);  // the reply leaves in fragments
    for (auto& p : out) EXPECT_LE(p.size(), 1500u);
    reply = Join(out);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->size(), big.size());
    EXPECT_EQ(h->pings, 2);
    // A datagram over the MTU arrives whole; the handler's reply leaves split.
    std::vector<uint8_t> u(8 + 5000, 0x33);
    u[0] = 0x30, u[1] = 0x39, u[2] = 0x1e, u[3] = 0x61;
    u[4] = static_cast<uint8_t>(u.size() >> 8), u[5] = static_cast<uint8_t>(u.size());
    u[6] = u[7] = 0;  // no checksum (IPv4)
    auto dg = netstack::BuildIP(*netip::ParseAddr("198.18.0.1"), *netip::ParseAddr("10.9.0.2"), netstack::kProtoUDP, u);
    for (auto& f : netstack::Fragment(dg, *netstack::ParseIP(dg), 1500, 6)) (*s)->HandlePacket(f);
    ASSERT_TRUE(Eventually([&] {
      std::lock_guard l(h->mu);
      return h->udp.size() == 1;
    }));
    EXPECT_EQ(h->udp[0], 5000u);
    std::vector<std::vector<uint8_t>> back;
    ASSERT_TRUE(Eventually([&] {
      for (auto& p : dev->Take()) back.push_back(std::move(p));
      return Join(back).has_value();
    }));
    auto whole = Join(back);
    EXPECT_EQ(whole->size(), 20u + 8 + 5000);
    (*s)->Close();
    // The stack's read loop holds it until its device ends, as the TUN listener's does.
    dev->Close();
    std::weak_ptr<Stack> gone = *s;
    *s = nullptr;
    EXPECT_TRUE(Eventually([&] { return gone.expired(); }));
  }
}

// A SYN from 10.0.0.1:5000 to 10.0.0.2:80 with the given initial sequence number.
std::vector<uint8_t> Syn(uint32_t isn) {
  std::vector<uint8_t> t(20, 0);
  t[0] = 5000 >> 8, t[1] = 5000 & 0xff, t[2] = 0, t[3] = 80;
  t[4] = static_cast<uint8_t>(isn >> 24), t[5] = static_cast<uint8_t>(isn >> 16);
  t[6] = static_cast<uint8_t>(isn >> 8), t[7] = static_cast<uint8_t>(isn);
  t[12] = 5 << 4;
  t[13] = kTCPSyn;
  t[14] = 0xff, t[15] = 0xff;
  return netstack::BuildIP(*netip::ParseAddr("10.0.0.1"), *netip::ParseAddr("10.0.0.2"), kProtoTCP, t);
}

// The system stack's NAT: a retransmitted SYN keeps its port; a new connection
// from the same client port (another initial sequence number) gets another, so
// it never meets the kernel's socket of the earlier one.
TEST(SystemStack, ANewConnectionOnAReusedClientPortGetsANewPort) {
  auto dev = std::make_shared<MemDevice>();
  StackOptions o;
  o.Device = dev;
  o.Handler = std::make_shared<Recorder>();
  o.Inet4Address = {*netip::ParsePrefix("127.0.0.1/8")};
  auto s = NewStack("system", o);
  ASSERT_TRUE(s.ok()) << s.error().Text();
  ASSERT_FALSE((*s)->Start());
  auto portFor = [&](uint32_t isn) -> int {
    auto pkt = Syn(isn);
    (*s)->HandlePacket(pkt);
    auto out = dev->Take();
    if (out.size() != 1) return -1;
    auto p = Parse(out[0]);
    if (!p || p->src.String() != "127.0.0.2" || p->dst.String() != "127.0.0.1") return -1;
    return p->srcPort;
  };
  int first = portFor(1000);
  ASSERT_GT(first, 0);
  EXPECT_EQ(portFor(1000), first);  // the same SYN again
  int second = portFor(777777);
  ASSERT_GT(second, 0);
  EXPECT_NE(second, first);
  EXPECT_EQ(portFor(777777), second);
  (*s)->Close();
  dev->Close();
}

// A segment from 10.0.0.1:`port` to 10.0.0.2:80, with a timestamp option when
// `tsval` is set.
std::vector<uint8_t> Segment(uint16_t port, uint32_t seq, uint8_t flags, std::optional<uint32_t> tsval) {
  std::vector<uint8_t> t(tsval ? 32 : 20, 0);
  t[0] = static_cast<uint8_t>(port >> 8), t[1] = static_cast<uint8_t>(port), t[2] = 0, t[3] = 80;
  for (int i = 0; i < 4; ++i) t[4 + i] = static_cast<uint8_t>(seq >> (24 - 8 * i));
  t[12] = static_cast<uint8_t>((t.size() / 4) << 4);
  t[13] = flags;
  t[14] = 0xff, t[15] = 0xff;
  if (tsval) {
    t[20] = 1, t[21] = 1, t[22] = 8, t[23] = 10;  // NOP NOP, then the timestamp
    for (int i = 0; i < 4; ++i) t[24 + i] = static_cast<uint8_t>(*tsval >> (24 - 8 * i));
  }
  return netstack::BuildIP(*netip::ParseAddr("10.0.0.1"), *netip::ParseAddr("10.0.0.2"), kProtoTCP, t);
}

// Once the NAT's ports come round again, a new stream skips a port whose last
// stream would leave the kernel a TIME-WAIT socket that drops its SYN: one
// with a newer timestamp (PAWS), or, without timestamps, a sequence number
// past the old stream's.
TEST(SystemStack, AReusedPortMustAdmitTheNewSyn) {
  struct Case {
    const char* name;
    std::optional<uint32_t> tsval;
    uint32_t seq;
    int port;  // the port the newcomer gets
  };
  const Case cases[] = {
      {"newer timestamp", 2000, 5, 20000},
      {"older than the old stream's last timestamp", 1200, 1000000, 20001},
      {"no timestamp, sequence below the old end", std::nullopt, 900, 20001},
      {"no timestamp, sequence past the old end", std::nullopt, 5000, 20000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto dev = std::make_shared<MemDevice>();
    StackOptions o;
    o.Device = dev;
    o.Handler = std::make_shared<Recorder>();
    o.Inet4Address = {*netip::ParsePrefix("127.0.0.1/8")};
    auto s = NewStack("system", o);
    ASSERT_TRUE(s.ok()) << s.error().Text();
    ASSERT_FALSE((*s)->Start());
    auto send = [&](const std::vector<uint8_t>& pkt) -> int {
      std::vector<uint8_t> copy = pkt;
      (*s)->HandlePacket(copy);
      auto out = dev->Take();
      if (out.size() != 1) return -1;
      auto p = Parse(out[0]);
      return p ? p->srcPort : -1;
    };
    // The first stream: SYN at 1000 (timestamp 1000), its last segment a FIN
    // ending at 1002 with timestamp 1500.
    ASSERT_EQ(send(Segment(1, 1000, kTCPSyn, 1000)), 20000);
    ASSERT_EQ(send(Segment(1, 1001, kTCPAck | kTCPFin, 1500)), 20000);
    ASSERT_EQ(send(Segment(1, 1001, kTCPAck | kTCPFin, 1400)), 20000);  // a late copy changes little
    // Every other port once, by streams without timestamps that end at 2.
    for (size_t i = 1; i < kMaxNatEntries; ++i)
      ASSERT_EQ(send(Segment(static_cast<uint16_t>(1 + i), 1, kTCPSyn, std::nullopt)), static_cast<int>(20000 + i));
    EXPECT_EQ(send(Segment(60000, c.seq, kTCPSyn, c.tsval)), c.port);
    (*s)->Close();
    dev->Close();
  }
}


// A device of several queues, each filled before the stack starts; records
// what is written on which queue.
class QueueDevice final : public Device {
 public:
  explicit QueueDevice(std::vector<std::deque<std::vector<uint8_t>>> in) : in_(std::move(in)), out_(in_.size()) {}
  network::awaitable<Result<size_t>> Read(std::span<uint8_t> p) override { return ReadQueue(0, p); }
  Error Write(std::span<const uint8_t> p) override { return WriteQueue(0, p); }
  size_t QueueCount() const override { return in_.size(); }
  network::awaitable<Result<size_t>> ReadQueue(size_t q, std::span<uint8_t> p) override {
    {
      std::lock_guard l(mu_);
      if (!in_.at(q).empty()) {
        auto pkt = std::move(in_[q].front());
        in_[q].pop_front();
        std::copy(pkt.begin(), pkt.end(), p.begin());
        co_return pkt.size();
      }
    }
    co_await closed_.Wait();
    co_return Error::New("closed");
  }
  Error WriteQueue(size_t q, std::span<const uint8_t> p) override {
    std::lock_guard l(mu_);
    out_.at(q).emplace_back(p.begin(), p.end());
    return {};
  }
  Error Close() override {
    closed_.Set();
    return {};
  }
  std::string Name() const override { return "mq"; }
  int Index() const override { return 1; }
  std::vector<std::vector<std::vector<uint8_t>>> Written() {
    std::lock_guard l(mu_);
    return out_;
  }
  // What was written on queue `q` since the last call.
  std::vector<std::vector<uint8_t>> Take(size_t q) {
    std::lock_guard l(mu_);
    return std::exchange(out_.at(q), {});
  }

 private:
  std::mutex mu_;
  std::vector<std::deque<std::vector<uint8_t>>> in_;
  std::vector<std::vector<std::vector<uint8_t>>> out_;
  runtime::Event closed_;
};

// The kernel keeps a socket per NAT port and listener, and clients draw a new
// timestamp offset for each connection: a new stream is measured against the
// port's last stream on its own listener (whose TIME-WAIT socket would drop a
// SYN with an older timestamp), also when a stream on another listener held
// the port since.
TEST(SystemStack, AReusedPortIsMeasuredAgainstItsListenersLastStream) {
  auto dev = std::make_shared<QueueDevice>(std::vector<std::deque<std::vector<uint8_t>>>(2));
  StackOptions o;
  o.Device = dev;
  o.Handler = std::make_shared<Recorder>();
  o.Inet4Address = {*netip::ParsePrefix("127.0.0.1/8")};
  auto s = NewStack("system", o);
  ASSERT_TRUE(s.ok()) << s.error().Text();
  ASSERT_FALSE((*s)->Start());
  // The NAT's port and the listener's port the segment was sent to.
  auto send = [&](size_t q, std::vector<uint8_t> pkt) -> std::pair<int, int> {
    (*s)->HandlePacketOn(q, pkt);
    auto out = dev->Take(q);
    if (out.size() != 1) return {-1, -1};
    auto p = Parse(out[0]);
    return p ? std::make_pair(int{p->srcPort}, int{p->dstPort}) : std::make_pair(-1, -1);
  };
  auto fill = [&](uint16_t base, uint32_t seq) {  // every other port once, on queue 1
    for (size_t i = 1; i < kMaxNatEntries; ++i)
      ASSERT_EQ(send(1, Segment(static_cast<uint16_t>(base + i), seq, kTCPSyn, std::nullopt)).first,
                static_cast<int>(20000 + i));
  };
  // The first stream, on queue 0's listener: timestamps up to 5001, ends at 1002.
  auto [port, l0] = send(0, Segment(1, 1000, kTCPSyn, 5000));
  ASSERT_EQ(port, 20000);
  ASSERT_EQ(send(0, Segment(1, 1001, kTCPAck | kTCPFin, 5001)).first, 20000);
  fill(1, 1);
  // A stream without timestamps takes the port on queue 1's listener.
  auto [again, l1] = send(1, Segment(30000, 5000, kTCPSyn, std::nullopt));
  ASSERT_EQ(again, 20000);
  ASSERT_NE(l0, l1);
  fill(40000, 10);
  // A stream on queue 0 whose timestamp is older than the first stream's: the
  // first stream's socket would drop it, though the port's last stream admits it.
  EXPECT_EQ(send(0, Segment(60000, 6000, kTCPSyn, 4000)), std::make_pair(20001, l0));
  (*s)->Close();
  dev->Close();
}

// Every queue has its reader, and what a packet brings forth leaves on the
// queue the packet came in on (the kernel then keeps the flow's packets
// there): a stream's rewritten SYN and an answered echo, on each of three.
// Each queue's streams go to a kernel listener of its own.
TEST(SystemStack, EachQueueIsReadAndAnsweredOnItself) {
  constexpr size_t kQueues = 3;
  std::vector<std::deque<std::vector<uint8_t>>> in(kQueues);
  for (size_t q = 0; q < kQueues; ++q) {
    in[q].push_back(Segment(static_cast<uint16_t>(100 + q), 1000, kTCPSyn, std::nullopt));
    in[q].push_back(Echo(10 * (q + 1)));
  }
  auto dev = std::make_shared<QueueDevice>(std::move(in));
  StackOptions o;
  o.Device = dev;
  o.Handler = std::make_shared<Recorder>();
  o.Inet4Address = {*netip::ParsePrefix("127.0.0.1/8")};
  auto s = NewStack("system", o);
  ASSERT_TRUE(s.ok()) << s.error().Text();
  ASSERT_FALSE((*s)->Start());
  ASSERT_TRUE(Eventually([&] {
    size_t n = 0;
    for (auto& q : dev->Written()) n += q.size();
    return n == 2 * kQueues;
  }));
  auto out = dev->Written();
  std::set<uint16_t> listeners;
  for (size_t q = 0; q < kQueues; ++q) {
    SCOPED_TRACE(q);
    ASSERT_EQ(out[q].size(), 2u);
    bool syn = false, echo = false;
    for (auto& pkt : out[q]) {
      auto p = Parse(pkt);
      ASSERT_TRUE(p);
      if (p->protocol == kProtoTCP) {
        // The NAT's port of this client port, towards the kernel listener.
        syn = p->dst.String() == "127.0.0.1" && p->src.String() == "127.0.0.2";
        listeners.insert(p->dstPort);
      } else {
        echo = pkt.size() == 20 + 8 + 10 * (q + 1) && pkt[20] == 0;
      }
    }
    EXPECT_TRUE(syn);
    EXPECT_TRUE(echo);
  }
  EXPECT_EQ(listeners.size(), kQueues);
  (*s)->Close();
  dev->Close();
}

}  // namespace
}  // namespace core::tun
