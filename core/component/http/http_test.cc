// HttpRequest against nginx on loopback: directly before a tunnel exists, through the
// in-process hand-off once one does, and over TLS (HTTP/1.1 and HTTP/2 by ALPN) with a
// test CA in the trust store.
#include "core/component/http/http.h"

#include <future>

#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include "core/common/network/loopback_testing.h"
#include "core/common/network/socket.h"
#include "core/common/runtime/runtime.h"
#include "core/component/ca/catest/catest.h"
#include "core/constant/metadata.h"
#include "core/listener/inner/inner.h"
#include "core/transport/socks5/socks5.h"
#include "tests/support/nginx.h"

namespace core::http {
namespace {

namespace rt = core::runtime;

// A tunnel that dials the destination itself and relays both ways.
class RelayTunnel : public constant::InboundHandler {
 public:
  // Records the metadata, then relays until the client's direction ends. The destination host is
  // ignored and loopback dialled on the requested port, so "localhost" needs no resolving here.
  network::awaitable<void> HandleTCPConn(network::ConnPtr in, constant::MetadataPtr m) override {
    {
      // The inner scope releases the mutex before the first co_await; holding it across a
      // suspension would block the test thread that reads seen.
      std::lock_guard lock(mu);
      seen.push_back(m);
    }
    boost::asio::ip::tcp::endpoint ep(boost::asio::ip::make_address("127.0.0.1"), m->DstPort);
    auto out = co_await network::DialTCP(rt::GetExecutor(), ep);
    if (!out) {
      // Closing the inbound side makes the waiting request fail instead of hanging.
      in->Close();
      co_return;
    }
    network::ConnPtr o = *out;
    // The lambda captures nothing on purpose to keep in mind when editing: its coroutine may
    // outlive this function, and the connections stay alive because they are parameters held in
    // its own frame.
    auto pump = [](network::ConnPtr from, network::ConnPtr to) -> rt::awaitable<void> {
      std::array<uint8_t, 16384> buf;
      for (;;) {
        auto r = co_await from->Read(buf);
        // A read may return data together with an error, so the bytes are forwarded before r.err
        // is looked at.
        if (r.n > 0 && (co_await to->Write(std::span<const uint8_t>(buf.data(), r.n))).err) break;
        if (r.err) break;
      }
      // Closing both ends also wakes the pump of the other direction, which would otherwise stay
      // in its Read.
      from->Close();
      to->Close();
    };
    // One direction runs as a separate task while this coroutine awaits the other, so both move at
    // the same time.
    rt::Spawn(pump(o, in));
    co_await pump(in, o);
  }
  network::awaitable<void> HandleUDPPacket(constant::UDPPacketPtr, constant::MetadataPtr) override { co_return; }
  constant::NatTablePtr NatTable() const override { return nullptr; }
  // Guards seen, which the handler fills on the runtime and the test reads from its own thread.
  std::mutex mu;
  std::vector<constant::MetadataPtr> seen;
};

// Gives each test its own nginx with a plain and a TLS port, and puts the test CA into the
// process-wide store. The tunnel, the CA store and the user agent are global, so TearDown resets
// all three to keep the tests independent.
class HttpRequestTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testsupport::Nginx::Installed()) GTEST_SKIP() << "nginx is not installed (scripts/setup.sh installs it)";
    ca_ = catest::MakeCA("http test CA");
    catest::LeafOptions lo;
    // The name has to match the host in the URL: the TLS tests ask for "localhost".
    lo.dnsNames = {"localhost"};
    lo.ips = {"127.0.0.1"};
    const catest::Issued leaf = catest::MakeLeaf(&ca_, "localhost", lo);
    nginx_.WriteFile("cert.pem", leaf.CertPEM());
    nginx_.WriteFile("key.pem", leaf.KeyPEM());
    nginx_.WriteFile("html/index.html", "hello");
    plain_ = nginx_.NewPort();
    tls_ = nginx_.NewPort();
    // The log format is part of the checks: the user agent is in quotes, the protocol follows it,
    // and the session reuse mark comes last so that a test can match the end of the line.
    ASSERT_TRUE(nginx_.Start(Sprintf("  server { listen 127.0.0.1:%d; root %s; }\n"
                                     "  server { listen 127.0.0.1:%d ssl http2; root %s;\n"
                                     "    ssl_certificate %s; ssl_certificate_key %s; }\n",
                                     plain_, nginx_.Path("html"), tls_, nginx_.Path("html"), nginx_.Path("cert.pem"),
                                     nginx_.Path("key.pem")),
                             "$connection $request_uri \"$http_user_agent\" $server_protocol $ssl_session_reused"));
    ASSERT_TRUE(ca::AddCertificate(ca_.CertPEM()).IsNil());
  }
  // GoogleTest calls this even when SetUp skipped the test, so it relies on nothing SetUp made.
  void TearDown() override {
    inner::New(nullptr);
    ca::ResetCertificate();
    SetUA("");
  }
  // Runs one request to its end on the calling thread. The method is passed in lower case, so each
  // use also exercises the upper-casing in HttpRequest; nginx would not accept "get".
  Result<httpclient::Response> Get(const std::string& url, HeaderMap header = {},
                                   std::vector<RequestOption> options = {}) {
    return rt::RunSync(HttpRequest(Background(), url, "get", std::move(header), "", std::move(options)));
  }
  catest::Issued ca_;
  testsupport::Nginx nginx_;
  uint16_t plain_ = 0;
  uint16_t tls_ = 0;
};

