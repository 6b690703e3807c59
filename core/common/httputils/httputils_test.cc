/*
 * Checks the address helpers and the transport close against small fakes. Addresses are compared
 * as text, so a table row can also express a missing one. The fake transports write to a shared
 * log that shows which calls were made and in what order, and the trace test plays the HTTP client
 * by calling the hook itself.
 */
#include "core/common/httputils/httputils.h"

#include <gtest/gtest.h>

#include "core/common/netip/net_addr.h"

namespace core::httputils {
namespace {

// The parse result is dereferenced unchecked, so s must be a valid IP literal.
netip::Addr IP(const char* s) { return *netip::ParseAddr(s); }
std::string Text(const AddrPtr& a) { return a ? a->Network() + " " + a->String() : "<none>"; }

// Each row starts from an empty pair. The rows cover an IPv4-mapped address that comes out as
// plain IPv4, an IPv6 zone that is kept, and a remote without a port, which sets nothing.
TEST(SetAddrFromRequestTest, Cases) {
  auto local = netip::NewTCPAddr(IP("127.0.0.1"), 8080);
  struct Case {
    std::string remote;
    bool withLocal;
    std::string wantRemote, wantLocal;
  } cases[] = {
      {"", false, "<none>", "<none>"},  // nothing to take: both stay as they were
      {"10.1.2.3:4000", true, "tcp 10.1.2.3:4000", "tcp 127.0.0.1:8080"},
      {"[::ffff:10.1.2.3]:4000", false, "tcp 10.1.2.3:4000", "<none>"},
      {"[fe80::1%eth0]:53", false, "tcp [fe80::1%eth0]:53", "<none>"},
      {"no-port", false, "<none>", "<none>"},
  };
  for (const auto& c : cases) {
    NetAddr a;
    SetAddrFromRequest(a, Request{c.remote, c.withLocal ? local : nullptr});
    EXPECT_EQ(Text(a.RemoteAddr()), c.wantRemote) << c.remote;
    EXPECT_EQ(Text(a.LocalAddr()), c.wantLocal) << c.remote;
  }
}

TEST(SetAddrFromRequestTest, MissingSourcesLeaveFieldsAsTheyWere) {
  auto old = netip::NewTCPAddr(IP("192.0.2.1"), 1);
  NetAddr a(old, old);
  SetAddrFromRequest(a, Request{"", nullptr});
  // Compares pointers, not text: the very same address object must still be there.
  EXPECT_EQ(a.RemoteAddr(), old);
  EXPECT_EQ(a.LocalAddr(), old);
}

struct Calls {
  std::string log;
};
// Offers one of the three operations, so the log must hold "idle " and nothing else.
class IdleOnly : public RoundTripper, public WithCloseIdleConnections {
 public:
  explicit IdleOnly(Calls& c) : c_(c) {}
  void CloseIdleConnections() override { c_.log += "idle "; }
  Calls& c_;
};
// Offers all three; the expected log "idle h2 close " fixes their order.
class All : public RoundTripper, public WithCloseIdleConnections, public WithCloseHttp2Connections, public WithClose {
 public:
  explicit All(Calls& c) : c_(c) {}
  void CloseIdleConnections() override { c_.log += "idle "; }
  void CloseHttp2Connections() override { c_.log += "h2 "; }
  Error Close() override {
    c_.log += "close ";
    return Error();
  }
  Calls& c_;
};

TEST(CloseTransportTest, CallsWhatTheTransportOffersInOrder) {
  Calls a, b;
  IdleOnly idle(a);
  CloseTransport(&idle);
  EXPECT_EQ(a.log, "idle ");
  All all(b);
  CloseTransport(&all);
  EXPECT_EQ(b.log, "idle h2 close ");
  // Neither a transport without optional operations nor a null one has a log to compare; the calls
  // only have to return.
  RoundTripper none;
  CloseTransport(&none);
  CloseTransport(nullptr);
}

// Only its two fixed addresses matter here; they differ in IP and port, so swapping local and
// remote would show.
class FakeConn final : public network::Conn {
 public:
  network::awaitable<network::IOResult> Read(std::span<uint8_t>) override { co_return network::IOResult{}; }
  network::awaitable<network::IOResult> Write(std::span<const uint8_t>) override { co_return network::IOResult{}; }
  Error Close() override { return Error(); }
  AddrPtr LocalAddr() const override { return netip::NewTCPAddr(IP("127.0.0.1"), 5000); }
  AddrPtr RemoteAddr() const override { return netip::NewTCPAddr(IP("127.0.0.2"), 443); }
  Error SetReadDeadline(network::Time) override { return Error(); }
  Error SetWriteDeadline(network::Time) override { return Error(); }
};

TEST(AddrContextTest, GotConnectionFillsTheAddressesAndKeepsEarlierHooks) {
  int earlier = 0;
  ClientTrace first;
  first.GotConn = [&](const GotConnInfo&) { earlier++; };
  // Installed before NewAddrContext, so its hook has to be chained behind the new one rather than
  // replaced; the count of 1 shows that it ran exactly once.
  Context base = WithClientTrace(Background(), first);
  auto netAddr = std::make_shared<NetAddr>();
  Context ctx = NewAddrContext(netAddr, base);
  const ClientTrace* trace = ContextClientTrace(ctx);
  ASSERT_NE(trace, nullptr);
  ASSERT_TRUE(trace->GotConn);
  trace->GotConn(GotConnInfo{std::make_shared<FakeConn>(), false});
  EXPECT_EQ(Text(netAddr->LocalAddr()), "tcp 127.0.0.1:5000");
  EXPECT_EQ(Text(netAddr->RemoteAddr()), "tcp 127.0.0.2:443");
  EXPECT_EQ(earlier, 1);
  // The traces live in the derived contexts; the background context must stay without one.
  EXPECT_EQ(ContextClientTrace(Background()), nullptr);
}

}  // namespace
}  // namespace core::httputils
