/*
 * Exercises what outbounds share (dial options, UDP resolution, address encoding, connection
 * wrappers) and the built-in DIRECT, COMPATIBLE, REJECT and PASS kinds. DIRECT is run against real
 * loopback sockets whose ports the system picks, while the timing tests put a fake clock in place
 * and move it by hand. Checks inside coroutines use the EXPECT macros with explicit guards,
 * because a failing ASSERT leaves by a plain return, which a coroutine cannot contain.
 */
#include <gtest/gtest.h>

#include "core/adapter/outbound/builtin.h"
#include "core/common/net/deadline/pipe.h"
#include "core/common/runtime/runtime.h"
#include "core/common/network/socket.h"
#include <boost/asio/ip/address.hpp>
#include <boost/asio/this_coro.hpp>
#include "core/tunnel/statistic/testing.h"
#include "core/tunnel/testing.h"
#include "core/tunnel/tunnel.h"

namespace core::outbound {
namespace {

TEST(Base, DialOptionsInOrder) {
  BaseOption o;
  o.Name = "x";
  // Default settings add no option at all, so only what was configured reaches the dialer.
  EXPECT_TRUE(Base(o).DialOptions().empty());
  o.Prefer = constant::IPv4Only;
  EXPECT_EQ(Base(o).DialOptions().size(), 1u);
  o.Interface = "eth0";
  o.RoutingMark = 7;
  o.Prefer = constant::DNSPrefer(4);
  o.TFO = true;
  o.MPTCP = true;
  auto opts = Base(o).DialOptions();
  ASSERT_EQ(opts.size(), 5u);
  dialer::option rec;
  // An option is a function that changes a dialer record. Running all five on one record shows
  // what a dialer would end up with.
  for (auto& f : opts) f(rec);
  EXPECT_EQ(rec.interfaceName, "eth0");
  EXPECT_EQ(rec.routingMark, 7);
  // The dialer codes the preference in its own way: DNSPrefer(4) arrives as 6, so the two numbers
  // must not be compared directly.
  EXPECT_EQ(rec.prefer, 6);
  EXPECT_TRUE(rec.tfo);
  EXPECT_TRUE(rec.mpTcp);
}

// "dialer-proxy" reaches the server through the named proxy of the tunnel,
// looked up when dialing; without it the socket dialer dials.
TEST(Base, DialerProxyGoesThroughTheTunnelsProxy) {
  auto t = std::make_shared<tunnel::Tunnel>();
  BasicOption opt;
  opt.DialerProxy = "relay";
  opt.TunnelForAPI = t;
  // This one dialer serves both dials below. It is built before "relay" exists, fails on the first
  // dial and finds the proxy on the second, so it must not keep the result of a lookup.
  auto d = opt.NewDialer({});
  auto r = runtime::RunSync(d->DialContext(Background(), "tcp", "127.0.0.1:1"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "proxyName[relay] not found");
  runtime::RunSync(t->UpdateProxies({{"relay", std::make_shared<tunnel::testing::FakeProxy>("relay", constant::Reject)}}, {}));
  auto& fake = static_cast<tunnel::testing::FakeProxy&>(*t->Proxies()->at("relay"));
  r = runtime::RunSync(d->DialContext(Background(), "tcp", "127.0.0.1:1"));
  // The count is 1, not 2, since the first dial failed before it reached any proxy. The outcome of
  // the second dial is left unchecked; only its path matters here.
  EXPECT_EQ(fake.dials, 1);
  BasicOption plain;
  // The cast tells the two kinds of dialer apart: without a proxy name the plain socket dialer is
  // returned.
  EXPECT_NE(std::dynamic_pointer_cast<dialer::Dialer>(plain.NewDialer({})), nullptr);
}

TEST(Base, ResolveUDPByPolicy) {
  struct Case {
    std::string host, preset;
    constant::DNSPrefer prefer;
    std::string want;  // "" for an error
  };
  // Hosts are address literals, so no name server is needed. The third row fails because an IPv4
  // literal cannot satisfy an IPv6-only policy. In the last row host and preset differ, which
  // shows that the preset is what survives.
  std::vector<Case> cases = {
      {"10.0.0.1", "", constant::DualStack, "10.0.0.1"},
      {"2001:db8::1", "", constant::IPv6Only, "2001:db8::1"},
      {"10.0.0.1", "", constant::IPv6Only, ""},
      // An address already set is kept, host or not.
      {"10.0.0.1", "192.0.2.7", constant::DualStack, "192.0.2.7"},
  };
  for (const auto& c : cases) {
    BaseOption o;
    o.Prefer = c.prefer;
    Base b(o);
    auto m = std::make_shared<constant::Metadata>();
    m->Host = c.host;
    if (!c.preset.empty()) m->DstIP = *netip::ParseAddr(c.preset);
    Error e = runtime::RunSync(b.ResolveUDP(Background(), m));
    if (c.want.empty()) {
      ASSERT_TRUE(e) << c.host;
      // Searching backwards from position 0 matches only at the start, so this checks the prefix
      // and leaves the resolver's own wording open.
      EXPECT_EQ(std::string(e.Text()).rfind("can't resolve ip: ", 0), 0u) << e.Text();
    } else {
      EXPECT_FALSE(e) << c.host << ": " << e.Text();
      EXPECT_EQ(m->DstIP.String(), c.want);
    }
  }
}

TEST(Base, SerializesSocksAddr) {
  constant::Metadata m;
  m.DstIP = *netip::ParseAddr("10.0.0.1");
  m.DstPort = 443;
  // The layout is a type byte, the address, then the port with its high byte first: 443 is 0x01bb,
  // so 1, 0xbb. Type 1 is IPv4 with four address bytes.
  EXPECT_EQ(*serializesSocksAddr(m), (std::vector<uint8_t>{1, 10, 0, 0, 1, 1, 0xbb}));
  m.Host = "ab";
  // The IP is still set, but a host name takes precedence: type 3, one length byte, then the name.
  EXPECT_EQ(*serializesSocksAddr(m), (std::vector<uint8_t>{3, 2, 'a', 'b', 1, 0xbb}));
  constant::Metadata none;
  none.DstPort = 80;
  // With neither host nor IP the result is still well formed: type 3 with length 0, followed by
  // port 80.
  EXPECT_EQ(*serializesSocksAddr(none), (std::vector<uint8_t>{3, 0, 0, 80}));
  m.Host = std::string(255, 'h');
  // The 4 extra bytes are the type, the length and the two port bytes. 255 is the most that one
  // length byte can hold.
  EXPECT_EQ(serializesSocksAddr(m)->size(), 255u + 4);
  // A longer name cannot be written: refused, never truncated.
  m.Host = std::string(256, 'h');
  auto r = serializesSocksAddr(m);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "domain too long");
  constant::Metadata v6;
  v6.DstIP = *netip::ParseAddr("::ffff:1.2.3.4");
  // An IPv4-mapped address is not unmapped here and is written as type 4, IPv6.
  EXPECT_EQ(serializesSocksAddr(v6)->at(0), 4);
}

TEST(BuiltIn, KindsNamesAndIds) {
  struct Case {
    constant::ProxyAdapterPtr a;
    std::string name, type;
    bool zeroID;
  };
  // The last column says whether the id is all zeros: only the two PASS kinds have no id of their
  // own.
  std::vector<Case> cases = {{NewDirect(), "DIRECT", "Direct", false},      {NewCompatible(), "COMPATIBLE", "Compatible", false},
                             {NewReject(), "REJECT", "Reject", false},      {NewRejectDrop(), "REJECT-DROP", "RejectDrop", false},
                             {NewPass(), "PASS", "Pass", true},             {NewPassRule(), "PASS-RULE", "PassRule", true}};
  for (const auto& c : cases) {
    EXPECT_EQ(c.a->Name(), c.name);
    EXPECT_TRUE(c.a->SupportUDP());
    std::string js = *c.a->MarshalJSON();
    // The prefix check also fixes the order of the JSON fields: type first, then id.
    EXPECT_EQ(js.rfind("{\"type\":\"" + c.type + "\",\"id\":\"", 0), 0u) << js;
    EXPECT_EQ(js.find("00000000-0000-0000-0000-000000000000") != std::string::npos, c.zeroID) << js;
  }
}

TEST(BuiltIn, ConfiguredDirectAndReject) {
  DirectOption d;
  d.Name = "my-direct";
  d.Basic.Interface = "eth9";
  d.Basic.IPVersion = "ipv6";
  d.Basic.ProviderName = "pd";
  auto direct = NewDirectWithOption(d);
  EXPECT_EQ(direct->Name(), "my-direct");
  EXPECT_EQ(direct->Type(), constant::Direct);
  EXPECT_EQ(direct->ProxyInfo().Interface, "eth9");
  EXPECT_EQ(direct->ProxyInfo().ProviderName, "pd");
  // The text "ipv6" in the options becomes the IPv6-only policy, not a mere preference.
  EXPECT_EQ(direct->Options().Prefer, constant::IPv6Only);
  RejectOption r;
  r.Name = "my-reject";
  r.Basic.Interface = "eth9";
  r.Basic.ProviderName = "pd";
  auto reject = NewRejectWithOption(r);
  EXPECT_EQ(reject->Name(), "my-reject");
  // The same interface and provider name were kept by DIRECT above, but REJECT drops them and so
  // has no dial options either.
  EXPECT_EQ(reject->ProxyInfo().Interface, "");
  EXPECT_EQ(reject->ProxyInfo().ProviderName, "");
  EXPECT_TRUE(reject->DialOptions().empty());
}

TEST(BuiltIn, RejectEndsAtOnce) {
  runtime::RunSync([]() -> network::awaitable<void> {
    for (auto a : {NewReject(), NewPass()}) {
      auto c = co_await a->DialContext(Background(), std::make_shared<constant::Metadata>());
      // A refused flow still gets a connection: the dial succeeds and the end of stream shows up
      // on the first read or write.
      EXPECT_TRUE(c);
      EXPECT_EQ((*c)->Chains(), constant::Chain{a->Name()});
      std::vector<uint8_t> b(4);
      auto r = co_await (*c)->Read(b);
      EXPECT_TRUE(Is(r.err, ErrEOF));
      auto w = co_await (*c)->Write(b);
      EXPECT_TRUE(Is(w.err, ErrEOF));
      EXPECT_EQ(w.n, 0u);
    }
  });
}

TEST(BuiltIn, RejectPacketFlows) {
  runtime::RunSync([]() -> network::awaitable<void> {
    auto m = std::make_shared<constant::Metadata>();
    m->Host = "example.com";
    m->DstPort = 53;
    m->NetWork = constant::UDP;
    auto pc = co_await NewReject()->ListenPacketContext(Background(), m);
    EXPECT_TRUE(pc);
    // The host is never looked up; the call fills in the unspecified address, so the metadata has
    // a valid IP for the UDPAddr call below.
    EXPECT_EQ(m->DstIP.String(), "0.0.0.0");
    std::vector<uint8_t> b(9, 1);
    auto w = co_await (*pc)->WriteTo(b, m->UDPAddr());
    // Unlike the stream of a rejected flow, the packet connection reports a write as complete, all
    // 9 bytes, and discards it. Only reads end with EOF.
    EXPECT_EQ(w.n, 9u);
    EXPECT_FALSE(w.err);
    auto r = co_await (*pc)->ReadFrom(b);
    EXPECT_TRUE(Is(r.err, ErrEOF));
    EXPECT_EQ((*pc)->LocalAddr()->Network(), "REJECT");
    EXPECT_EQ((*pc)->LocalAddr()->RawAddr()->String(), "0.0.0.0:0");
    EXPECT_EQ((*pc)->Chains(), constant::Chain{"REJECT"});
  });
}

// DIRECT opens a real UDP socket towards the destination.
TEST(BuiltIn, DirectPacketFlowReachesALoopbackPeer) {
  runtime::RunSync([]() -> network::awaitable<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    // Port 0 lets the system choose a free port; LocalAddr then tells which one, and the metadata
    // takes its destination from there.
    auto peer = network::UDPConn::Listen(ex, {boost::asio::ip::make_address("127.0.0.1"), 0});
    EXPECT_TRUE(peer);
    auto peerAddr = (*peer)->LocalAddr();
    auto m = std::make_shared<constant::Metadata>();
    EXPECT_FALSE(m->SetRemoteAddr(peerAddr));
    m->NetWork = constant::UDP;
    auto pc = co_await NewDirect()->ListenPacketContext(Background(), m);
    EXPECT_TRUE(pc);
    std::string msg = "ping";
    auto w = co_await (*pc)->WriteTo(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(msg.data()), 4), m->UDPAddr());
    EXPECT_FALSE(w.err);
    std::vector<uint8_t> got(16);
    auto r = co_await (*peer)->ReadFrom(got);
    EXPECT_EQ(std::string(got.begin(), got.begin() + r.n), "ping");
    // The reply goes to the sender address the peer saw, which proves that the socket opened by
    // DIRECT also receives.
    co_await (*peer)->WriteTo(std::span<const uint8_t>(got.data(), 4), r.addr);
    auto back = co_await (*pc)->WaitReadFrom();
    EXPECT_TRUE(back.data);
    EXPECT_EQ(back.data.Len(), 4u);
    EXPECT_EQ((*pc)->Chains(), constant::Chain{"DIRECT"});
    (*pc)->Close();
    (*peer)->Close();
  });
}

