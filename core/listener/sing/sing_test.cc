/*
 * Drives the bridge's handler with fakes on both sides and checks what comes out at the tunnel.
 * Streams enter through an in-memory pipe and datagrams through a scripted packet connection or
 * single buffers. A recording tunnel keeps the metadata and packets it is handed, so the tests
 * inspect them after the run and send replies back through the kept packets. Coroutines are run to
 * their end with RunSync, which lets the assertions read the recorded vectors without waiting.
 * Fixture ties a handler to such a tunnel, and handlers made from one fixture share it.
 */
#include "core/listener/sing/sing.h"

#include <gtest/gtest.h>

#include <deque>
#include <mutex>

#include "core/common/net/deadline/pipe.h"
#include "core/common/runtime/runtime.h"
#include "core/tunnel/testing.h"

namespace core::listener::sing {
namespace sing_test {
using network::Socksaddr;

// The address form: the name half stays empty. The parse result is dereferenced unchecked, so pass
// literals that parse.
network::Socksaddr IP(const char* ip, uint16_t port) { return {*netip::ParseAddr(ip), {}, port}; }
// The name form: the address half stays default-constructed, which is how the bridge tells a name
// from an address.
network::Socksaddr Name(const char* n, uint16_t port) { return {{}, n, port}; }

// Records what it is handed; streams are closed at once, datagrams kept.
class RecordingTunnel final : public constant::InboundHandler {
 public:
  // The stream is closed here because nobody relays it. No await happens while the lock is held,
  // so the coroutine cannot suspend with the mutex taken.
  network::awaitable<void> HandleTCPConn(network::ConnPtr conn, constant::MetadataPtr m) override {
    std::lock_guard lock(mu);
    streams.push_back(m);
    conn->Close();
    co_return;
  }
  // The packet is kept rather than dropped, so a test can still read its data and call WriteBack
  // after the handler has returned.
  network::awaitable<void> HandleUDPPacket(constant::UDPPacketPtr p, constant::MetadataPtr m) override {
    std::lock_guard lock(mu);
    packets.push_back({p, m});
    co_return;
  }
  constant::NatTablePtr NatTable() const override { return nullptr; }
  // Each recorded packet is dropped once, here; a test must not drop one itself.
  ~RecordingTunnel() override {
    for (auto& [p, m] : packets) p->Drop();
  }
  std::mutex mu;
  std::vector<constant::MetadataPtr> streams;
  std::vector<std::pair<constant::UDPPacketPtr, constant::MetadataPtr>> packets;
};

// A library packet connection that yields its datagrams, then fails with `end`.
class ScriptedPacketConn final : public PacketConn {
 public:
  struct Datagram {
    std::string payload;
    Socksaddr destination;
  };
  // The datagrams are consumed from the front, so they reach the tunnel in the order given.
  ScriptedPacketConn(std::vector<Datagram> d, Error end) : datagrams_(d.begin(), d.end()), end_(std::move(end)) {}
  network::awaitable<network::ReadPacketResult> ReadPacket(buf::Buffer& b) override {
    // Once the script is used up, each further read fails with the same error; that error is what
    // ends the handler's read loop.
    if (datagrams_.empty()) co_return network::ReadPacketResult{{}, end_};
    Datagram d = datagrams_.front();
    datagrams_.pop_front();
    // Extend claims the payload's bytes inside the caller's buffer, and the copy fills exactly
    // that room.
    auto room = b.Extend(d.payload.size());
    std::copy(d.payload.begin(), d.payload.end(), room.begin());
    co_return network::ReadPacketResult{d.destination, Error()};
  }
  network::awaitable<Error> WritePacket(buf::Buffer b, Socksaddr from) override {
    written.emplace_back(std::string(b.Bytes().begin(), b.Bytes().end()), from);
    co_return Error();
  }
  Error Close() override {
    closed = true;
    return Error();
  }
  // The port 8388 shows up as InPort in the test below when the context carries no inbound
  // address.
  network::AddrPtr LocalAddr() const override {
    return std::make_shared<network::IPPortAddr>("udp", *netip::ParseAddr("127.0.0.1"), 8388);
  }
  bool closed = false;
  std::vector<std::pair<std::string, Socksaddr>> written;

