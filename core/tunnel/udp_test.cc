#include "core/tunnel/udp.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "core/common/clock/clock.h"
#include "core/common/runtime/channel.h"
#include "core/common/runtime/runtime.h"
#include "core/common/runtime/sync.h"
#include "core/component/resolver/resolver.h"
#include "core/tunnel/testing.h"
#include "core/tunnel/tunnel.h"
#include "tests/support/wait.h"

namespace core::tunnel {
namespace udp_test {

using constant::Metadata;
using constant::MetadataPtr;
using testing::CaptureLog;
using testing::FakeProxy;
using testing::Lines;

std::vector<uint8_t> Bytes(const std::string& s) { return {s.begin(), s.end()}; }
std::string Text(std::span<const uint8_t> b) { return {b.begin(), b.end()}; }

// Replies the tunnel wrote back to the client: the payload and the source it was given.
struct WrittenBack {
  std::string data;
  std::string from;
};

// An inbound datagram; remembers whether it was dropped and records write-backs.
class FakePacket final : public constant::UDPPacket {
 public:
  FakePacket(std::string data, std::string src, std::shared_ptr<runtime::Channel<WrittenBack>> back)
      : data_(Bytes(data)), src_(netip::NewUDPAddr(*netip::ParseAddr(src.substr(0, src.rfind(':'))),
                                                   static_cast<uint16_t>(std::stoi(src.substr(src.rfind(':') + 1))))),
        back_(std::move(back)) {}
  std::span<const uint8_t> Data() const override { return data_; }
  void Drop() override { ++drops; }
  network::AddrPtr LocalAddr() const override { return src_; }
  network::awaitable<network::IOResult> WriteBack(std::span<const uint8_t> b, network::AddrPtr addr) override {
    if (back_) back_->TrySend(WrittenBack{Text(b), addr ? addr->String() : "<nil>"});
    co_return network::IOResult{b.size(), Error()};
  }
  std::atomic<int> drops{0};

 private:
  std::vector<uint8_t> data_;
  network::AddrPtr src_;
  std::shared_ptr<runtime::Channel<WrittenBack>> back_;
};

// An outbound packet flow: records what is sent, hands out scripted replies,
// honours its read deadline on the process clock.
class FakePacketConn final : public constant::PacketConn {
 public:
  struct Sent {
    std::string data;
    std::string to;
  };
  struct Reply {
    std::string data;
    network::AddrPtr from;
  };
  runtime::Channel<Sent> sent{100000};
  runtime::Channel<Reply> replies{1000};
  std::atomic<bool> closed{false};

  void AppendToChains(const constant::ProxyAdapter&) override {}
  constant::Chain Chains() const override { return {"fake"}; }
  constant::Chain ProviderChains() const override { return {""}; }
  std::string RemoteDestination() const override { return ""; }
  Error Close() override {
    closed = true;
    replies.Close();
    return Error();
  }
  network::AddrPtr LocalAddr() const override { return nullptr; }
  Error SetReadDeadline(network::Time t) override {
    std::lock_guard lock(mu_);
    deadline_ = t;
    return Error();
  }
  Error SetWriteDeadline(network::Time) override { return Error(); }
  network::awaitable<network::ReadFromResult> ReadFrom(std::span<uint8_t>) override {
    co_return network::ReadFromResult{0, nullptr, Error::New("not used")};
  }
  network::awaitable<network::IOResult> WriteTo(std::span<const uint8_t> p, network::AddrPtr addr) override {
    sent.TrySend(Sent{Text(p), addr ? addr->String() : "<nil>"});
    co_return network::IOResult{p.size(), Error()};
  }
  network::awaitable<Error> ResolveUDP(Context, MetadataPtr m) override {
    if (m->Host == "resolve.me") m->DstIP = *netip::ParseAddr("10.0.0.9");
    co_return Error();
  }
  network::awaitable<constant::WaitReadFromResult> WaitReadFrom() override {
    network::Time d;
    {
      std::lock_guard lock(mu_);
      d = deadline_;
    }
    Context ctx = Background();
    CancelFunc cancel = [] {};
    if (!network::IsZero(d)) std::tie(ctx, cancel) = WithTimeout(Background(), d - clock::Now());
    Result<Reply> r = co_await replies.Receive(ctx);
    cancel();
    if (!r) co_return constant::WaitReadFromResult{buf::Buffer(), nullptr,
                                                   Is(r.error(), ErrContextDeadline) ? ErrDeadlineExceeded : ErrNetClosing};
    // An empty datagram may come without a buffer at all.
    if (r->data.empty()) co_return constant::WaitReadFromResult{buf::Buffer(), r->from, Error()};
    buf::Buffer b = buf::Buffer::NewSize(r->data.size());
    auto room = b.Extend(r->data.size());
    std::copy(r->data.begin(), r->data.end(), room.begin());
    co_return constant::WaitReadFromResult{std::move(b), r->from, Error()};
  }