// A DIRECT connection names the IP it reached as its remote destination,
// whichever way the metadata wrote the address.
TEST(BuiltIn, DirectConnectionNamesThePeerItReached) {
  runtime::RunSync([]() -> network::awaitable<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    auto l = network::TCPListener::Listen(ex, {boost::asio::ip::make_address("127.0.0.1"), 0});
    // Both spellings name the same host. The second is IPv4-mapped, yet the connection must report
    // the plain IPv4 form.
    for (const char* ip : {"127.0.0.1", "::ffff:127.0.0.1"}) {
      auto m = std::make_shared<constant::Metadata>();
      m->DstIP = *netip::ParseAddr(ip);
      m->DstPort = (*l)->Port();
      auto c = co_await NewDirect()->DialContext(Background(), m);
      EXPECT_TRUE(c) << ip;
      // Without this guard a failed dial would leave Accept waiting for a connection that never
      // comes.
      if (!c) continue;
      // Accepting after the dial works in a single coroutine, because the system completes the
      // connection in the listener's queue.
      auto accepted = co_await (*l)->Accept();
      EXPECT_EQ((*c)->RemoteDestination(), "127.0.0.1") << ip;
      EXPECT_EQ((*c)->Chains(), constant::Chain{"DIRECT"});
      (*c)->Close();
      if (accepted) (*accepted)->Close();
    }
    (*l)->Close();
  });
}

