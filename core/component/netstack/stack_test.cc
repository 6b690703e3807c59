// The stack against itself over in-memory links on a fake clock, and against
// crafted segments for the state machine's edge cases.
#include "core/component/netstack/stack.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>

#include "core/common/runtime/runtime.h"
#include "core/component/netstack/congestion.h"

namespace core::netstack {
namespace {

using namespace std::chrono_literals;

netip::AddrPort AP(const char* s) { return *netip::ParseAddrPort(s); }

// Eight bytes of each draw, so megabytes cost little in a sanitizer build.
std::vector<uint8_t> Random(size_t n, uint64_t seed) {
  std::mt19937_64 r(seed);
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; i += 8) {
    uint64_t x = r();
    std::memcpy(v.data() + i, &x, std::min<size_t>(8, n - i));
  }
  return v;
}

// A link that records what passes and may drop it all.
class Tap final : public Link {
 public:
  explicit Tap(LinkPtr inner) : inner_(std::move(inner)) {}
  Error WritePacket(std::span<const uint8_t> p) override {
    sent.emplace_back(clock::Mono(), std::vector<uint8_t>(p.begin(), p.end()));
    if (p.size() > MTU()) ++oversize;
    if (blackhole) return {};
    return inner_->WritePacket(p);
  }
  // With `gso`, the link takes packets of several segments (passed on whole).
  uint32_t MaxSegmentPacket() const override { return gso ? 65535 : 0; }
  Error WriteSegments(std::span<const uint8_t> p, uint16_t segmentSize) override {
    segments.emplace_back(p.size(), segmentSize);
    sent.emplace_back(clock::Mono(), std::vector<uint8_t>(p.begin(), p.end()));
    if (blackhole) return {};
    return inner_->WritePacket(p);
  }
  uint32_t MTU() const override { return mtu ? mtu : inner_->MTU(); }
  std::vector<std::pair<clock::MonoTime, std::vector<uint8_t>>> sent;
  uint32_t mtu = 0;  // the MTU the stack is told, when not the inner link's
  size_t oversize = 0;  // packets over the MTU (the link would drop them)
  bool blackhole = false;
  bool gso = false;
  std::vector<std::pair<size_t, uint16_t>> segments;  // WriteSegments: packet size, segment size

 private:
  LinkPtr inner_;
};

struct Parsed {
  IPHeader ip;
  TCPSegment tcp;
};
std::optional<Parsed> ParseSeg(const std::vector<uint8_t>& p) {
  auto h = ParseIP(p);
  if (!h || h->protocol != kProtoTCP) return std::nullopt;
  auto t = ParseTCP(std::span<const uint8_t>(p).subspan(h->headerLength, h->totalLength - h->headerLength), h->src,
                    h->dst);
  if (!t) return std::nullopt;
  return Parsed{*h, *t};
}

// A TCP segment from src to dst, as a peer would craft it.
std::vector<uint8_t> Craft(const netip::AddrPort& src, const netip::AddrPort& dst, uint32_t seq, uint32_t ack,
                           uint8_t flags, std::span<const uint8_t> payload = {}, uint16_t window = 65535,
                           std::vector<uint8_t> opts = {}) {
  while (opts.size() % 4) opts.push_back(1);
  std::vector<uint8_t> t(20 + opts.size() + payload.size());
  auto put16 = [&](size_t at, uint16_t v) { t[at] = static_cast<uint8_t>(v >> 8), t[at + 1] = static_cast<uint8_t>(v); };
  auto put32 = [&](size_t at, uint32_t v) { put16(at, static_cast<uint16_t>(v >> 16)), put16(at + 2, static_cast<uint16_t>(v)); };
  put16(0, src.Port());
  put16(2, dst.Port());
  put32(4, seq);
  put32(8, ack);
  t[12] = static_cast<uint8_t>(((20 + opts.size()) / 4) << 4);
  t[13] = flags;
  put16(14, window);
  std::copy(opts.begin(), opts.end(), t.begin() + 20);
  std::copy(payload.begin(), payload.end(), t.begin() + 20 + static_cast<ptrdiff_t>(opts.size()));
  put16(16, Checksum(t, PseudoHeaderSum(src.GetAddr(), dst.GetAddr(), kProtoTCP, t.size())));
  return BuildIP(src.GetAddr(), dst.GetAddr(), kProtoTCP, t);
}

// Two stacks joined by links (faulty ones when asked), on a fake clock that
// moves only as the test steps it.
class Net {
 public:
  explicit Net(FaultOptions faults = {}, uint32_t mtu = 1500, StackOptions base = {}) : scoped_(&clk_) {
    auto [la, lb] = MemoryLink::Pair(mtu, false);
    la_ = la;
    lb_ = lb;
    FaultOptions fb = faults;
    fb.seed = faults.seed + 7;
    fa_ = std::make_shared<FaultLink>(la, faults);
    fbl_ = std::make_shared<FaultLink>(lb, fb);
    tapA = std::make_shared<Tap>(fa_);
    tapB = std::make_shared<Tap>(fbl_);
    StackOptions oa = base, ob = base;
    oa.Link = tapA;
    ob.Link = tapB;
    oa.OnAccept = [this](EndpointPtr ep) { acceptedA.push_back(ep); };
    ob.OnAccept = [this](EndpointPtr ep) { acceptedB.push_back(ep); };
    oa.OnUDP = [this](netip::AddrPort, netip::AddrPort, std::vector<uint8_t> p) { udpA.push_back(std::move(p)); };
    ob.OnUDP = [this](netip::AddrPort, netip::AddrPort, std::vector<uint8_t> p) { udpB.push_back(std::move(p)); };
    A = Stack::New(oa);
    B = Stack::New(ob);
    // Packets A writes reach lb; B's reach la.
    lb->SetReceiver([this](std::span<const uint8_t> p) { B->Deliver(p); });
    la->SetReceiver([this](std::span<const uint8_t> p) { A->Deliver(p); });
  }
  ~Net() {
    A->Close();
    B->Close();
  }
  void Pump() {
    for (int i = 0; i < 100000; ++i) {
      fa_->Flush();
      fbl_->Flush();
      if (la_->Pump() + lb_->Pump() == 0) return;
    }
  }
  // Steps time by `step` until `d` passed or `done` holds.
  template <class F>
  bool RunUntil(clock::Duration d, F done, clock::Duration step = 1ms) {
    for (clock::Duration t{}; t < d; t += step) {
      Pump();
      if (done()) return true;
      clk_.Advance(step);
      A->Tick();
      B->Tick();
    }
    Pump();
    return done();
  }
  void Run(clock::Duration d) {
    RunUntil(d, [] { return false; });
  }