 private:
  std::mutex mu_;
  network::Time deadline_{};
};

// Trackers count into their manager by plain pointer, and a flow's task may still
// count a datagram for a moment after the world has closed it: the manager of each
// world lives as long as the process, as the global one does.
std::shared_ptr<statistic::Manager> ProcessLongManager() {
  static std::mutex mu;
  static std::vector<std::shared_ptr<statistic::Manager>> kept;
  auto m = std::make_shared<statistic::Manager>(1);
  std::lock_guard lk(mu);
  kept.push_back(m);
  return m;
}

// The tunnel with a DIRECT whose packet flows are FakePacketConns; the set-up
// can be held until released.
struct UDPWorld {
  std::shared_ptr<Tunnel> t = std::make_shared<Tunnel>();
  std::shared_ptr<FakeProxy> direct = std::make_shared<FakeProxy>("DIRECT", constant::Direct);
  std::shared_ptr<statistic::Manager> manager = ProcessLongManager();
  std::shared_ptr<runtime::Channel<WrittenBack>> back = std::make_shared<runtime::Channel<WrittenBack>>(100000);
  std::shared_ptr<runtime::Event> release = std::make_shared<runtime::Event>();
  std::shared_ptr<std::vector<std::shared_ptr<FakePacketConn>>> conns =
      std::make_shared<std::vector<std::shared_ptr<FakePacketConn>>>();
  std::shared_ptr<std::mutex> connsMu = std::make_shared<std::mutex>();
  std::shared_ptr<std::vector<MetadataPtr>> dialed = std::make_shared<std::vector<MetadataPtr>>();