// A flow whose source is the local end of a connection DIRECT opened, taken in
// on that connection's remote end, is a loop back into the core: refused by
// that DIRECT, not by COMPATIBLE.
TEST(BuiltIn, DirectRefusesItsOwnConnectionsComingBack) {
  runtime::RunSync([]() -> network::awaitable<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    auto l = network::TCPListener::Listen(ex, {boost::asio::ip::make_address("127.0.0.1"), 0});
    auto direct = NewDirect();
    auto m = std::make_shared<constant::Metadata>();
    m->DstIP = *netip::ParseAddr("127.0.0.1");
    m->DstPort = (*l)->Port();
    auto first = co_await direct->DialContext(Background(), m);
    EXPECT_TRUE(first);
    auto accepted = co_await (*l)->Accept();
    // The clone keeps the destination, and the lines below give it the first connection's local
    // end as source, as if the core had received its own traffic.
    auto back = m->Clone();
    auto local = (*first)->LocalAddr()->GetAddrPort();
    back->SrcIP = local->GetAddr();
    back->SrcPort = local->Port();
    // Accepted on the address DIRECT's connection went to.
    back->InIP = *netip::ParseAddr("127.0.0.1");
    back->InPort = (*l)->Port();
    // The first connection is still open here, so the source of this flow is a live local end of
    // DIRECT.
    auto again = co_await direct->DialContext(Background(), back);
    EXPECT_FALSE(again);
    if (!again) {
      EXPECT_TRUE(Is(again.error(), loopback::ErrReject));
      EXPECT_EQ(again.error().Text(), "reject loopback connection to: " + m->RemoteAddress());
    }
    // The same looped metadata passes through COMPATIBLE, so the refusal belongs to the DIRECT
    // that opened the connection and is not a general rule about loopback addresses.
    auto other = co_await NewCompatible()->DialContext(Background(), back);
    EXPECT_TRUE(other);
    if (other) (*other)->Close();
    (*first)->Close();
    (*accepted)->Close();
    (*l)->Close();
  });
}