TEST_F(HttpRequestTest, DirectBeforeATunnelExistsWithTheConfiguredUserAgent) {
  SetUA("tovrin/test");
  auto r = Get(Sprintf("http://127.0.0.1:%d/index.html", plain_));
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "hello");
  // The lower-case name is made canonical before the check for an existing User-Agent, so the
  // caller's value replaces the global one instead of being sent beside it.
  auto own = Get(Sprintf("http://127.0.0.1:%d/index.html", plain_), {{"user-agent", {"mine/2"}}});
  ASSERT_TRUE(own.ok());
  const auto log = nginx_.AccessLog(2);
  ASSERT_EQ(log.size(), 2u);
  EXPECT_NE(log[0].find("\"tovrin/test\""), std::string::npos) << log[0];
  EXPECT_NE(log[1].find("\"mine/2\""), std::string::npos) << log[1];
}

// With no tunnel stored the hand-off fails, and the named outbound makes the dial function return
// that error. The empty access log shows that no direct connection was tried instead.
TEST_F(HttpRequestTest, ASpecialProxyIsNeverBypassedByADirectDial) {
  auto r = Get(Sprintf("http://127.0.0.1:%d/index.html", plain_), {}, {WithSpecialProxy("PROXY-A")});
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().Text().find("tunnel uninitialized"), std::string_view::npos) << r.error().Text();
  EXPECT_TRUE(nginx_.AccessLog(0).empty());
}

TEST_F(HttpRequestTest, ThroughTheTunnelOnceItIsStored) {
  auto tunnel = std::make_shared<RelayTunnel>();
  // From here on the dial function finds a tunnel, so the request no longer takes the direct path
  // of the tests above.
  inner::New(tunnel);
  auto r = Get(Sprintf("http://127.0.0.1:%d/index.html", plain_), {}, {WithSpecialProxy("PROXY-A")});
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(r->body, "hello");
  // The relay may still be winding down on the runtime, so the list is read under its mutex.
  std::lock_guard lock(tunnel->mu);
  ASSERT_EQ(tunnel->seen.size(), 1u);
  EXPECT_EQ(tunnel->seen[0]->Process, "pendrel");
  EXPECT_EQ(tunnel->seen[0]->Type, constant::INNER);
  EXPECT_EQ(tunnel->seen[0]->SpecialProxy, "PROXY-A");
  EXPECT_EQ(tunnel->seen[0]->DstPort, plain_);
}

TEST_F(HttpRequestTest, HTTPSWithTheStoreAndHTTP2ByALPN) {
  auto tunnel = std::make_shared<RelayTunnel>();
  inner::New(tunnel);  // TLS runs over the hand-off's in-memory pipe
  auto r = Get(Sprintf("https://localhost:%d/index.html", tls_));
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "hello");
  const auto log = nginx_.AccessLog(1);
  ASSERT_EQ(log.size(), 1u);
  // nginx offers HTTP/2 on this port through ALPN, so the logged protocol proves that the list
  // reached the handshake and its result reached the client.
  EXPECT_NE(log[0].find("HTTP/2.0"), std::string::npos) << log[0];
  // Without the test CA in the store the server is not trusted.
  ca::ResetCertificate();
  // HttpRequest makes a new client for each call, so no idle connection from the first request can
  // hide the missing CA.
  auto untrusted = Get(Sprintf("https://localhost:%d/index.html", tls_));
  EXPECT_FALSE(untrusted.ok());
}