  explicit UDPWorld(bool held = false) {
    if (!held) release->Set();
    t->SetManager(manager.get());
    auto rel = release;
    auto cs = conns;
    auto mu = connsMu;
    auto ds = dialed;
    direct->listen = [rel, cs, mu, ds](Context, MetadataPtr m) -> network::awaitable<Result<constant::PacketConnPtr>> {
      co_await rel->Wait();
      auto c = std::make_shared<FakePacketConn>();
      {
        std::lock_guard lock(*mu);
        cs->push_back(c);
        ds->push_back(m);
      }
      co_return constant::PacketConnPtr(c);
    };
    ProxyMap m{{"DIRECT", direct}, {"GLOBAL", direct}};
    runtime::RunSync(t->UpdateProxies(m, {}));
    t->OnRunning();
  }
  ~UDPWorld() {
    // End every flow so no task outlives the test.
    release->Set();
    manager->Range([](const statistic::TrackerPtr& tr) {
      tr->Close();
      return true;
    });
    ::core::testsupport::WaitUntil([&]() -> bool { return manager->Count() == 0; },
                                   std::chrono::milliseconds(2000), std::chrono::milliseconds(1));
  }
  std::shared_ptr<FakePacketConn> Conn(size_t i) {
    for (int n = 0; n < 5000; ++n) {
      {
        std::lock_guard lock(*connsMu);
        if (conns->size() > i) return (*conns)[i];
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return nullptr;
  }
  std::shared_ptr<FakePacket> Packet(std::string data, std::string src = "127.0.0.1:40000") {
    return std::make_shared<FakePacket>(std::move(data), std::move(src), back);
  }
  static MetadataPtr Md(std::string dst, uint16_t port = 53, std::string src = "127.0.0.1:40000") {
    auto m = std::make_shared<Metadata>();
    m->NetWork = constant::UDP;
    m->Type = constant::TUNNEL;
    m->DstIP = *netip::ParseAddr(dst);
    m->DstPort = port;
    m->SrcIP = *netip::ParseAddr(src.substr(0, src.rfind(':')));
    m->SrcPort = static_cast<uint16_t>(std::stoi(src.substr(src.rfind(':') + 1)));
    return m;
  }
  // The flow dispatch of a worker, run directly.
  void Dispatch(const std::shared_ptr<FakePacket>& p, MetadataPtr m) {
    runtime::RunSync(t->HandleUDPConn(constant::NewPacketAdapter(p, std::move(m))));
  }
  template <class T>
  static std::optional<T> Next(runtime::Channel<T>& ch) {
    auto [ctx, cancel] = WithTimeout(Background(), std::chrono::seconds(10));
    Result<T> r = runtime::RunSync(ch.Receive(ctx));
    cancel();
    if (!r) return std::nullopt;
    return std::move(*r);
  }
};

// Waits (bounded) until the flow of key has left the NAT table (a probe that finds
// the key free is taken out again).
void WaitUntilNatKeyGone(UDPWorld& w, const std::string& key) {
  for (int i = 0; i < 5000; ++i) {
    auto [s, loaded] = w.t->NatTable()->GetOrCreate(key, [] { return nullptr; });
    if (!loaded) {
      w.t->NatTable()->Delete(key);
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

TEST(UDP, QueueCountIsTheProcessorCountButAtLeastFour) {
  for (auto [cpus, want] : std::vector<std::pair<size_t, size_t>>{{0, 4}, {1, 4}, {2, 4}, {4, 4}, {16, 16}}) {
    EXPECT_EQ(UDPQueueCount(cpus), want) << cpus;
  }
}

TEST(UDP, SenderMappingKeepsTheFirstRealAddress) {
  auto s = newPacketSender();
  Metadata fake;
  fake.DstIP = *netip::ParseAddr("198.18.0.5");
  Metadata real;
  real.DstIP = *netip::ParseAddr("10.0.0.9");
  Metadata other;
  other.DstIP = *netip::ParseAddr("10.0.0.10");
  s->AddMapping(fake, real);
  Metadata fake2;
  fake2.DstIP = *netip::ParseAddr("198.18.0.7");
  s->AddMapping(fake2, real);  // an existing entry stays
  s->AddMapping(fake, other);
  EXPECT_EQ(s->RestoreReadFrom(real.DstIP).String(), "198.18.0.5");
  EXPECT_EQ(s->RestoreReadFrom(other.DstIP).String(), "198.18.0.5");
  EXPECT_EQ(s->RestoreReadFrom(*netip::ParseAddr("10.0.0.12")).String(), "10.0.0.12");
  // A destination given by name has no address to restore: the reply keeps its real source.
  Metadata byName;
  byName.Host = "example.com";
  Metadata resolved;
  resolved.DstIP = *netip::ParseAddr("10.0.0.11");
  s->AddMapping(byName, resolved);
  EXPECT_EQ(s->RestoreReadFrom(resolved.DstIP).String(), "10.0.0.11");
  s->Close();
}

TEST(UDP, SenderQueueHolds128AndDropsWhenFullOrClosed) {
  auto s = newPacketSender();
  UDPWorld w;
  std::vector<std::shared_ptr<FakePacket>> ps;
  for (int i = 0; i < 130; ++i) {
    ps.push_back(w.Packet("p" + std::to_string(i)));
    runtime::RunSync(s->Send(constant::NewPacketAdapter(ps.back(), UDPWorld::Md("10.0.0.1"))));
  }
  for (int i = 0; i < 128; ++i) EXPECT_EQ(ps[i]->drops, 0) << i;
  EXPECT_EQ(ps[128]->drops, 1);
  EXPECT_EQ(ps[129]->drops, 1);
  s->Close();
  for (int i = 0; i < 128; ++i) EXPECT_EQ(ps[i]->drops, 1) << i;  // queued ones go with the flow
  auto late = w.Packet("late");
  runtime::RunSync(s->Send(constant::NewPacketAdapter(late, UDPWorld::Md("10.0.0.1"))));
  EXPECT_EQ(late->drops, 1);
}

// While the flow's set-up is held, the first 128 datagrams wait in its sender
// and the 129th is dropped; once it is done they go out in order, through one
// set-up and one packet flow.
TEST(UDP, DatagramsWaitForTheSetUpAndTheSenderQueueBounds) {
  UDPWorld w(/*held=*/true);
  std::vector<std::shared_ptr<FakePacket>> ps;
  for (int i = 0; i < 130; ++i) {
    ps.push_back(w.Packet("d" + std::to_string(i)));
    w.Dispatch(ps.back(), UDPWorld::Md("10.0.0.1"));
  }
  EXPECT_EQ(ps[128]->drops, 1);
  EXPECT_EQ(ps[129]->drops, 1);
  EXPECT_EQ(ps[127]->drops, 0);
  w.release->Set();
  auto c = w.Conn(0);
  ASSERT_TRUE(c);
  for (int i = 0; i < 128; ++i) {
    auto s = UDPWorld::Next(c->sent);
    ASSERT_TRUE(s) << i;
    EXPECT_EQ(s->data, "d" + std::to_string(i));
    EXPECT_EQ(s->to, "10.0.0.1:53");
  }
  EXPECT_EQ(w.direct->listens, 1);
  // Each is released after its send: the last release may still be on its way.
  ::core::testsupport::WaitUntil([&]() -> bool { return ps[127]->drops != 0; },
                                 std::chrono::milliseconds(5000), std::chrono::milliseconds(1));
  for (int i = 0; i < 128; ++i) EXPECT_EQ(ps[i]->drops, 1) << i;
}

// A worker busy with one datagram holds 64 more of its queue; the next is dropped.
TEST(UDP, WorkerQueueHolds64AndNeverWaits) {
  UDPWorld w;
  auto entered = std::make_shared<runtime::Event>();
  auto go = std::make_shared<runtime::Event>();
  w.t->SetUDPWorkerHook([entered, go]() -> network::awaitable<void> {
    entered->Set();
    co_await go->Wait();
  });
  std::vector<std::shared_ptr<FakePacket>> ps;
  auto send = [&](int i) {
    ps.push_back(w.Packet("q" + std::to_string(i)));
    runtime::RunSync(w.t->HandleUDPPacket(ps.back(), UDPWorld::Md("10.0.0.1")));
  };
  send(0);
  runtime::RunSync(entered->Wait());
  for (int i = 1; i <= 65; ++i) send(i);
  EXPECT_EQ(ps[64]->drops, 0);
  EXPECT_EQ(ps[65]->drops, 1);
  w.t->SetUDPWorkerHook(nullptr);
  go->Set();
  auto c = w.Conn(0);
  ASSERT_TRUE(c);
  for (int i = 0; i <= 64; ++i) {
    auto s = UDPWorld::Next(c->sent);
    ASSERT_TRUE(s) << i;
    EXPECT_EQ(s->data, "q" + std::to_string(i));
  }
}

// A resolver front that maps 198.18.0.5 to a name whose static entry is 10.0.0.9,
// and knows nothing of the other fake addresses.
class MappingFront final : public ResolverFront {
 public:
  bool MappingEnabled() const override { return true; }
  std::optional<std::string> FindHostByIP(const netip::Addr& ip) const override {
    if (ip.String() == "198.18.0.5") return "mapped.test";
    if (ip.String() == "198.18.0.6") return "resolve.me";
    return std::nullopt;
  }
  bool IsFakeIP(const netip::Addr& ip) const override {
    return ip.String().rfind("198.18.", 0) == 0 && ip.String() != "198.18.0.5";
  }
  std::optional<HostValue> LookupHosts(const std::string& host) const override {
    if (host != "mapped.test") return std::nullopt;
    HostValue v;
    v.IPs = {*netip::ParseAddr("10.0.0.9")};
    return v;
  }
  awaitable<Result<netip::Addr>> ResolveIP(Context, std::string) override { co_return resolver::ErrIPNotFound; }
};

struct FrontGuard {
  explicit FrontGuard(ResolverFrontPtr f) { SetResolverFront(std::move(f)); }
  ~FrontGuard() { SetResolverFront(nullptr); }
};

// Replies come back from the address the client sent to, whatever address
// the outbound actually used; a source the outbound cannot name is replaced
// by the flow's destination, with a warning.
TEST(UDP, RepliesCarryTheRequestedSource) {
  FrontGuard front(std::make_shared<MappingFront>());
  struct Case {
    std::string name;
    std::string dst;
    std::string wantSentTo;
    network::AddrPtr replyFrom;
    std::string wantFrom;
    std::string wantWarning;
  };
  auto udp = [](const char* ip, uint16_t port) { return network::AddrPtr(netip::NewUDPAddr(*netip::ParseAddr(ip), port)); };
  std::vector<Case> cases = {
      {"mapped address, static entry", "198.18.0.5", "10.0.0.9:53", udp("10.0.0.9", 53), "198.18.0.5:53", ""},
      {"fake address resolved by the outbound", "198.18.0.6", "10.0.0.9:53", udp("10.0.0.9", 53), "198.18.0.6:53", ""},
      {"plain address", "10.0.0.1", "10.0.0.1:53", udp("10.0.0.1", 53), "10.0.0.1:53", ""},
      {"mapped source v4 in v6", "10.0.0.1", "10.0.0.1:53", udp("::ffff:10.0.0.1", 53), "10.0.0.1:53", ""},
      {"no source", "10.0.0.1", "10.0.0.1:53", nullptr, "10.0.0.1:53",
       "server return a nil *net.UDPAddr, force replace to (10.0.0.1:53), this may be caused by a wrongly "
       "implemented server"},
      {"not a UDP address", "10.0.0.1", "10.0.0.1:53", netip::NewTCPAddr(*netip::ParseAddr("10.0.0.7"), 5353),
       "10.0.0.1:53",
       "server return a [*net.TCPAddr](10.0.0.7:5353) which isn't a *net.UDPAddr, force replace to (10.0.0.1:53), "
       "this may be caused by a wrongly implemented server"},
  };
  for (const auto& c : cases) {
    UDPWorld w;
    std::optional<WrittenBack> got;
    auto evs = CaptureLog([&] {
      w.Dispatch(w.Packet("query"), UDPWorld::Md(c.dst));
      auto conn = w.Conn(0);
      ASSERT_TRUE(conn) << c.name;
      auto s = UDPWorld::Next(conn->sent);
      ASSERT_TRUE(s) << c.name;
      EXPECT_EQ(s->to, c.wantSentTo) << c.name;
      conn->replies.TrySend(FakePacketConn::Reply{"answer", c.replyFrom});
      got = UDPWorld::Next(*w.back);
    });
    ASSERT_TRUE(got) << c.name;
    EXPECT_EQ(got->data, "answer") << c.name;
    EXPECT_EQ(got->from, c.wantFrom) << c.name;
    auto warnings = Lines(evs, log::LogLevel::Warning);
    if (c.wantWarning.empty()) {
      EXPECT_TRUE(warnings.empty()) << c.name << ": " << (warnings.empty() ? "" : warnings[0]);
    } else {
      EXPECT_NE(std::find(warnings.begin(), warnings.end(), c.wantWarning), warnings.end()) << c.name;
    }
  }
}

TEST(UDP, EmptyRepliesGoBackLikeAnyOther) {
  UDPWorld w;
  w.Dispatch(w.Packet(""), UDPWorld::Md("10.0.0.1"));
  auto conn = w.Conn(0);
  ASSERT_TRUE(conn);
  auto s = UDPWorld::Next(conn->sent);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->data, "");  // an empty request goes out
  auto from = network::AddrPtr(netip::NewUDPAddr(*netip::ParseAddr("10.0.0.1"), 53));
  conn->replies.TrySend(FakePacketConn::Reply{"", from});
  conn->replies.TrySend(FakePacketConn::Reply{"after", from});
  auto first = UDPWorld::Next(*w.back);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->data, "");
  EXPECT_EQ(first->from, "10.0.0.1:53");
  auto second = UDPWorld::Next(*w.back);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->data, "after");
}

TEST(UDP, FakeAddressWithoutRecordCreatesNoFlow) {
  FrontGuard front(std::make_shared<MappingFront>());
  UDPWorld w;
  auto p = w.Packet("x");
  auto evs = CaptureLog([&] { w.Dispatch(p, UDPWorld::Md("198.18.0.99")); });
  EXPECT_EQ(p->drops, 1);
  EXPECT_EQ(w.direct->listens, 0);
  auto debug = Lines(evs, log::LogLevel::Debug);
  EXPECT_NE(std::find(debug.begin(), debug.end(), "[Metadata PreHandle] error: fake DNS record 198.18.0.99 missing"),
            debug.end());
  auto [sender, loaded] = w.t->NatTable()->GetOrCreate("127.0.0.1:40000", [] { return newPacketSender(); });
  EXPECT_FALSE(loaded);
  w.t->NatTable()->Delete("127.0.0.1:40000");
  sender->Close();
}

TEST(UDP, GateAndInvalidRecordsDropSilentlyOrWithAWarning) {
  UDPWorld w;
  w.t->OnSuspend();
  auto p = w.Packet("x");
  auto evs = CaptureLog([&] { w.Dispatch(p, UDPWorld::Md("10.0.0.1")); });
  EXPECT_EQ(p->drops, 1);
  EXPECT_TRUE(evs.empty());
  w.t->OnRunning();
  auto q = w.Packet("y");
  auto m = UDPWorld::Md("10.0.0.1");
  m->DstIP = netip::Addr();
  evs = CaptureLog([&] { w.Dispatch(q, m); });
  EXPECT_EQ(q->drops, 1);
  auto warnings = Lines(evs, log::LogLevel::Warning);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].rfind("[Metadata] not valid: &constant.Metadata{", 0), 0u) << warnings[0];
  EXPECT_EQ(w.direct->listens, 0);
}

// A set-up whose every dial fails ends the flow: its datagrams are dropped and
// the next datagram of the key starts over.
TEST(UDP, FailedSetUpEndsTheFlow) {
  UDPWorld w;
  w.direct->listen = [](Context, MetadataPtr) -> network::awaitable<Result<constant::PacketConnPtr>> {
    co_return Errorf("listen: %w", resolver::ErrIPNotFound);  // a stop error: tried once
  };
  auto p = w.Packet("x");
  auto evs = CaptureLog([&] {
    w.Dispatch(p, UDPWorld::Md("10.0.0.1"));
    ::core::testsupport::WaitUntil([&]() -> bool { return p->drops != 0; },
                                   std::chrono::milliseconds(5000), std::chrono::milliseconds(1));
  });
  EXPECT_EQ(p->drops, 1);
  EXPECT_EQ(w.direct->listens, 1);
  auto warnings = Lines(evs, log::LogLevel::Warning);
  ASSERT_FALSE(warnings.empty());
  EXPECT_EQ(warnings[0], "[UDP] dial DIRECT 127.0.0.1:40000 --> 10.0.0.1:53 error: listen: couldn't find ip");
  WaitUntilNatKeyGone(w, "127.0.0.1:40000");
  w.Dispatch(w.Packet("again"), UDPWorld::Md("10.0.0.1"));
  ::core::testsupport::WaitUntil([&]() -> bool { return w.direct->listens >= 2; },
                                 std::chrono::milliseconds(5000), std::chrono::milliseconds(1));
  EXPECT_EQ(w.direct->listens, 2);
}

// No reply and no datagram for 60 s: the flow ends, its tracker leaves the
// registry, and the next datagram gets a new flow with a new proxy choice.
TEST(UDP, IdleFlowEndsAfterSixtySeconds) {
  clock::FakeClock fake;
  clock::ScopedClock use(&fake);
  UDPWorld w;
  auto evs = CaptureLog([&] {
    w.Dispatch(w.Packet("hello"), UDPWorld::Md("10.0.0.1"));
    auto c = w.Conn(0);
    ASSERT_TRUE(c);
    ASSERT_TRUE(UDPWorld::Next(c->sent));
    ASSERT_TRUE(fake.WaitForTimers(1));  // the reply loop waits with its deadline
    EXPECT_EQ(w.manager->Count(), 1u);
    fake.Advance(std::chrono::seconds(59));
    EXPECT_FALSE(c->closed);
    fake.Advance(std::chrono::seconds(1));
    ::core::testsupport::WaitUntil([&]() -> bool { return c->closed; },
                                   std::chrono::milliseconds(5000), std::chrono::milliseconds(1));
    EXPECT_TRUE(c->closed);
    ::core::testsupport::WaitUntil([&]() -> bool { return w.manager->Count() == 0; },
                                   std::chrono::milliseconds(5000), std::chrono::milliseconds(1));
    EXPECT_EQ(w.manager->Count(), 0u);
    // The key was removed with the flow.
    WaitUntilNatKeyGone(w, "127.0.0.1:40000");
    w.Dispatch(w.Packet("again"), UDPWorld::Md("10.0.0.1"));
    auto c2 = w.Conn(1);
    ASSERT_TRUE(c2);
    auto s = UDPWorld::Next(c2->sent);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->data, "again");
  });
  EXPECT_EQ(w.direct->listens, 2);
  auto info = Lines(evs, log::LogLevel::Info);
  ASSERT_EQ(info.size(), 2u);
  EXPECT_EQ(info[0], "[UDP] 127.0.0.1:40000 --> 10.0.0.1:53 doesn't match any rule using fake");
}

// A datagram sent while the reply loop waits moves the flow's end to 60 s
// after that send.
TEST(UDP, EachSendPushesTheFlowsEnd) {
  clock::FakeClock fake;
  clock::ScopedClock use(&fake);
  UDPWorld w;
  w.Dispatch(w.Packet("one"), UDPWorld::Md("10.0.0.1"));
  auto c = w.Conn(0);
  ASSERT_TRUE(c);
  ASSERT_TRUE(UDPWorld::Next(c->sent));
  ASSERT_TRUE(fake.WaitForTimers(1));
  fake.Advance(std::chrono::seconds(30));
  // The sending loop is serial: once "three" is out, the send of "two" is recorded.
  w.Dispatch(w.Packet("two"), UDPWorld::Md("10.0.0.1"));
  w.Dispatch(w.Packet("three"), UDPWorld::Md("10.0.0.1"));
  ASSERT_TRUE(UDPWorld::Next(c->sent));
  ASSERT_TRUE(UDPWorld::Next(c->sent));
  fake.Advance(std::chrono::seconds(30));  // the first read's deadline passes
  ASSERT_TRUE(fake.WaitForTimers(1, std::chrono::seconds(5)));  // and the loop reads on
  fake.Advance(std::chrono::seconds(29));
  EXPECT_FALSE(c->closed);
  EXPECT_EQ(w.manager->Count(), 1u);
  fake.Advance(std::chrono::seconds(1));
  ::core::testsupport::WaitUntil([&]() -> bool { return c->closed; },
                                 std::chrono::milliseconds(5000), std::chrono::milliseconds(1));
  EXPECT_TRUE(c->closed);
}

// Many clients at once through the worker queues: whatever a full queue
// drops, each flow's datagrams go out in the order they came, and every
// datagram is either sent or dropped (and released) exactly once.
TEST(UDP, ManyFlowsKeepTheirOwnOrder) {
  UDPWorld w;
  constexpr int kFlows = 24;
  constexpr int kEach = 60;
  std::vector<std::shared_ptr<FakePacket>> ps;
  for (int i = 0; i < kEach; ++i) {
    for (int f = 0; f < kFlows; ++f) {
      std::string src = "127.0.0.1:" + std::to_string(41000 + f);
      ps.push_back(w.Packet(std::to_string(f) + " " + std::to_string(i), src));
      runtime::RunSync(w.t->HandleUDPPacket(ps.back(), UDPWorld::Md("10.0.0.1", 53, src)));
    }
  }
  // Wait until every datagram was released: sent (released after its send) or dropped.
  auto released = [&] {
    for (const auto& p : ps) {
      if (p->drops == 0) return false;
    }
    return true;
  };
  ::core::testsupport::WaitUntil([&]() -> bool { return released(); },
                                 std::chrono::milliseconds(10000), std::chrono::milliseconds(1));
  ASSERT_TRUE(released());
  for (const auto& p : ps) EXPECT_EQ(p->drops, 1);
  size_t sentTotal = 0;
  std::lock_guard lock(*w.connsMu);
  for (size_t c = 0; c < w.conns->size(); ++c) {
    std::vector<int> seen;
    while (auto s = (*w.conns)[c]->sent.TryReceive()) {
      int flow = std::stoi(s->data.substr(0, s->data.find(' ')));
      EXPECT_EQ(41000 + flow, (*w.dialed)[c]->SrcPort) << "a datagram went to another flow";
      seen.push_back(std::stoi(s->data.substr(s->data.find(' ') + 1)));
    }
    EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end())) << "flow " << c;
    EXPECT_EQ(std::adjacent_find(seen.begin(), seen.end()), seen.end()) << "a datagram sent twice";
    sentTotal += seen.size();
  }
  EXPECT_GT(sentTotal, 0u);
  EXPECT_LE(w.conns->size(), static_cast<size_t>(kFlows));
}