TEST(BuiltIn, RejectDropHoldsWholeBufferReadsForAMinute) {
  clock::FakeClock fake;
  // The clock must be replaced before the connection is dialed, so that its timers run on fake
  // time. The fake is declared first and thus outlives the object that refers to it.
  clock::ScopedClock scoped(&fake);
  auto c = runtime::RunSync(NewRejectDrop()->DialContext(Background(), std::make_shared<constant::Metadata>()));
  ASSERT_TRUE(c);
  // A plain read ends at once.
  auto r = runtime::RunSync([&]() -> network::awaitable<network::IOResult> {
    std::vector<uint8_t> b(4);
    co_return co_await (*c)->Read(b);
  });
  EXPECT_TRUE(Is(r.err, ErrEOF));
  // A whole-buffer read (the relay's) ends only after 60 s.
  auto fut = runtime::SpawnFuture([](constant::ConnPtr conn) -> network::awaitable<Error> {
    buf::Buffer b = buf::NewSize(64);
    co_return co_await conn->ReadBuffer(b);
  }(*c));
  // The read must have set its timer before the clock moves. If the clock advanced first, the
  // minute would be counted from a later start and the sums below would not hold.
  ASSERT_TRUE(fake.WaitForTimers(1));
  fake.Advance(std::chrono::seconds(59));
  // These 20 ms are real time, a short chance for a read that ends too early to show itself. At 59
  // fake seconds it must still wait; one more makes 60.
  EXPECT_EQ(fut.wait_for(std::chrono::milliseconds(20)), std::future_status::timeout);
  fake.Advance(std::chrono::seconds(1));
  EXPECT_TRUE(Is(fut.get(), ErrEOF));
}