  clock::FakeClock clk_;
  clock::ScopedClock scoped_;
  std::shared_ptr<MemoryLink> la_, lb_;
  std::shared_ptr<FaultLink> fa_, fbl_;
  std::shared_ptr<Tap> tapA, tapB;
  StackPtr A, B;
  std::vector<EndpointPtr> acceptedA, acceptedB;
  std::vector<std::vector<uint8_t>> udpA, udpB;
};

// Moves `data` from a to b and back (the other direction carries `back`) and
// returns what each side read.
std::pair<std::vector<uint8_t>, std::vector<uint8_t>> Exchange(Net& n, Endpoint& a, Endpoint& b,
                                                               const std::vector<uint8_t>& data,
                                                               const std::vector<uint8_t>& back,
                                                               clock::Duration limit = 600s) {
  std::vector<uint8_t> gotB, gotA;
  size_t sentA = 0, sentB = 0;
  uint8_t buf[65536];
  n.RunUntil(limit, [&] {
    if (sentA < data.size()) {
      sentA += a.Write(std::span<const uint8_t>(data).subspan(sentA));
      if (sentA == data.size()) a.CloseWrite();
    }
    if (sentB < back.size()) {
      sentB += b.Write(std::span<const uint8_t>(back).subspan(sentB));
      if (sentB == back.size()) b.CloseWrite();
    }
    for (size_t k; (k = b.Read(buf)) > 0;) gotB.insert(gotB.end(), buf, buf + k);
    for (size_t k; (k = a.Read(buf)) > 0;) gotA.insert(gotA.end(), buf, buf + k);
    return a.Eof() && b.Eof();
  }, 2ms);
  return {gotB, gotA};
}

struct TransferCase {
  const char* name;
  FaultOptions faults;
  const char* a;
  const char* b;
};

class Transfer : public ::testing::TestWithParam<TransferCase> {};

TEST_P(Transfer, EveryByteArrivesOnceInOrder) {
  const auto& c = GetParam();
  Net n(c.faults);
  auto ep = n.A->Connect(AP(c.a), AP(c.b));
  ASSERT_TRUE(ep.ok());
  ASSERT_TRUE(n.RunUntil(60s, [&] { return !n.acceptedB.empty() && (*ep)->State() == TCPState::kEstablished; }));
  auto& b = *n.acceptedB[0];
  EXPECT_EQ(b.Local(), AP(c.b));
  EXPECT_EQ(b.Remote(), AP(c.a));
  EXPECT_TRUE((*ep)->SackEnabled());
  EXPECT_EQ((*ep)->SendScale(), 7);
  auto up = Random(3 << 20, 1), down = Random(1 << 20, 2);
  auto [gotB, gotA] = Exchange(n, **ep, b, up, down);
  EXPECT_TRUE(gotB == up) << gotB.size() << " of " << up.size() << " state " << StateName((*ep)->State()) << "/"
                          << StateName(b.State()) << " wnd " << (*ep)->SendWindow() << " cwnd "
                          << (*ep)->CongestionWindow() << " rto " << (*ep)->RTO().count();
  EXPECT_TRUE(gotA == down) << gotA.size() << " of " << down.size();
  if (gotB != up) {
    for (auto* tap : {n.tapA.get(), n.tapB.get()}) {
      size_t from = tap->sent.size() > 12 ? tap->sent.size() - 12 : 0;
      for (size_t i = from; i < tap->sent.size(); ++i) {
        auto x = ParseSeg(tap->sent[i].second);
        if (x) fprintf(stderr, "%s t=%lld seq=%u ack=%u len=%zu flags=%x win=%u size=%zu\n", tap == n.tapA.get() ? "A" : "B",
                       (long long)(tap->sent[i].first.time_since_epoch().count() / 1000000), x->tcp.seq, x->tcp.ack,
                       x->tcp.payload.size(), x->tcp.flags, x->tcp.window, tap->sent[i].second.size());
      }
    }
  }
  (*ep)->Close();
  b.Close();
  n.RunUntil(30s, [&] { return n.A->Stats().connections == 0 && n.B->Stats().connections == 0; });
  auto s = n.A->Stats();
  EXPECT_EQ(s.connections, 0u);
  EXPECT_EQ(n.B->Stats().connections, 0u);
  EXPECT_EQ(n.tapA->oversize + n.tapB->oversize, 0u);  // SACK blocks never push a segment over the MTU
  if (c.faults.loss > 0) {
    EXPECT_GT(s.retransmits + n.B->Stats().retransmits, 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Links, Transfer,
    ::testing::Values(TransferCase{"clean4", {}, "10.0.0.1:40000", "10.0.0.2:80"},
                      TransferCase{"clean6", {}, "[fd00::1]:40000", "[fd00::2]:443"},
                      TransferCase{"faulty4", {0.02, 0.02, 0.05, 1ms, 9}, "10.0.0.1:40001", "192.0.2.9:8080"},
                      TransferCase{"faulty6", {0.02, 0.02, 0.05, 5ms, 11}, "[fd00::1]:40001", "[2001:db8::9]:22"}),
    [](const auto& i) { return std::string(i.param.name); });

TEST(Stack, SimultaneousOpenAndClose) {
  Net n;
  auto a = n.A->Connect(AP("10.0.0.1:1000"), AP("10.0.0.2:2000"));
  auto b = n.B->Connect(AP("10.0.0.2:2000"), AP("10.0.0.1:1000"));
  ASSERT_TRUE(a.ok() && b.ok());
  ASSERT_TRUE(n.RunUntil(10s, [&] {
    return (*a)->State() == TCPState::kEstablished && (*b)->State() == TCPState::kEstablished;
  }));
  EXPECT_TRUE(n.acceptedA.empty() && n.acceptedB.empty());  // both were active
  std::vector<uint8_t> m{1, 2, 3};
  EXPECT_EQ((*a)->Write(m), 3u);
  n.Run(100ms);
  uint8_t buf[8];
  EXPECT_EQ((*b)->Read(buf), 3u);
  // Both FINs cross: both pass CLOSING into TIME-WAIT, then go.
  (*a)->Close();
  (*b)->Close();
  n.Pump();
  n.Run(10ms);
  EXPECT_EQ((*a)->State(), TCPState::kTimeWait);
  EXPECT_EQ((*b)->State(), TCPState::kTimeWait);
  n.Run(20s);
  EXPECT_EQ((*a)->State(), TCPState::kClosed);
  EXPECT_EQ(n.A->Stats().timeWait, 0u);
}

// The TIME-WAIT bound: each close past it ends the oldest, the newest stay
// until their time is up, and a new incarnation of a pair works meanwhile.
TEST(Stack, TimeWaitBoundEndsTheOldest) {
  StackOptions o;
  o.MaxTimeWait = 2;
  Net n({}, 1500, o);
  std::vector<EndpointPtr> active;
  for (int i = 0; i < 4; ++i) {
    std::string local = "10.0.0.1:" + std::to_string(1000 + i);
    auto a = n.A->Connect(AP(local.c_str()), AP("10.0.0.2:80"));
    ASSERT_TRUE(a.ok());
    ASSERT_TRUE(n.RunUntil(5s, [&] { return n.acceptedB.size() == static_cast<size_t>(i + 1); }));
    (*a)->Close();  // A closes first: A's side waits
    n.acceptedB.back()->Close();
    ASSERT_TRUE(n.RunUntil(5s, [&] { return (*a)->State() == TCPState::kTimeWait; }));
    active.push_back(*a);
    n.Run(1s);  // the entries are one second apart
  }
  EXPECT_EQ(n.A->Stats().timeWait, 2u);
  EXPECT_EQ(active[0]->State(), TCPState::kClosed);
  EXPECT_EQ(active[1]->State(), TCPState::kClosed);
  EXPECT_EQ(active[2]->State(), TCPState::kTimeWait);
  EXPECT_EQ(active[3]->State(), TCPState::kTimeWait);
  n.Run(o.TimeWait);
  EXPECT_EQ(active[3]->State(), TCPState::kClosed);
  EXPECT_EQ(n.A->Stats().timeWait, 0u);
  EXPECT_EQ(n.A->Stats().connections, 0u);
}

// One established connection from a crafted peer P (10.0.0.9:5555) to the
// stack B, with P's sequence state, to send crafted segments.
struct Crafted {
  Net n;
  netip::AddrPort p = AP("10.0.0.9:5555"), b = AP("10.0.0.2:80");
  uint32_t seq = 1000, ack = 0;
  Crafted() {
    std::vector<uint8_t> mssWs = {2, 4, 0x05, 0xb4, 3, 3, 2, 1, 4, 2};
    n.B->Deliver(Craft(p, b, seq, 0, kSyn, {}, 65535, mssWs));
    auto synack = ParseSeg(n.tapB->sent.back().second);
    ack = synack->tcp.seq + 1;
    ++seq;
    n.B->Deliver(Craft(p, b, seq, ack, kAck));
  }
  Endpoint& Ep() { return *n.acceptedB.at(0); }
  size_t Sent() const { return n.tapB->sent.size(); }
  std::optional<Parsed> Last() { return ParseSeg(n.tapB->sent.back().second); }
};

TEST(Stack, ResetAndChallengeRules) {
  struct Case {
    const char* name;
    int64_t seqOffset;  // from the next expected sequence
    uint8_t flags;
    bool resets;
    bool answers;  // a (challenge) ACK goes out
  } cases[] = {
      {"RST at the next sequence", 0, kRst, true, false},
      {"RST with ACK at the next sequence", 0, kRst | kAck, true, false},
      {"RST inside the window", 100, kRst, false, true},
      {"RST outside the window", 1 << 30, kRst, false, false},
      {"SYN in the window", 0, kSyn, false, true},
      {"SYN outside the window", 1 << 30, kSyn, false, true},
      {"data outside the window", 1 << 30, kAck, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Crafted x;
    ASSERT_EQ(x.n.acceptedB.size(), 1u);
    ASSERT_EQ(x.Ep().State(), TCPState::kEstablished);
    size_t before = x.Sent();
    std::vector<uint8_t> one{7};
    uint32_t s = x.seq + static_cast<uint32_t>(c.seqOffset);
    x.n.B->Deliver(Craft(x.p, x.b, s, x.ack, c.flags, (c.flags & kAck) && !(c.flags & kRst) ? one : std::vector<uint8_t>{}));
    EXPECT_EQ(x.Ep().State() == TCPState::kClosed, c.resets);
    EXPECT_EQ(x.Sent() > before, c.answers);
    if (c.answers) {
      auto last = x.Last();
      ASSERT_TRUE(last);
      EXPECT_EQ(last->tcp.flags, kAck);
      EXPECT_EQ(last->tcp.ack, x.seq);  // the ACK names what it really expects
    }
  }
}

TEST(Stack, ResetInEachState) {
  // A RST at the right sequence ends the connection in every synchronized state.
  for (int stage = 0; stage < 4; ++stage) {
    SCOPED_TRACE(stage);
    Crafted x;
    std::vector<uint8_t> data{1, 2, 3};
    if (stage >= 1) {  // CLOSE-WAIT: the peer's FIN
      x.n.B->Deliver(Craft(x.p, x.b, x.seq, x.ack, kFin | kAck));
      ++x.seq;
      EXPECT_EQ(x.Ep().State(), TCPState::kCloseWait);
    }
    if (stage >= 2) {  // LAST-ACK: our FIN
      x.Ep().Close();
      EXPECT_EQ(x.Ep().State(), TCPState::kLastAck);
    }
    if (stage == 3) {  // a RST in SYN-RECEIVED of a new connection
      auto p2 = AP("10.0.0.9:6666");
      x.n.B->Deliver(Craft(p2, x.b, 5000, 0, kSyn));
      EXPECT_EQ(x.n.B->Stats().halfOpen, 1u);
      x.n.B->Deliver(Craft(p2, x.b, 5001, 0, kRst));
      EXPECT_EQ(x.n.B->Stats().halfOpen, 0u);
      continue;
    }
    x.n.B->Deliver(Craft(x.p, x.b, x.seq, x.ack, kRst));
    EXPECT_EQ(x.Ep().State(), TCPState::kClosed);
  }
  // SYN-SENT: only a RST that acknowledges our SYN refuses the connection.
  Net n;
  n.tapA->blackhole = true;
  auto a = n.A->Connect(AP("10.0.0.1:1"), AP("10.0.0.2:2"));
  auto syn = ParseSeg(n.tapA->sent.back().second);
  n.A->Deliver(Craft(AP("10.0.0.2:2"), AP("10.0.0.1:1"), 0, syn->tcp.seq + 5, kRst | kAck));
  EXPECT_EQ((*a)->State(), TCPState::kSynSent);
  n.A->Deliver(Craft(AP("10.0.0.2:2"), AP("10.0.0.1:1"), 0, syn->tcp.seq + 1, kRst | kAck));
  EXPECT_EQ((*a)->State(), TCPState::kClosed);
  EXPECT_EQ((*a)->Err().Text(), "connection refused");
}

// Timestamps (RFC 7323) with a crafted peer that offers them: echoed, old
// ones refused (PAWS), and a port reused while the stack's side of the old
// connection waits in TIME-WAIT gets in by a newer timestamp, whatever its
// sequence number (as a kernel client reusing a TIME-WAIT port of its own sends).
TEST(Stack, TimestampsAreEchoedRefuseOldSegmentsAndLetAReusedPortIn) {
  auto tsOpt = [](uint32_t val, uint32_t ecr) {
    return std::vector<uint8_t>{1, 1, 8, 10, static_cast<uint8_t>(val >> 24), static_cast<uint8_t>(val >> 16),
                                static_cast<uint8_t>(val >> 8), static_cast<uint8_t>(val),
                                static_cast<uint8_t>(ecr >> 24), static_cast<uint8_t>(ecr >> 16),
                                static_cast<uint8_t>(ecr >> 8), static_cast<uint8_t>(ecr)};
  };
  Net n;
  auto p = AP("10.0.0.9:5555"), b = AP("10.0.0.2:80");
  auto synOpts = tsOpt(100, 0);
  synOpts.insert(synOpts.begin(), {2, 4, 0x05, 0xb4});
  n.B->Deliver(Craft(p, b, 1000, 0, kSyn, {}, 65535, synOpts));
  auto synack = ParseSeg(n.tapB->sent.back().second);
  ASSERT_TRUE(synack);
  ASSERT_TRUE(synack->tcp.options.timestamps);
  EXPECT_EQ(synack->tcp.options.tsEcr, 100u);
  uint32_t ack = synack->tcp.seq + 1, ours = synack->tcp.options.tsVal;
  n.B->Deliver(Craft(p, b, 1001, ack, kAck, {}, 65535, tsOpt(101, ours)));
  ASSERT_EQ(n.acceptedB.size(), 1u);
  auto& ep = *n.acceptedB[0];
  std::vector<uint8_t> one{7}, buf(16);
  n.B->Deliver(Craft(p, b, 1001, ack, kAck | kPsh, one, 65535, tsOpt(150, ours)));
  EXPECT_EQ(ep.Read(buf), 1u);
  // The ACK (delayed: the clock moves; nothing is pumped to stack A, which
  // would answer for the crafted peer) echoes the newest timestamp.
  n.clk_.Advance(100ms);
  n.B->Tick();
  auto last = ParseSeg(n.tapB->sent.back().second);
  ASSERT_TRUE(last && last->tcp.options.timestamps);
  EXPECT_EQ(last->tcp.options.tsEcr, 150u);
  // An older timestamp at the right sequence: refused with an ACK, not read.
  size_t before = n.tapB->sent.size();
  n.B->Deliver(Craft(p, b, 1002, ack, kAck | kPsh, one, 65535, tsOpt(120, ours)));
  EXPECT_EQ(ep.Read(buf), 0u);
  EXPECT_GT(n.tapB->sent.size(), before);
  // The stack closes first, then the peer: TIME-WAIT on the stack's side.
  ep.Close();
  auto fin = ParseSeg(n.tapB->sent.back().second);
  ASSERT_TRUE(fin);
  ASSERT_EQ(fin->tcp.flags, kFin | kAck);
  n.B->Deliver(Craft(p, b, 1002, fin->tcp.seq + 1, kAck | kFin, {}, 65535, tsOpt(160, ours)));
  ASSERT_EQ(ep.State(), TCPState::kTimeWait);
  // A new SYN from the same port with a lower sequence number and a newer
  // timestamp is a new connection.
  n.B->Deliver(Craft(p, b, 500, 0, kSyn, {}, 65535, tsOpt(170, 0)));
  auto again = ParseSeg(n.tapB->sent.back().second);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->tcp.flags, kSyn | kAck);
  EXPECT_EQ(again->tcp.ack, 501u);
  EXPECT_EQ(n.B->Stats().halfOpen, 1u);
  // A peer that offers none gets none.
  n.B->Deliver(Craft(AP("10.0.0.9:6666"), b, 1, 0, kSyn));
  auto plain = ParseSeg(n.tapB->sent.back().second);
  ASSERT_TRUE(plain);
  EXPECT_FALSE(plain->tcp.options.timestamps);
}

// With its receive window closed, the stack still takes the ACK and window of
// a segment that starts past that window (a peer's pure ACK carries the highest
// sequence it sent, bytes the closed window refused among them). Before, the
// ACK was dropped with the segment: the stack resent its data for good while
// the peer acknowledged it, and the two stalled (a 32 MiB echo hung).
TEST(Stack, AClosedReceiveWindowStillTakesAcknowledgements) {
  StackOptions o;
  o.InitialReceiveWindow = o.ReceiveBuffer = 1000;
  Net n({}, 1500, o);
  auto p = AP("10.0.0.9:5555"), b = AP("10.0.0.2:80");
  n.B->Deliver(Craft(p, b, 1000, 0, kSyn, {}, 65535, {2, 4, 0x05, 0xb4}));
  auto synack = ParseSeg(n.tapB->sent.back().second);
  ASSERT_TRUE(synack);
  uint32_t ack = synack->tcp.seq + 1;
  n.B->Deliver(Craft(p, b, 1001, ack, kAck));
  ASSERT_EQ(n.acceptedB.size(), 1u);
  auto& ep = *n.acceptedB[0];
  std::vector<uint8_t> fill(1000, 1), more(10, 2);
  n.B->Deliver(Craft(p, b, 1001, ack, kAck, fill));  // the window is full now
  ASSERT_EQ(ep.Write(more), more.size());
  auto sent = ParseSeg(n.tapB->sent.back().second);
  ASSERT_TRUE(sent);
  ASSERT_EQ(sent->tcp.payload.size(), more.size());
  EXPECT_EQ(sent->tcp.window, 0);
  // The peer acknowledges the 10 bytes on a segment that starts 500 past the window.
  n.B->Deliver(Craft(p, b, 2001 + 500, ack + 10, kAck, {}, 777));
  EXPECT_EQ(ep.SendWindow(), 777u);
  uint64_t before = n.B->Stats().retransmits;
  for (int i = 0; i < 300; ++i) {  // 3 s: past any retransmission timeout; nothing is pumped to A
    n.clk_.Advance(10ms);
    n.B->Tick();
  }
  EXPECT_EQ(n.B->Stats().retransmits, before);
}

TEST(Stack, NoConnectionAnswersWithReset) {
  Net n;
  std::vector<uint8_t> d{1, 2};
  n.B->Deliver(Craft(AP("10.0.0.9:1"), AP("10.0.0.2:2"), 100, 777, kAck, d));
  auto r = ParseSeg(n.tapB->sent.back().second);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->tcp.flags, kRst);
  EXPECT_EQ(r->tcp.seq, 777u);
  n.B->Deliver(Craft(AP("10.0.0.9:1"), AP("10.0.0.2:2"), 100, 0, kFin, d));
  r = ParseSeg(n.tapB->sent.back().second);
  EXPECT_EQ(r->tcp.flags, kRst | kAck);
  EXPECT_EQ(r->tcp.ack, 103u);
  size_t before = n.tapB->sent.size();
  n.B->Deliver(Craft(AP("10.0.0.9:1"), AP("10.0.0.2:2"), 100, 0, kRst));
  EXPECT_EQ(n.tapB->sent.size(), before);  // never a RST for a RST
}

TEST(Stack, RetransmissionBacksOff) {
  Net n;
  n.tapA->blackhole = true;
  auto a = n.A->Connect(AP("10.0.0.1:1"), AP("10.0.0.2:2"));
  ASSERT_TRUE(a.ok());
  n.RunUntil(200s, [&] { return (*a)->State() == TCPState::kClosed; }, 10ms);
  auto& s = n.tapA->sent;
  ASSERT_EQ(s.size(), 6u);  // the SYN and five retries
  for (size_t i = 1; i < s.size(); ++i) {
    auto gap = std::chrono::duration_cast<std::chrono::milliseconds>(s[i].first - s[i - 1].first).count();
    EXPECT_NEAR(gap, 1000 << (i - 1), 20) << i;
  }
  EXPECT_EQ((*a)->Err().Text(), "connection timed out");

  // Established: the first RTO comes from the measured round trip, then doubles.
  Net m(FaultOptions{0, 0, 0, 50ms, 1});
  auto c = m.A->Connect(AP("10.0.0.1:1"), AP("10.0.0.2:2"));
  ASSERT_TRUE(m.RunUntil(5s, [&] { return !m.acceptedB.empty(); }));
  std::vector<uint8_t> d(100, 1);
  (*c)->Write(d);
  m.Run(1s);
  auto rto = (*c)->RTO();
  EXPECT_GE(rto, 200ms);
  EXPECT_LE(rto, 600ms);
  m.tapA->blackhole = true;
  size_t before = m.tapA->sent.size();
  (*c)->Write(d);
  m.Run(5s);
  std::vector<clock::MonoTime> times;
  for (size_t i = before; i < m.tapA->sent.size(); ++i) times.push_back(m.tapA->sent[i].first);
  ASSERT_GE(times.size(), 4u);
  for (size_t i = 2; i + 1 < times.size(); ++i) {
    double r = std::chrono::duration<double>(times[i + 1] - times[i]).count() /
               std::chrono::duration<double>(times[i] - times[i - 1]).count();
    EXPECT_NEAR(r, 2.0, 0.1) << i;
  }
}

TEST(Stack, CubicFollowsItsFormula) {
  // W(t) = C (t - K)^3 + Wmax with K = cbrt(Wmax (1 - beta) / C).
  struct Case {
    double wmax, t, want;
  } cases[] = {
      {100, 0, 70},                                   // right after the reduction: beta * Wmax
      {100, std::cbrt(100 * 0.3 / 0.4), 100},         // at K the window is Wmax again
      {100, std::cbrt(100 * 0.3 / 0.4) + 2, 103.2},   // then grows by C t^3
      {10, 0, 7},
  };
  for (const auto& c : cases) EXPECT_NEAR(CubicWindow(c.t, c.wmax), c.want, 1e-6);

  // The controller: a loss at W gives beta W, then the window climbs back to W
  // around K and past it, as the formula says.
  // The controller, on a 100 ms round trip where the cubic curve rules (not
  // the Reno-friendly estimate): a loss at W gives beta W, then the window
  // follows the curve back to W around K and past it.
  clock::FakeClock clk;
  auto cc = NewCongestion("cubic", 1000);
  auto now = clk.Mono();
  while (cc->Window() < 1000 * 1000) cc->OnAck(1000, now, 100ms);
  uint32_t w = cc->Window();
  cc->OnFastLoss(w, now);
  cc->OnRecoveryEnd();
  EXPECT_NEAR(cc->Window(), 0.7 * w, 1000);
  double wmax = w / 1000.0, k = std::cbrt(wmax * 0.3 / 0.4);
  for (double t = 0; t < k + 2; t += 0.1) {
    now += 100ms;
    uint32_t win = cc->Window();
    for (uint32_t a = 0; a < win; a += 1000) cc->OnAck(1000, now, 100ms);
    double want = CubicWindow(t + 0.1 + 0.1, wmax);
    if (t > 1) {
      EXPECT_NEAR(cc->Window() / 1000.0, want, want * 0.03) << t;
    }
  }
  auto reno = NewCongestion("newreno", 1000);
  uint32_t r0 = reno->Window();
  reno->OnAck(1000, now, 10ms);
  EXPECT_EQ(reno->Window(), r0 + 1000);  // slow start
  reno->OnTimeout(50000, now);
  EXPECT_EQ(reno->Window(), 1000u);
  EXPECT_EQ(reno->SlowStartThreshold(), 25000u);
}

TEST(Stack, ZeroWindowPersistsThenResumes) {
  StackOptions o;
  o.ReceiveBuffer = 64 << 10;
  Net n({}, 1500, o);
  auto a = n.A->Connect(AP("10.0.0.1:1"), AP("10.0.0.2:2"));
  ASSERT_TRUE(n.RunUntil(5s, [&] { return !n.acceptedB.empty(); }));
  auto& b = *n.acceptedB[0];
  auto data = Random(1 << 20, 5);
  size_t sent = 0;
  // The reader stops: the window closes and the sender probes.
  n.RunUntil(5s, [&] {
    sent += (*a)->Write(std::span<const uint8_t>(data).subspan(sent));
    return false;
  }, 10ms);
  EXPECT_EQ((*a)->SendWindow(), 0u);
  size_t probes = 0;
  for (auto& [t, p] : n.tapA->sent) {
    auto s = ParseSeg(p);
    if (s && s->tcp.payload.empty() && s->tcp.flags == kAck && t > n.tapA->sent.front().first + 1s) ++probes;
  }
  EXPECT_GE(probes, 2u);
  EXPECT_EQ((*a)->State(), TCPState::kEstablished);
  // It resumes: everything arrives.
  std::vector<uint8_t> got;
  uint8_t buf[4096];
  ASSERT_TRUE(n.RunUntil(60s, [&] {
    if (sent < data.size()) sent += (*a)->Write(std::span<const uint8_t>(data).subspan(sent));
    for (size_t k; (k = b.Read(buf)) > 0;) got.insert(got.end(), buf, buf + k);
    return got.size() == data.size();
  }, 10ms));
  EXPECT_TRUE(got == data);
}

TEST(Stack, KeepAliveProbesAnIdleConnectionAndEndsItWhenUnanswered) {
  StackOptions o;
  o.KeepAliveIdle = 10s;
  o.KeepAliveInterval = 1s;
  o.KeepAliveProbes = 3;
  Net n({}, 1500, o);
  auto a = n.A->Connect(AP("10.0.0.1:1"), AP("10.0.0.2:2"));
  ASSERT_TRUE(n.RunUntil(5s, [&] { return !n.acceptedB.empty(); }));
  // Answered: every probe gets an ACK and the connection stays.
  auto start = clock::Mono();
  n.Run(35s);
  size_t answered = 0;
  for (auto& [t, p] : n.tapA->sent) {
    auto s = ParseSeg(p);
    if (t > start && s && s->tcp.flags == kAck && s->tcp.payload.empty()) ++answered;
  }
  EXPECT_GE(answered, 3u);  // about one per idle period, from each side's probes and answers
  EXPECT_EQ((*a)->State(), TCPState::kEstablished);
  EXPECT_EQ(n.acceptedB[0]->State(), TCPState::kEstablished);
  // The peer goes silent: three probes a second apart, then the end.
  n.tapB->blackhole = true;
  auto silent = clock::Mono();
  ASSERT_TRUE(n.RunUntil(20s, [&] { return static_cast<bool>((*a)->Err()); }, 10ms));
  EXPECT_EQ((*a)->Err().Text(), "connection timed out");
  EXPECT_GE(clock::Mono() - silent, 3s);
  EXPECT_LE(clock::Mono() - silent, 14s);
  size_t unanswered = 0;
  bool reset = false;
  for (auto& [t, p] : n.tapA->sent) {
    auto s = ParseSeg(p);
    if (t < silent || !s) continue;
    if (s->tcp.flags & kRst) reset = true;
    else if (s->tcp.flags == kAck && s->tcp.payload.empty()) ++unanswered;
  }
  EXPECT_EQ(unanswered, 3u);
  EXPECT_TRUE(reset);
}

TEST(Stack, ReceiveWindowGrowsWhileTheReaderKeepsUpAndNotWhenItStops) {
  for (bool reading : {true, false}) {
    SCOPED_TRACE(reading ? "reader keeps up" : "reader stopped");
    StackOptions o;
    o.InitialReceiveWindow = 64 << 10;
    o.ReceiveBuffer = 4 << 20;
    FaultOptions f;
    f.delay = 10ms;
    Net n(f, 1500, o);
    auto a = n.A->Connect(AP("10.0.0.1:1"), AP("10.0.0.2:2"));
    ASSERT_TRUE(n.RunUntil(5s, [&] { return !n.acceptedB.empty(); }));
    auto& b = *n.acceptedB[0];
    EXPECT_EQ(b.ReceiveWindow(), 64u << 10);
    auto data = Random(8 << 20, 3);
    size_t sent = 0, got = 0;
    uint8_t buf[65536];
    n.RunUntil(20s, [&] {
      sent += (*a)->Write(std::span<const uint8_t>(data).subspan(sent));
      if (reading)
        for (size_t k; (k = b.Read(buf)) > 0;) got += k;
      return got == data.size();
    }, 2ms);
    uint32_t widest = 0;
    for (auto& [t, p] : n.tapB->sent) {
      auto s = ParseSeg(p);
      if (s && !(s->tcp.flags & kSyn)) widest = std::max(widest, static_cast<uint32_t>(s->tcp.window) << 7);
    }
    if (reading) {
      EXPECT_EQ(got, data.size());
      EXPECT_EQ(b.ReceiveWindow(), 4u << 20);  // the cap
      EXPECT_GT(widest, 1u << 20);
    } else {
      EXPECT_EQ(b.ReceiveWindow(), 64u << 10);
      EXPECT_LE(widest, 64u << 10);
    }
  }
}

TEST(Stack, IdleConnectionsHoldNoBufferBlocks) {
  Net n;
  auto a = n.A->Connect(AP("10.0.0.1:1"), AP("10.0.0.2:2"));
  ASSERT_TRUE(n.RunUntil(5s, [&] { return !n.acceptedB.empty(); }));
  auto& b = *n.acceptedB[0];
  auto data = Random(3 << 20, 9);
  size_t sent = 0;
  std::vector<uint8_t> got;
  uint8_t buf[70000];
  size_t heldMidway = 0;
  ASSERT_TRUE(n.RunUntil(60s, [&] {
    if (sent < data.size()) sent += (*a)->Write(std::span<const uint8_t>(data).subspan(sent));
    heldMidway = std::max(heldMidway, n.A->Stats().bufferBlocks);
    // Reads of odd sizes, so that they end inside blocks.
    for (size_t k; (k = b.Read(std::span<uint8_t>(buf, 1000 + got.size() % 60000))) > 0;)
      got.insert(got.end(), buf, buf + k);
    return got.size() == data.size();
  }, 2ms));
  EXPECT_TRUE(got == data);
  EXPECT_GT(heldMidway, 0u);
  n.Run(1s);  // everything acknowledged; the connection stays open and idle
  EXPECT_EQ((*a)->State(), TCPState::kEstablished);
  EXPECT_EQ(n.A->Stats().bufferBlocks, 0u);
  EXPECT_EQ(n.B->Stats().bufferBlocks, 0u);
}

TEST(Stack, WithTheLinksOffloadItSendsPacketsOfWholeSegments) {
  // The links carry what the offload hands them whole; the stacks see a 1500-byte MTU.
  Net n({}, 65535);
  n.tapA->mtu = n.tapB->mtu = 1500;
  n.tapA->gso = true;
  auto a = n.A->Connect(AP("10.0.0.1:1"), AP("10.0.0.2:2"));
  ASSERT_TRUE(n.RunUntil(5s, [&] { return !n.acceptedB.empty(); }));
  auto& b = *n.acceptedB[0];
  auto data = Random((4 << 20) + 333, 4);
  auto [got, back] = Exchange(n, **a, b, data, {});
  EXPECT_TRUE(got == data);
  ASSERT_FALSE(n.tapA->segments.empty());
  const size_t mss = 1460 - 12, headers = 40 + 12;  // both ends send timestamps
  size_t whole = 0;
  for (auto [size, seg] : n.tapA->segments) {
    EXPECT_EQ(seg, mss);
    EXPECT_LE(size, 65535u);
    EXPECT_GT(size, 1500u);
    if ((size - headers) % mss == 0) ++whole;
  }
  // Whole segments but for a packet that ends the data.
  EXPECT_GE(whole + 2, n.tapA->segments.size());
  EXPECT_EQ(n.tapB->segments.size(), 0u);  // B's link has no offload
}

TEST(Stack, FragmentsBothWays) {
  Net n({}, 1500);
  // A UDP datagram over the MTU leaves fragmented and arrives whole.
  auto big = Random(20000, 3);
  ASSERT_FALSE(n.A->SendUDP(AP("10.0.0.1:53"), AP("10.0.0.2:53"), big));
  size_t frags = 0;
  for (auto& [t, p] : n.tapA->sent) frags += p.size() <= 1500;
  EXPECT_EQ(frags, 14u);
  ASSERT_FALSE(n.A->SendUDP(AP("[fd00::1]:53"), AP("[fd00::2]:53"), big));
  n.Pump();
  ASSERT_EQ(n.udpB.size(), 2u);
  EXPECT_TRUE(n.udpB[0] == big);
  EXPECT_TRUE(n.udpB[1] == big);
  EXPECT_EQ(n.B->Stats().reassemblyBytes, 0u);

  // A big echo request comes back whole (B answers it itself).
  std::vector<uint8_t> echo(8 + 20000, 0x5a);
  echo[0] = 8;
  echo[1] = echo[2] = echo[3] = 0;
  echo[4] = 0x12, echo[5] = 0x34;
  uint16_t sum = Checksum(echo);
  echo[2] = static_cast<uint8_t>(sum >> 8), echo[3] = static_cast<uint8_t>(sum);
  std::vector<std::vector<uint8_t>> other;
  StackOptions o;
  Net m;
  // A second stack that hands ICMP up instead.
  auto [l1, l2] = MemoryLink::Pair(1500, false);
  o.Link = l1;
  o.OnOther = [&](std::vector<uint8_t> d) { other.push_back(std::move(d)); };
  auto s = Stack::New(o);
  l1->SetReceiver([&](std::span<const uint8_t> p) { s->Deliver(p); });
  StackOptions o2;
  o2.Link = l2;
  auto responder = Stack::New(o2);
  l2->SetReceiver([&](std::span<const uint8_t> p) { responder->Deliver(p); });
  ASSERT_FALSE(s->SendIP(BuildIP(*netip::ParseAddr("10.0.0.1"), *netip::ParseAddr("10.0.0.2"), kProtoICMP, echo)));
  while (l1->Pump() + l2->Pump() > 0) {
  }
  ASSERT_EQ(other.size(), 1u);
  auto h = ParseIP(other[0]);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->totalLength, 20u + echo.size());
  EXPECT_EQ(other[0][20], 0);  // an echo reply
  EXPECT_EQ(h->src.String(), "10.0.0.2");
}

TEST(Stack, ReassemblyDropsOverlapsAndStaysBounded) {
  auto src = *netip::ParseAddr("10.0.0.1"), dst = *netip::ParseAddr("10.0.0.2");
  auto dg = BuildIP(src, dst, kProtoUDP, Random(4000, 1));
  auto frags = Fragment(dg, *ParseIP(dg), 1500, 77);
  ASSERT_EQ(frags.size(), 3u);
  Reassembler r;
  auto now = clock::MonoTime{} + 1s;
  // An overlapping copy of the second fragment's start ends the datagram.
  EXPECT_FALSE(r.Add(frags[0], *ParseIP(frags[0]), now));
  auto overlap = frags[0];
  overlap[6] = 0x20, overlap[7] = 100;  // offset 800, more fragments
  overlap[10] = overlap[11] = 0;
  uint16_t c = Checksum(std::span<const uint8_t>(overlap).subspan(0, 20));
  overlap[10] = static_cast<uint8_t>(c >> 8), overlap[11] = static_cast<uint8_t>(c);
  EXPECT_FALSE(r.Add(overlap, *ParseIP(overlap), now));
  EXPECT_EQ(r.Pending(), 0u);
  for (auto& f : frags) (void)f;
  EXPECT_FALSE(r.Add(frags[1], *ParseIP(frags[1]), now));
  EXPECT_FALSE(r.Add(frags[2], *ParseIP(frags[2]), now));
  EXPECT_TRUE(r.Add(frags[0], *ParseIP(frags[0]), now));
  // A flood of first fragments: bounded in count and bytes, gone after the time-out.
  for (uint32_t id = 0; id < 5000; ++id) {
    auto f = Fragment(dg, *ParseIP(dg), 1500, id);
    r.Add(f[0], *ParseIP(f[0]), now);
  }
  EXPECT_LE(r.Pending(), Reassembler::kMaxDatagrams);
  EXPECT_LE(r.Bytes(), Reassembler::kMaxBytes);
  r.Expire(now + 31s);
  EXPECT_EQ(r.Pending(), 0u);
  EXPECT_EQ(r.Bytes(), 0u);
}

TEST(Stack, SynFloodIsCapped) {
  StackOptions o;
  o.MaxHalfOpen = 100;
  Net n({}, 1500, o);
  for (uint32_t i = 0; i < 1000; ++i)
    n.B->Deliver(Craft(netip::AddrPort(*netip::ParseAddr("10.1.0.1"), static_cast<uint16_t>(1000 + i)),
                       AP("10.0.0.2:80"), i * 7, 0, kSyn));
  auto s = n.B->Stats();
  EXPECT_EQ(s.halfOpen, 100u);
  EXPECT_EQ(s.droppedSyns, 900u);
  // They time out and the room comes back.
  n.Run(70s);
  EXPECT_EQ(n.B->Stats().halfOpen, 0u);
  EXPECT_EQ(n.B->Stats().connections, 0u);
}

TEST(Stack, InitialSequenceNumbersAreUnpredictable) {
  Net n;
  std::vector<uint32_t> isn;
  for (uint16_t port = 1; port <= 50; ++port) {
    n.B->Deliver(Craft(netip::AddrPort(*netip::ParseAddr("10.1.0.1"), port), AP("10.0.0.2:80"), 1, 0, kSyn));
    isn.push_back(ParseSeg(n.tapB->sent.back().second)->tcp.seq);
  }
  // Neighbouring pairs at the same instant share no simple relation.
  int close = 0;
  for (size_t i = 1; i < isn.size(); ++i) close += std::abs(static_cast<int64_t>(isn[i]) - isn[i - 1]) < 65536;
  EXPECT_LE(close, 1);
}

// The word-at-a-time sum against the plain big-endian one, over every length
// and start offset an eight-byte load can meet, with and without a carried sum.
TEST(Stack, ChecksumMatchesBytewiseSum) {
  auto data = Random(64, 4);
  data[0] = data[1] = 0xff;
  for (size_t off = 0; off < 8; ++off) {
    for (size_t len = 0; off + len <= data.size(); ++len) {
      for (uint32_t carried : {0u, 1u, 0xfffeu, 0x1fffeu}) {
        std::span<const uint8_t> d(data.data() + off, len);
        uint64_t acc = carried;
        for (size_t i = 0; i < len; i += 2) acc += (uint32_t{d[i]} << 8) | (i + 1 < len ? d[i + 1] : 0);
        while (acc >> 16) acc = (acc & 0xffff) + (acc >> 16);
        ASSERT_EQ(PartialChecksum(d, carried), acc) << off << "+" << len << " carried " << carried;
      }
    }
  }
  std::vector<uint8_t> ones(4096, 0xff);
  EXPECT_EQ(PartialChecksum(ones), 0xffffu);
  EXPECT_EQ(Checksum(std::vector<uint8_t>(10, 0)), 0xffff);
}

TEST(Stack, OptionParserTable) {
  struct Case {
    std::vector<uint8_t> bytes;
    bool ok;
    uint16_t mss;
    int ws;
    bool sack;
    int blocks;
  } cases[] = {
      {{}, true, 0, -1, false, 0},
      {{2, 4, 5, 0xb4, 1, 3, 3, 7, 4, 2}, true, 1460, 7, true, 0},
      {{3, 3, 20}, true, 0, 14, false, 0},  // shifts above 14 count as 14
      {{5, 10, 0, 0, 0, 1, 0, 0, 0, 2}, true, 0, -1, false, 1},
      {{0, 2, 4}, true, 0, -1, false, 0},   // the end of the list stops reading
      {{2, 4, 5}, false, 0, -1, false, 0},  // runs past the end
      {{2, 1}, false, 0, -1, false, 0},     // a length below 2
      {{2, 5, 1, 2, 3}, false, 0, -1, false, 0},
      {{5, 2}, false, 0, -1, false, 0},
      {{99, 3, 0}, true, 0, -1, false, 0},  // unknown kinds are skipped
  };
  for (const auto& c : cases) {
    TCPOptions o;
    EXPECT_EQ(ParseTCPOptions(c.bytes, o), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(o.mss, c.mss);
    EXPECT_EQ(o.windowScale, c.ws);
    EXPECT_EQ(o.sackPermitted, c.sack);
    EXPECT_EQ(o.sackCount, c.blocks);
  }
}

TEST(Stack, OutOfOrderSegmentsAreSackedAndJoined) {
  Crafted x;
  auto d1 = Random(1000, 1), d2 = Random(1000, 2), d3 = Random(1000, 3);
  // Third, then second, then first.
  x.n.B->Deliver(Craft(x.p, x.b, x.seq + 2000, x.ack, kAck, d3));
  auto dup = x.Last();
  EXPECT_EQ(dup->tcp.ack, x.seq);
  ASSERT_EQ(dup->tcp.options.sackCount, 1);
  EXPECT_EQ(dup->tcp.options.sack[0].first, x.seq + 2000);
  EXPECT_EQ(dup->tcp.options.sack[0].second, x.seq + 3000);
  x.n.B->Deliver(Craft(x.p, x.b, x.seq + 1000, x.ack, kAck, d2));
  uint8_t buf[4000];
  EXPECT_EQ(x.Ep().Read(buf), 0u);
  x.n.B->Deliver(Craft(x.p, x.b, x.seq, x.ack, kAck, d1));
  EXPECT_EQ(x.Last()->tcp.ack, x.seq + 3000);
  ASSERT_EQ(x.Ep().Read(buf), 3000u);
  EXPECT_TRUE(std::equal(d1.begin(), d1.end(), buf));
  EXPECT_TRUE(std::equal(d2.begin(), d2.end(), buf + 1000));
  EXPECT_TRUE(std::equal(d3.begin(), d3.end(), buf + 2000));
}


}  // namespace
}  // namespace core::netstack