// A sniffing wrapper: passes everything to the flow's sender and names the
// flow in DoSniff (or fails it).
class NamingSender final : public constant::PacketSender {
 public:
  NamingSender(constant::PacketSenderPtr inner, std::string host, Error err)
      : inner_(std::move(inner)), host_(std::move(host)), err_(std::move(err)) {}
  void AddMapping(const Metadata& o, const Metadata& m) override { inner_->AddMapping(o, m); }
  void Close() override { inner_->Close(); }
  network::awaitable<Error> DoSniff(MetadataPtr m) override {
    if (err_) co_return err_;
    m->Host = host_;
    m->SniffHost = host_;
    co_return Error();
  }
  network::awaitable<void> Process(constant::PacketConnPtr c, constant::WriteBackProxyPtr wb) override {
    co_await inner_->Process(std::move(c), std::move(wb));
  }
  netip::Addr RestoreReadFrom(const netip::Addr& a) const override { return inner_->RestoreReadFrom(a); }
  network::awaitable<void> Send(constant::PacketAdapterPtr p) override { co_await inner_->Send(std::move(p)); }

 private:
  constant::PacketSenderPtr inner_;
  std::string host_;
  Error err_;
};

class NamingSniffer final : public SniffDispatcher {
 public:
  std::string host;
  Error err;
  std::atomic<int> calls{0};
  bool Enable() const override { return true; }
  awaitable<SniffResult> TCPSniff(std::shared_ptr<net::BufferedConn>, MetadataPtr) override { co_return SniffResult{}; }
  constant::PacketSenderPtr UDPSniff(const constant::PacketAdapterPtr&, constant::PacketSenderPtr sender) override {
    ++calls;
    return std::make_shared<NamingSender>(std::move(sender), host, err);
  }
};