// An in-memory stream that cannot honour read deadlines: reads wait for the
// other end of its pipe, whatever deadline is set.
class DeafConn final : public network::Conn {
 public:
  explicit DeafConn(network::ConnPtr end) : end_(std::move(end)) {}
  network::awaitable<network::IOResult> Read(std::span<uint8_t> p) override { return end_->Read(p); }
  network::awaitable<network::IOResult> Write(std::span<const uint8_t> p) override { return end_->Write(p); }
  Error Close() override { return end_->Close(); }
  network::AddrPtr LocalAddr() const override { return end_->LocalAddr(); }
  network::AddrPtr RemoteAddr() const override { return end_->RemoteAddr(); }
  // The deadline calls report success but do nothing, so a timeout seen through this stream has to
  // come from the wrapper around it.
  Error SetDeadline(network::Time) override { return Error(); }
  Error SetReadDeadline(network::Time) override { return Error(); }
  Error SetWriteDeadline(network::Time) override { return Error(); }

 private:
  network::ConnPtr end_;
};

// A stream that is not a socket gets read deadlines emulated: a deadline ends
// a read that waits for a silent peer.
TEST(Base, NewConnEmulatesReadDeadlinesOfOtherStreams) {
  clock::FakeClock fake;
  clock::ScopedClock scoped(&fake);
  auto [peer, end] = deadline::Pipe();
  constant::ConnPtr c = NewConn(std::make_shared<DeafConn>(end), *NewDirect());
  EXPECT_EQ(c->Chains(), constant::Chain{"DIRECT"});
  // The deadline is set before the read starts, 3 fake seconds ahead. The peer stays silent
  // throughout, so nothing but the deadline can end the read.
  EXPECT_FALSE(c->SetReadDeadline(clock::Now() + std::chrono::seconds(3)));
  auto fut = runtime::SpawnFuture([](constant::ConnPtr conn) -> network::awaitable<network::IOResult> {
    std::vector<uint8_t> b(16);
    co_return co_await conn->Read(b);
  }(c));
  ASSERT_TRUE(fake.WaitForTimers(1));
  EXPECT_EQ(fut.wait_for(std::chrono::milliseconds(20)), std::future_status::timeout);
  fake.Advance(std::chrono::seconds(3));
  network::IOResult r = fut.get();
  EXPECT_EQ(r.n, 0u);
  // An expired deadline gives no bytes and the timeout text, not an end of stream.
  EXPECT_EQ(r.err.Text(), "i/o timeout");
  c->Close();
  peer->Close();
}