// TLS over a stream that is not a socket of ours: a SOCKS5 connection through microsocks.
TEST_F(HttpRequestTest, TLSOverASocks5ConnectionThroughMicrosocks) {
  if (::access("/usr/bin/microsocks", X_OK) != 0) GTEST_SKIP() << "microsocks is not installed";
  const uint16_t socksPort = network::testing::FreeLoopbackPort();
  testsupport::Child microsocks({"microsocks", "-i", "127.0.0.1", "-p", std::to_string(socksPort)});
  ASSERT_TRUE(microsocks.WaitListening(socksPort));
  // The client is built by hand because HttpRequest installs its own dial function.
  httpclient::Options o;
  // Connects to the proxy and passes the real address on in the SOCKS5 handshake. The returned
  // connection then carries the target's bytes, and TLS starts on top of it.
  o.dial = [socksPort](Context, std::string, std::string address) -> network::awaitable<Result<network::ConnPtr>> {
    boost::asio::ip::tcp::endpoint ep(boost::asio::ip::make_address("127.0.0.1"), socksPort);
    auto c = co_await network::DialTCP(rt::GetExecutor(), ep);
    if (!c) co_return c.error();
    network::ConnPtr conn = *c;
    auto hs = co_await socks5::ClientHandshake(conn, socks5::ParseAddr(address), socks5::CmdConnect, std::nullopt);
    if (hs.err) co_return hs.err;
    co_return conn;
  };
  auto config = ca::GetTLSConfig(ca::Option{});
  ASSERT_TRUE(config.ok());
  o.tls = NewTLSFunc(*config);
  auto client = httpclient::Client::New(o);
  httpclient::Request req;
  req.url = *httpclient::ParseURL(Sprintf("https://localhost:%d/index.html", tls_));
  auto r = rt::RunSync(client->Do(Background(), std::move(req)));
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(r->body, "hello");
  const auto log = nginx_.AccessLog(1);
  ASSERT_EQ(log.size(), 1u);
  EXPECT_NE(log[0].find("HTTP/2.0"), std::string::npos) << log[0];
}

// A second connection of one client to the same server resumes the TLS session.
TEST_F(HttpRequestTest, TLSSessionsAreResumed) {
  httpclient::Options o;
  o.maxIdleConnsPerHost = 0;  // a new connection, and handshake, per request
  // The address is ignored and the TLS port dialled directly; the server name for the handshake
  // still comes from the URL.
  o.dial = [this](Context, std::string, std::string) -> network::awaitable<Result<network::ConnPtr>> {
    boost::asio::ip::tcp::endpoint ep(boost::asio::ip::make_address("127.0.0.1"), tls_);
    auto c = co_await network::DialTCP(rt::GetExecutor(), ep);
    if (!c) co_return c.error();
    co_return network::ConnPtr(*c);
  };
  auto config = ca::GetTLSConfig(ca::Option{});
  ASSERT_TRUE(config.ok());
  // One TLS function serves all three requests. Server name and ALPN list are the same each time,
  // so they share one derived configuration, and with it the OpenSSL context that sessions are
  // resumed from.
  o.tls = NewTLSFunc(*config);
  // Without HTTP/2 the requests cannot share one multiplexed connection, which would leave a
  // single handshake to look at.
  o.http2 = false;
  auto client = httpclient::Client::New(o);
  for (int i = 0; i < 3; ++i) {
    httpclient::Request req;
    req.url = *httpclient::ParseURL(Sprintf("https://localhost:%d/index.html", tls_));
    auto r = rt::RunSync(client->Do(Background(), std::move(req)));
    ASSERT_TRUE(r.ok()) << r.error().Text();
  }
  const auto log = nginx_.AccessLog(3);
  ASSERT_EQ(log.size(), 3u);
  EXPECT_TRUE(log[0].ends_with(" ."));  // the first is a full handshake
  EXPECT_TRUE(log[1].ends_with(" r")) << log[1];
  EXPECT_TRUE(log[2].ends_with(" r")) << log[2];
}

TEST_F(HttpRequestTest, BadURLsAndMethodsFailBeforeAnythingIsSent) {
  EXPECT_FALSE(Get("ftp://127.0.0.1/x").ok());
  // The space would split the request line. The port is a live one, so the empty log below really
  // shows that nothing was sent. Get is bypassed because it fixes the method.
  auto bad = rt::RunSync(HttpRequest(Background(), Sprintf("http://127.0.0.1:%d/", plain_), "GE T", {}, ""));
  EXPECT_FALSE(bad.ok());
  EXPECT_TRUE(nginx_.AccessLog(0).empty());
}

}  // namespace
}  // namespace core::http