// With sniffing on, the first datagram of a flow (only) goes through the
// dispatcher; the name DoSniff finds is what the rules and the dial see, and a
// failing DoSniff ends the flow with its warning.
TEST(UDP, SniffedFlows) {
  struct Case {
    std::string name;
    Error err;
    int wantListens;
    std::string wantWarning;
  };
  std::vector<Case> cases = {
      {"named", Error(), 1, ""},
      {"sniff fails", Error::New("no hello"), 0, "[UDP] DoSniff error: no hello"},
  };
  for (const auto& c : cases) {
    UDPWorld w;
    auto sniffer = std::make_shared<NamingSniffer>();
    sniffer->host = "sniffed.test";
    sniffer->err = c.err;
    runtime::RunSync(w.t->UpdateSniffer(sniffer));
    auto first = w.Packet("one");
    auto evs = CaptureLog([&] {
      w.Dispatch(first, UDPWorld::Md("10.0.0.1"));
      // (After a failed set-up the key is gone and a second datagram would start a new flow.)
      if (c.wantListens > 0) w.Dispatch(w.Packet("two"), UDPWorld::Md("10.0.0.1"));
      if (c.wantListens > 0) {
        auto conn = w.Conn(0);
        ASSERT_TRUE(conn) << c.name;
        ASSERT_TRUE(UDPWorld::Next(conn->sent)) << c.name;
        ASSERT_TRUE(UDPWorld::Next(conn->sent)) << c.name;
      } else {
        ::core::testsupport::WaitUntil([&]() -> bool { return first->drops != 0; },
                                       std::chrono::milliseconds(5000), std::chrono::milliseconds(1));
      }
    });
    EXPECT_EQ(sniffer->calls, 1) << c.name;
    EXPECT_EQ(w.direct->listens, c.wantListens) << c.name;
    if (c.wantListens > 0) {
      std::lock_guard lock(*w.connsMu);
      EXPECT_EQ((*w.dialed)[0]->Host, "sniffed.test") << c.name;
    } else {
      EXPECT_EQ(first->drops, 1) << c.name;
      auto warnings = Lines(evs, log::LogLevel::Warning);
      EXPECT_NE(std::find(warnings.begin(), warnings.end(), c.wantWarning), warnings.end()) << c.name;
    }
  }
}

}  // namespace udp_test
}  // namespace core::tunnel