// The local address of a packet connection is named after its outbound, and
// its text is the connection's own id.
TEST(Base, PacketConnLocalAddrIsPerConnection) {
  runtime::RunSync([]() -> network::awaitable<void> {
    auto direct = NewDirect();
    std::vector<constant::PacketConnPtr> pcs;
    // Two connections come from one outbound with the same destination, so a difference between
    // their addresses can only stem from the connections themselves. Nothing is sent, hence no
    // peer is needed on port 9.
    for (int i = 0; i < 2; ++i) {
      auto m = std::make_shared<constant::Metadata>();
      m->NetWork = constant::UDP;
      m->DstIP = *netip::ParseAddr("127.0.0.1");
      m->DstPort = 9;
      auto pc = co_await direct->ListenPacketContext(Background(), m);
      EXPECT_TRUE(pc);
      if (pc) pcs.push_back(*pc);
    }
    // The comparisons below index both entries, so the test stops here if either socket failed to
    // open.
    if (pcs.size() != 2) co_return;
    auto a = pcs[0]->LocalAddr();
    auto b = pcs[1]->LocalAddr();
    EXPECT_EQ(a->Network(), "DIRECT");
    EXPECT_EQ(b->Network(), "DIRECT");
    EXPECT_TRUE(utils::ParseUUID(a->String())) << a->String();
    // A UUID in its usual text form has 32 hex digits and 4 hyphens, 36 characters; the length
    // check rules out other spellings the parser might accept.
    EXPECT_EQ(a->String().size(), 36u);
    EXPECT_NE(a->String(), b->String());
    // The same connection keeps its id; the socket's own address stays behind it.
    EXPECT_EQ(pcs[0]->LocalAddr()->String(), a->String());
    EXPECT_TRUE(a->RawAddr() && a->RawAddr()->GetAddrPort());
    for (auto& pc : pcs) pc->Close();
  });
}

}  // namespace
}  // namespace core::outbound