 private:
  std::deque<Datagram> datagrams_;
  Error end_;
};

// Owns the tunnel that its handlers share. Two calls of Handler give two handlers with ids of
// their own, which the keying test relies on.
struct Fixture {
  std::shared_ptr<RecordingTunnel> tunnel = std::make_shared<RecordingTunnel>();
  ListenerHandlerPtr Handler(constant::Type type, Additions additions = {}) {
    ListenerConfig c;
    c.Tunnel = tunnel;
    c.Type = type;
    c.Additions = std::move(additions);
    auto [h, err] = NewListenerHandler(c);
    EXPECT_FALSE(err);
    return h;
  }
};

// Hands one pipe end to the handler and holds the other until the call is over, so the handler
// does not see the peer close early. The handler's error is returned for the caller to check.
Error Connect(const ListenerHandlerPtr& h, Context ctx, InboundContext md) {
  auto [a, b] = deadline::Pipe();
  network::ConnPtr conn = b;
  Error err = runtime::RunSync(h->NewConnection(std::move(ctx), conn, std::move(md)));
  a->Close();
  return err;
}

// Three streams through one handler check how addresses are converted and in which order additions
// take effect.
TEST(SingBridgeTest, StreamMetadata) {
  Fixture f;
  auto h = f.Handler(constant::SHADOWSOCKS, {inbound::WithInName("ss-in"), inbound::WithSpecialRules("r1")});
  // An ordinary name; the client given as an IPv4-mapped address.
  EXPECT_FALSE(Connect(h, Background(), {"shadowsocks", IP("::ffff:10.0.0.7", 40000), Name("example.com", 443)}));
  // Per-connection additions after the handler's, and the library's user last.
  Context ctx = WithAdditions(Background(), {inbound::WithInName("conn-in")});
  // The user travels as a context value, apart from the additions, and has to end up as InUser.
  ctx = WithValue(ctx, kLibraryUser, std::string("carol"));
  EXPECT_FALSE(Connect(h, ctx, {"shadowsocks", IP("10.0.0.8", 1), IP("1.2.3.4", 80)}));
  // The user alone, without additions from the server.
  EXPECT_FALSE(Connect(h, WithValue(Background(), kLibraryUser, std::string("dave")),
                       {"shadowsocks", IP("10.0.0.9", 2), IP("1.2.3.4", 80)}));

  // The recorded order is the order of the three calls, as each one ran to its end before the
  // next.
  ASSERT_EQ(f.tunnel->streams.size(), 3u);
  const auto& a = *f.tunnel->streams[0];
  EXPECT_EQ(a.Type, constant::SHADOWSOCKS);
  EXPECT_EQ(a.Host, "example.com");
  // A name destination leaves the IP and the raw address unset; only host and port are filled.
  EXPECT_FALSE(a.DstIP.IsValid());
  EXPECT_EQ(a.DstPort, 443);
  EXPECT_EQ(a.RawDstAddr, nullptr);
  ASSERT_NE(a.RawSrcAddr, nullptr);
  EXPECT_EQ(a.RawSrcAddr->String(), "10.0.0.7:40000");
  EXPECT_EQ(a.RawSrcAddr->Network(), "tcp");
  EXPECT_EQ(a.SrcPort, 40000);
  EXPECT_EQ(a.InName, "ss-in");
  EXPECT_EQ(a.SpecialRules, "r1");
  const auto& b = *f.tunnel->streams[1];
  // The connection's name was applied after the handler's "ss-in" and replaced it, while the
  // special rules, which the connection did not set, keep the handler's value.
  EXPECT_EQ(b.InName, "conn-in");
  EXPECT_EQ(b.SpecialRules, "r1");
  EXPECT_EQ(b.InUser, "carol");
  EXPECT_EQ(b.RawDstAddr->String(), "1.2.3.4:80");
  EXPECT_EQ(f.tunnel->streams[2]->InUser, "dave");
  // The name is "ss-in" again: the additions of the second stream did not stick to the handler.
  EXPECT_EQ(f.tunnel->streams[2]->InName, "ss-in");
}

// Counts the marker streams it is given through `seen` and closes them, so a test can tell whether
// a stream went to the service or to the tunnel.
class FakeMux final : public MuxService {
 public:
  network::awaitable<Error> NewConnection(Context, network::ConnPtr conn, InboundContext md) override {
    seen.push_back(md);
    conn->Close();
    co_return Error();
  }
  std::vector<InboundContext> seen;
};

TEST(SingBridgeTest, Markers) {
  EXPECT_TRUE(IsSpecialFqdn("sp.mux.sing-box.arpa"));
  EXPECT_TRUE(IsSpecialFqdn("v1.mux.cool"));
  EXPECT_TRUE(IsSpecialFqdn("sp.udp-over-tcp.arpa"));
  EXPECT_TRUE(IsSpecialFqdn("sp.v2.udp-over-tcp.arpa"));
  // The packet-address marker belongs to packet connections, so it is not a stream marker. The two
  // lines after it fix the match as exact: upper case or a trailing dot makes an ordinary name.
  EXPECT_FALSE(IsSpecialFqdn("sp.packet-addr.v2fly.arpa"));
  EXPECT_FALSE(IsSpecialFqdn("SP.MUX.SING-BOX.ARPA"));
  EXPECT_FALSE(IsSpecialFqdn("sp.mux.sing-box.arpa."));

  Fixture f;
  auto h = f.Handler(constant::VMESS);
  // This handler was built without a factory, so the marker is recognised but there is no service
  // to take the stream.
  Error mux = Connect(h, Background(), {"vmess", IP("10.0.0.1", 1), Name("sp.mux.sing-box.arpa", 444)});
  EXPECT_EQ(mux.Text(), "stream multiplexing is not available in this build");
  auto [a, b] = deadline::Pipe();
  // Calling ParseSpecialFqdn directly with an ordinary name must give an error instead of passing
  // the stream on.
  Error plain = runtime::RunSync(h->ParseSpecialFqdn(Background(), b, {"vmess", IP("10.0.0.1", 1), Name("x.y", 1)}));
  EXPECT_EQ(plain.Text(), "not special fqdn");
  a->Close();
  EXPECT_TRUE(f.tunnel->streams.empty());

  // With a multiplex service, the marker stream goes to it, options converted.
  auto svc = std::make_shared<FakeMux>();
  MuxServiceOptions got;
  ListenerConfig c;
  // Captures `got` and `svc` by reference, so the options the handler converted can be checked
  // after construction.
  c.MuxFactory = [&](ListenerHandler&, MuxServiceOptions o) -> Result<MuxServicePtr> {
    got = o;
    return MuxServicePtr(svc);
  };
  c.Tunnel = f.tunnel;
  c.Type = constant::VMESS;
  c.MuxOption.Padding = true;
  // Rates become bytes per second: "100 Mbps" is 100,000,000 / 8 = 12,500,000, and a bare "8"
  // counts as 8 Mbps, so 1,000,000.
  c.MuxOption.Brutal = {true, "100 Mbps", "8"};
  auto [withMux, err] = NewListenerHandler(c);
  EXPECT_FALSE(err);
  EXPECT_FALSE(Connect(withMux, Background(), {"vmess", IP("10.0.0.1", 1), Name("sp.mux.sing-box.arpa", 444)}));
  ASSERT_EQ(svc->seen.size(), 1u);
  EXPECT_TRUE(got.Padding);
  EXPECT_TRUE(got.BrutalEnabled);
  EXPECT_EQ(got.BrutalSendBps, 12500000u);
  EXPECT_EQ(got.BrutalReceiveBps, 1000000u);
  // The copy of another kind shares the service and the id.
  auto tun = withMux->TypeMutation(constant::TUN);
  EXPECT_EQ(tun->Type(), constant::TUN);
  EXPECT_EQ(tun->HandlerID(), withMux->HandlerID());
  EXPECT_FALSE(Connect(tun, Background(), {"tun", IP("10.0.0.1", 1), Name("sp.mux.sing-box.arpa", 444)}));
  // The second marker stream came in through the TUN copy and reached the same service object.
  EXPECT_EQ(svc->seen.size(), 2u);

  // A construction error comes back with the handler.
  c.MuxFactory = [](ListenerHandler&, MuxServiceOptions) -> Result<MuxServicePtr> {
    return Error::New("brutal: bad rate");
  };
  auto [h2, err2] = NewListenerHandler(c);
  // The handler is not null even though construction failed, so callers have to look at the error
  // and not at the pointer.
  EXPECT_NE(h2, nullptr);
  EXPECT_EQ(err2.Text(), "brutal: bad rate");
}

std::string Payload(const constant::UDPPacketPtr& p) { return {p->Data().begin(), p->Data().end()}; }

// Follows two packet connections of the same client through the read loop, then tries replies
// after the loops have ended.
TEST(SingBridgeTest, PacketConnections) {
  Fixture f;
  auto h = f.Handler(constant::SHADOWSOCKS);
  // Both scripts end with errors that count as a normal end, one bare and one wrapped, so
  // NewPacketConnection returns no error for them.
  auto one = std::make_shared<ScriptedPacketConn>(
      std::vector<ScriptedPacketConn::Datagram>{{"a", IP("8.8.8.8", 53)}, {"b", Name("dns.test", 53)}},
      ErrDeadlineExceeded);
  auto two = std::make_shared<ScriptedPacketConn>(std::vector<ScriptedPacketConn::Datagram>{{"c", IP("8.8.8.8", 53)}},
                                                  Errorf("read: %w", ErrNetClosing));
  InboundContext md{"shadowsocks", IP("10.0.0.5", 5000), Name("", 0)};
  EXPECT_FALSE(runtime::RunSync(h->NewPacketConnection(Background(), one, md)));
  EXPECT_FALSE(runtime::RunSync(h->NewPacketConnection(WithInAddr(Background(), std::make_shared<network::IPPortAddr>(
                                                                                 "udp", *netip::ParseAddr("10.9.9.9"), 9)),
                                                       two, md)));
  EXPECT_TRUE(one->closed);
  EXPECT_TRUE(two->closed);
  auto& ps = f.tunnel->packets;
  ASSERT_EQ(ps.size(), 3u);
  EXPECT_EQ(Payload(ps[0].first), "a");
  EXPECT_EQ(ps[1].second->Host, "dns.test");
  EXPECT_EQ(ps[0].second->DstIP.String(), "8.8.8.8");
  EXPECT_EQ(ps[0].second->NetWork, constant::UDP);
  // One key per packet connection, whatever the destinations.
  EXPECT_EQ(ps[0].first->LocalAddr()->String(), ps[1].first->LocalAddr()->String());
  EXPECT_NE(ps[0].first->LocalAddr()->String(), ps[2].first->LocalAddr()->String());
  EXPECT_EQ(ps[0].first->LocalAddr()->Network(), "ShadowSocks");
  EXPECT_EQ(ps[0].second->RawSrcAddr->String(), "10.0.0.5:5000");
  EXPECT_EQ(ps[0].second->InPort, 8388);
  EXPECT_EQ(ps[2].second->InIP.String(), "10.9.9.9");

  // Replies after the read loop ended, and without an address.
  auto from = std::make_shared<network::IPPortAddr>("udp", *netip::ParseAddr("8.8.8.8"), 53);
  std::vector<uint8_t> reply{'r'};
  // The packet outlives its connection's read loop. A late reply has to fail instead of reaching a
  // closed connection, which the empty `written` list confirms.
  auto late = runtime::RunSync(ps[0].first->WriteBack(reply, from));
  EXPECT_EQ(late.err.Text(), "writeBack to closed connection");
  // The connection is closed here as well, so this also fixes the order of the checks: the missing
  // address is reported first.
  auto none = runtime::RunSync(ps[0].first->WriteBack(reply, nullptr));
  EXPECT_EQ(none.err.Text(), "address is invalid");
  EXPECT_TRUE(one->written.empty());

  // Any other read error is returned.
  auto bad = std::make_shared<ScriptedPacketConn>(std::vector<ScriptedPacketConn::Datagram>{}, Error::New("boom"));
  // An error outside the ignored set comes back to the caller, and the connection is closed just
  // the same.
  EXPECT_EQ(runtime::RunSync(h->NewPacketConnection(Background(), bad, md)).Text(), "boom");
  EXPECT_TRUE(bad->closed);
}

class Writer final : public PacketWriter {
 public:
  network::awaitable<Error> WritePacket(buf::Buffer b, Socksaddr from) override {
    written.emplace_back(std::string(b.Bytes().begin(), b.Bytes().end()), from.String());
    co_return Error();
  }
  std::vector<std::pair<std::string, std::string>> written;
};

// The same client address is sent through three handlers to show when the flow key includes the
// handler's id.
TEST(SingBridgeTest, ConnectionlessDatagramsAreKeyedPerHandler) {
  Fixture f;
  auto tun = f.Handler(constant::TUN);
  auto ss1 = f.Handler(constant::SHADOWSOCKS);
  auto ss2 = f.Handler(constant::SHADOWSOCKS);
  auto key = *netip::ParseAddrPort("[fd00::2]:5353");
  auto w = std::make_shared<Writer>();
  for (const auto& h : {tun, ss1, ss2}) {
    buf::Buffer b = buf::NewSize(16);
    // One byte in a 16-byte buffer: the payload is the extended part, not the capacity.
    b.Extend(1)[0] = 'q';
    runtime::RunSync(h->NewPacket(Background(), key, std::move(b),
                                  {"x", IP("fd00::2", 5353), IP("fd00::1", 53)},
                                  [w](void* nat) -> PacketWriterPtr {
                                    // The tunnel here has no NAT table, and the factory is
                                    // expected to be called with a null connection.
                                    EXPECT_EQ(nat, nullptr);
                                    return w;
                                  }));
  }
  auto& ps = f.tunnel->packets;
  ASSERT_EQ(ps.size(), 3u);
  // For the TUN kind the key is the plain client address. Other kinds prefix the handler id, so
  // one client address on two listeners makes two separate flows.
  EXPECT_EQ(ps[0].first->LocalAddr()->String(), "[fd00::2]:5353");
  EXPECT_EQ(ps[1].first->LocalAddr()->String(), ss1->HandlerID().String() + ":[fd00::2]:5353");
  EXPECT_NE(ps[1].first->LocalAddr()->String(), ps[2].first->LocalAddr()->String());
  auto from = std::make_shared<network::IPPortAddr>("udp", *netip::ParseAddr("fd00::1"), 53);
  std::vector<uint8_t> reply{'a'};
  auto r = runtime::RunSync(ps[1].first->WriteBack(reply, from));
  EXPECT_FALSE(r.err);
  // All three packets share this writer, but only the second was answered, hence one entry.
  ASSERT_EQ(w->written.size(), 1u);
  EXPECT_EQ(w->written[0].first, "a");
  EXPECT_EQ(w->written[0].second, "[fd00::1]:53");
}

TEST(SingBridgeTest, HandleSocketAndDialer) {
  Fixture f;
  auto h = f.Handler(constant::SHADOWSOCKS, {inbound::WithInName("h")});
  auto [a, b] = deadline::Pipe();
  // The call's own additions join those of the handler: the name comes from the handler, the user
  // from this call.
  runtime::RunSync(h->HandleSocket(socks5::ParseAddr("example.org:80"), b, {inbound::WithInUser("u")}));
  ASSERT_EQ(f.tunnel->streams.size(), 1u);
  EXPECT_EQ(f.tunnel->streams[0]->Host, "example.org");
  EXPECT_EQ(f.tunnel->streams[0]->InName, "h");
  EXPECT_EQ(f.tunnel->streams[0]->InUser, "u");
  a->Close();
  // A marker target that cannot be served (a version 2 request that never
  // comes) closes the stream; nothing reaches the tunnel.
  auto [c, d] = deadline::Pipe();
  // No request is ever written, so the read deadline is what ends the wait; without it RunSync
  // would hang.
  d->SetReadDeadline(clock::Now() + std::chrono::milliseconds(50));
  runtime::RunSync(h->HandleSocket(socks5::ParseAddr("sp.v2.udp-over-tcp.arpa:0"), d));
  uint8_t buf[1];
  // The read on the far end fails because the handler closed its side.
  auto r = runtime::RunSync(c->Read(buf));
  EXPECT_TRUE(r.err);
  EXPECT_EQ(f.tunnel->streams.size(), 1u);
  auto [e, g] = deadline::Pipe();
  g->SetReadDeadline(clock::Now() + std::chrono::milliseconds(20));
  Error uot = runtime::RunSync(h->ParseSpecialFqdn(Background(), g, {"shadowsocks", IP("10.0.0.1", 1), Name("sp.v2.udp-over-tcp.arpa", 0)}));
  // rfind with position 0 tests for a prefix; the rest of the message depends on how the read
  // failed.
  EXPECT_EQ(uot.Text().rfind("read UoT request: ", 0), 0u) << uot.Text();
  e->Close();

  // The dialer refuses in three ways: a network other than TCP here, packet listening, and a
  // missing tunnel. Each comes back as an error result.
  Dialer dialer(f.tunnel, "");
  auto udp = runtime::RunSync(dialer.DialContext(Background(), "udp", Name("x.test", 1)));
  ASSERT_FALSE(udp);
  EXPECT_EQ(udp.error().Text(), "unsupported network udp");
  auto lp = runtime::RunSync(dialer.ListenPacket(Background(), Name("x.test", 1)));
  ASSERT_FALSE(lp);
  EXPECT_EQ(lp.error().Text(), "unsupported ListenPacket");
  Dialer noTunnel(nullptr, "");
  auto nt = runtime::RunSync(noTunnel.DialContext(Background(), "tcp", Name("x.test", 1)));
  ASSERT_FALSE(nt);
  EXPECT_EQ(nt.error().Text(), "tunnel uninitialized");
}

TEST(SingBridgeTest, IgnoredPacketErrorsAndLogLine) {
  // Sentinel errors count bare or wrapped, and the two system messages are recognised by their
  // text alone. An empty error is not ignored, so "no error" is never mistaken for a normal end.
  struct Case {
    Error err;
    bool ignored;
  } cases[] = {
      {ErrDeadlineExceeded, true},
      {ErrEOF, true},
      {Errorf("read udp: %w", ErrNetClosing), true},
      {ErrClosedPipe, true},
      {ErrCanceled, true},
      {Errorf("x: %w", ErrContextDeadline), true},
      {Error::New("read: connection reset by peer"), true},
      {Error::New("write: broken pipe"), true},
      {Error::New("bad header"), false},
      {Error(), false},
  };
  for (const auto& c : cases) EXPECT_EQ(ShouldIgnorePacketError(c.err), c.ignored) << c.err.Text();

  Fixture f;
  auto h = f.Handler(constant::SHADOWSOCKS);
  // The log line starts with the display name of the handler's inbound type, and exactly one
  // warning is expected.
  auto evs = tunnel::testing::CaptureLog([&] { h->NewError(Background(), Error::New("bad key")); });
  auto lines = tunnel::testing::Lines(evs, log::LogLevel::Warning);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "ShadowSocks listener get error: bad key");
}

}  // namespace sing_test
}  // namespace core::listener::sing
