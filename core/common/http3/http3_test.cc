// Our HTTP/3 client against our HTTP/3 server on loopback, and the own framing
// around nghttp3 (SETTINGS peek and rewrite, capsules).
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/ip/udp.hpp>

#include "core/common/http3/client.h"
#include "core/common/http3/frames.h"
#include "core/common/http3/server.h"
#include "core/common/httpclient/client.h"
#include "core/common/network/socket.h"
#include "core/common/runtime/runtime.h"
#include "core/component/ca/catest/catest.h"
#include "core/component/ca/cert_pool.h"
#include "core/component/ca/tls_config.h"

namespace core::http3 {
namespace {
namespace rt = core::runtime;

Bytes B(std::initializer_list<uint8_t> l) { return Bytes(l); }

TEST(Http3Frames, SettingsPeekTable) {
  struct Case {
    const char* name;
    Bytes head;
    bool whole;
    uint64_t code;  // the error's code, 0 for none
  };
  const Case cases[] = {
      {"empty settings", B({0x00, 0x04, 0x00}), true, 0},
      {"two entries", B({0x00, 0x04, 0x04, 0x08, 0x01, 0x33, 0x01}), true, 0},
      {"partial frame", B({0x00, 0x04, 0x04, 0x08}), false, 0},
      {"only the type", B({0x00}), false, 0},
      {"first frame not SETTINGS", B({0x00, 0x07, 0x01, 0x00}), false, kH3MissingSettings},
      {"repeated identifier", B({0x00, 0x04, 0x04, 0x08, 0x01, 0x08, 0x00}), false, kH3SettingsError},
      {"HTTP/2 identifier", B({0x00, 0x04, 0x02, 0x02, 0x00}), false, kH3SettingsError},
      {"truncated entry", B({0x00, 0x04, 0x01, 0x08}), false, kH3FrameError},
      {"oversized", B({0x00, 0x04, 0x80, 0x01, 0x00, 0x00}), false, kH3ExcessiveLoad},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SettingsError err;
    auto p = PeekControlSettings(c.head, &err);
    EXPECT_EQ(p.has_value(), c.whole);
    EXPECT_EQ(err.code, c.code);
    if (p) {
      EXPECT_EQ(p->consumed, c.head.size());
    }
  }
  SettingsError err;
  auto p = PeekControlSettings(B({0x00, 0x04, 0x04, 0x08, 0x01, 0x33, 0x01, 0x07, 0x00}), &err);
  ASSERT_TRUE(p);
  EXPECT_EQ(SettingValue(p->entries, kSettingsEnableConnectProtocol), 1u);
  EXPECT_EQ(SettingValue(p->entries, kSettingsH3Datagram), 1u);
  EXPECT_EQ(p->consumed, 7u);  // the frame that follows is not part of it
}

TEST(Http3Frames, SettingsRewriteKeepsWhatFollows) {
  // nghttp3's own entries, then a frame after the SETTINGS.
  Bytes written = B({0x00, 0x04, 0x02, 0x06, 0x10, 0x07, 0x01, 0x00});
  Bytes out;
  auto n = RewriteControlSettings(written, {{630, 1}, {kSettingsMaxFieldSectionSize, 64}}, out);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, written.size());
  SettingsError err;
  auto p = PeekControlSettings(out, &err);
  ASSERT_TRUE(p);
  EXPECT_EQ(SettingValue(p->entries, 630), 1u);
  EXPECT_EQ(SettingValue(p->entries, kSettingsMaxFieldSectionSize), 64u);  // replaced, not repeated
  EXPECT_EQ(p->entries.size(), 2u);
  EXPECT_EQ(Bytes(out.begin() + static_cast<ptrdiff_t>(p->consumed), out.end()), B({0x07, 0x01, 0x00}));
  // Not a whole SETTINGS frame: left alone.
  EXPECT_FALSE(RewriteControlSettings(B({0x00, 0x04, 0x05, 0x06}), {{630, 1}}, out));
}

TEST(Http3Frames, CapsuleReader) {
  Bytes stream;
  AppendCapsule(stream, kCapsuleDatagram, B({1, 2, 3}));
  AppendCapsule(stream, 0x2a2a, B({}));  // an unknown type passes through
  Bytes big(kMaxCapsuleValue, 7);
  AppendCapsule(stream, kCapsuleDatagram, big);
  // Fed a byte at a time, the capsules come out whole and in order.
  CapsuleReader r;
  std::vector<Capsule> got;
  for (uint8_t b : stream) {
    ASSERT_FALSE(r.Feed(ByteView(&b, 1)));
    while (auto c = r.Next()) got.push_back(std::move(*c));
  }
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].type, kCapsuleDatagram);
  EXPECT_EQ(got[0].value, B({1, 2, 3}));
  EXPECT_EQ(got[1].type, 0x2a2au);
  EXPECT_TRUE(got[1].value.empty());
  EXPECT_EQ(got[2].value.size(), kMaxCapsuleValue);
  EXPECT_EQ(r.Pending(), 0u);
  // A length over the cap fails on its head alone, before the value arrives.
  Bytes head;
  quic::PutVarint(head, kCapsuleDatagram);
  quic::PutVarint(head, uint64_t{1} << 40);
  CapsuleReader r2;
  Error e = r2.Feed(head);
  ASSERT_TRUE(e);
  EXPECT_NE(std::string(e.Text()).find("exceeds the limit"), std::string::npos);
  EXPECT_TRUE(r2.Feed(B({0})));  // and stays failed
}

// A loopback pair: our server with a handler and stream routes, our client.
struct Fixture {
  catest::Issued root, leaf;
  std::shared_ptr<Server> srv;
  std::string port;
  std::shared_ptr<ca::TLSConfig> clientTLS;

  explicit Fixture(httpserver::Handler h, ServerOptions so = {}) {
    root = catest::MakeCA("H3 Test Root");
    catest::LeafOptions names;
    names.dnsNames = {"localhost"};
    leaf = catest::MakeLeaf(&root, "localhost", names);
    auto tls = std::make_shared<ca::ServerTLSConfig>();
    tls->Certificates = {leaf.Pair({})};
    tls->NextProtos = {"h3"};
    srv = Server::New(std::move(h), std::move(so));
    auto pc = network::UDPConn::Listen(rt::GetExecutor(), {boost::asio::ip::make_address("127.0.0.1"), 0});
    EXPECT_TRUE(pc.ok());
    EXPECT_FALSE(srv->ListenQUIC({*pc}, tls, {}));
    port = srv->Addr()->String();
    port = port.substr(port.rfind(':') + 1);
    rt::Spawn(srv->Serve());
    clientTLS = std::make_shared<ca::TLSConfig>();
    clientTLS->ServerName = "localhost";
    clientTLS->RootCAs = ca::CertPool::New();
    clientTLS->RootCAs->AddCert(root.cert);
    clientTLS->NextProtos = {"h3"};
  }
  ~Fixture() {
    srv->Abort();
    rt::RunSync(srv->Serve());
  }
  rt::awaitable<Result<quic::QuicConnPtr>> DialQuic() {
    auto pc = network::UDPConn::Listen(rt::GetExecutor(), {boost::asio::ip::make_address("127.0.0.1"), 0});
    if (!pc.ok()) co_return pc.error();
    auto remote = network::MakeUDPAddr({boost::asio::ip::make_address("127.0.0.1"), static_cast<uint16_t>(std::stoi(port))});
    quic::Config qc;
    auto q = co_await quic::Dial(Background(), *pc, remote, clientTLS, qc);
    co_return q;
  }
  rt::awaitable<Result<std::shared_ptr<ClientConn>>> Dial(ClientOptions co = {}) {
    auto q = co_await DialQuic();
    if (!q.ok()) co_return q.error();
    co_return ClientConn::New(*q, std::move(co));
  }
};

TEST(Http3, HttpClientOverOurServer) {
  std::atomic<int> v30{0};
  Fixture f([&](httpserver::Request req) -> rt::awaitable<httpserver::Response> {
    if (req.version == 30) ++v30;
    if (req.path == "/204") co_return httpserver::Response::Empty(204);
    if (req.path == "/407") {
      auto r = httpserver::Response::Text(407, "auth");
      r.headers.push_back({"Proxy-Authenticate", "Basic realm=\"x\""});
      co_return r;
    }
    if (req.path == "/big") co_return httpserver::Response::Text(200, std::string(100000, 'b'));
    co_return httpserver::Response::Text(200, req.method + " " + req.target + " " + req.authority + " " +
                                                  std::to_string(req.body.size()));
  });
  httpclient::Options o;
  o.dial = [](Context, std::string, std::string) -> httpclient::awaitable<Result<network::ConnPtr>> {
    co_return Error::New("no TCP here");
  };
  o.http3 = true;
  std::atomic<int> dials{0};
  o.dialQuic = [&](Context, std::string address, std::string serverName)
      -> httpclient::awaitable<Result<std::shared_ptr<quic::QuicConn>>> {
    ++dials;
    EXPECT_EQ(serverName, "localhost");
    EXPECT_EQ(address, "localhost:" + f.port);
    auto q = co_await f.DialQuic();
    co_return q;
  };
  o.maxResponseBody = 50000;
  auto client = httpclient::Client::New(o);
  std::string base = "https://localhost:" + f.port;
  rt::RunSync([&]() -> rt::awaitable<void> {
    auto req = [&](std::string method, std::string path, bool onlyOpen = false) {
      httpclient::Request r;
      r.method = std::move(method);
      r.url = *httpclient::ParseURL(base + path);
      r.onlyOpenConnection = onlyOpen;
      if (r.method == "POST") r.body = "12345";
      return r;
    };
    // Nothing open yet: only-open fails with the sentinel, and dials nothing.
    auto none = co_await client->Do(Background(), req("GET", "/a", true));
    EXPECT_FALSE(none.ok());
    if (!none.ok()) {
      EXPECT_TRUE(Is(none.error(), httpclient::ErrNoOpenH3Connection));
    }
    EXPECT_EQ(dials.load(), 0);
    struct Want {
      std::string method, path;
      int status;
      std::string body;
    };
    for (const Want& w : {Want{"GET", "/a?q=1", 200, "GET /a?q=1 localhost:" + f.port + " 0"},
                          Want{"POST", "/p", 200, "POST /p localhost:" + f.port + " 5"},
                          Want{std::string(httpclient::kMethodGet0RTT), "/e", 200, "GET /e localhost:" + f.port + " 0"},
                          Want{"GET", "/204", 204, ""}, Want{"GET", "/407", 407, "auth"}}) {
      auto r = co_await client->Do(Background(), req(w.method, w.path));
      EXPECT_TRUE(r.ok()) << w.path << ": " << (r.ok() ? "" : r.error().Text());
      if (!r.ok()) continue;
      EXPECT_EQ(r->status, w.status) << w.path;
      EXPECT_EQ(r->body, w.body) << w.path;
      if (w.status == 407) {
        EXPECT_EQ(r->Get("Proxy-Authenticate"), "Basic realm=\"x\"");
      }
    }
    // Now open: only-open goes through on it.
    auto open = co_await client->Do(Background(), req("GET", "/o", true));
    EXPECT_TRUE(open.ok());
    // Over the response limit: an error, not a cut body.
    auto big = co_await client->Do(Background(), req("GET", "/big"));
    EXPECT_FALSE(big.ok());
    if (!big.ok()) {
      EXPECT_TRUE(As<httpclient::TooLargeError>(big.error()));
    }
    // All of it on one connection.
    EXPECT_EQ(dials.load(), 1);
    EXPECT_EQ(client->H3Connections(), 1u);
    client->CloseIdleConnections();
    EXPECT_EQ(client->H3Connections(), 0u);
    auto after = co_await client->Do(Background(), req("GET", "/a", true));
    EXPECT_FALSE(after.ok());
  }());
  EXPECT_GE(v30.load(), 7);
}

// Echoes every capsule back; counts them by type.
struct CapsuleCounts {
  std::atomic<int> datagram{0}, unknown{0};
};

TEST(Http3, ExtendedConnectWithCapsulesAndPlainConnect) {
  CapsuleCounts seen;
  std::atomic<bool> sawUdp2{false};
  ServerOptions so;
  so.streamRoute = [&](const httpserver::Request& head) -> StreamHandler {
    if (head.method != "CONNECT") return {};
    return [&](httpserver::Request req, std::shared_ptr<ServerStream> io) -> rt::awaitable<void> {
      std::string protocol;
      std::string capsuleProtocol;
      for (auto& h : req.headers) {
        if (h.name == ":protocol") protocol = h.value;
        if (h.name == "capsule-protocol") capsuleProtocol = h.value;
      }
      if (req.authority == "_udp2") sawUdp2 = true;
      std::vector<httpserver::Header> hs;
      if (!capsuleProtocol.empty()) hs.push_back({"Capsule-Protocol", "?1"});
      io->Respond(200, hs);
      auto conn = io->Conn();
      std::vector<uint8_t> buf(16384);
      CapsuleReader reader;
      for (;;) {
        auto r = co_await conn->Read(buf);
        if (r.n == 0 && r.err) break;
        if (protocol.empty()) {  // plain CONNECT: a byte echo
          co_await conn->Write(std::span<const uint8_t>(buf.data(), r.n));
          continue;
        }
        if (reader.Feed(ByteView(buf.data(), r.n))) break;
        Bytes out;
        while (auto c = reader.Next()) {
          if (c->type == kCapsuleDatagram) {
            ++seen.datagram;
          } else {
            ++seen.unknown;
          }
          AppendCapsule(out, c->type, c->value);
        }
        if (!out.empty()) co_await conn->Write(out);
      }
      (void)conn->CloseWrite();
    };
  };
  Fixture f([](httpserver::Request) -> rt::awaitable<httpserver::Response> {
    co_return httpserver::Response::Text(200, "plain");
  }, so);
  std::string err = rt::RunSync([&]() -> rt::awaitable<std::string> {
    ClientOptions co;
    co.extraSettings = {{630, 1}};
    auto c = co_await f.Dial(co);
    if (!c.ok()) co_return std::string(c.error().Text());
    std::shared_ptr<ClientConn> conn = *c;
    // The server's SETTINGS, read before nghttp3 (whose 0.8 client drops extended CONNECT).
    auto settings = co_await conn->session().PeerSettings(Background());
    if (!settings.ok()) co_return "settings: " + std::string(settings.error().Text());
    if (SettingValue(*settings, kSettingsEnableConnectProtocol) != 1u) co_return std::string("no extended CONNECT");
    // Extended CONNECT with the capsule protocol.
    RequestHead h;
    h.method = "CONNECT";
    h.protocol = "connect-udp";
    h.authority = "localhost:" + f.port;
    h.path = "/.well-known/masque/udp/127.0.0.1/53/";
    h.headers = {{"capsule-protocol", "?1"}};
    auto s = co_await conn->OpenStream(Background(), h);
    if (!s.ok()) co_return "extended CONNECT: " + std::string(s.error().Text());
    if (s->head.status != 200 || FieldGet(s->head.headers, "capsule-protocol") != "?1") co_return std::string("bad answer");
    Bytes out;
    constexpr int kN = 200;
    for (int i = 0; i < kN; ++i) {
      Bytes v(static_cast<size_t>(i % 50 + 1), static_cast<uint8_t>(i));
      AppendCapsule(out, i % 10 == 9 ? 0x2a2a : kCapsuleDatagram, v);
    }
    auto w = co_await s->conn->Write(out);
    if (w.err) co_return "write: " + std::string(w.err.Text());
    (void)s->conn->CloseWrite();
    CapsuleReader reader;
    int back = 0, unknownBack = 0;
    std::vector<uint8_t> buf(16384);
    for (;;) {
      auto r = co_await s->conn->Read(buf);
      if (r.n > 0 && reader.Feed(ByteView(buf.data(), r.n))) co_return std::string("bad capsule back");
      while (auto cap = reader.Next()) {
        if (cap->value.size() != static_cast<size_t>(back % 50 + 1) || cap->value[0] != static_cast<uint8_t>(back)) {
          co_return "capsule " + std::to_string(back) + " changed";
        }
        if (cap->type == 0x2a2a) ++unknownBack;
        ++back;
      }
      if (r.err) break;
    }
    if (back != kN || unknownBack != kN / 10) co_return std::to_string(back) + " capsules back";
    // A plain CONNECT to "_udp2" passes nghttp3 and carries bytes both ways.
    RequestHead p;
    p.method = "CONNECT";
    p.authority = "_udp2";
    auto ps = co_await conn->OpenStream(Background(), p);
    if (!ps.ok()) co_return "plain CONNECT: " + std::string(ps.error().Text());
    if (ps->head.status != 200) co_return "plain CONNECT status " + std::to_string(ps->head.status);
    std::string msg = "hello over _udp2";
    co_await ps->conn->Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(msg.data()), msg.size()));
    std::string echoed;
    while (echoed.size() < msg.size()) {
      auto r = co_await ps->conn->Read(buf);
      if (r.n == 0) break;
      echoed.append(reinterpret_cast<const char*>(buf.data()), r.n);
    }
    if (echoed != msg) co_return "echo: " + echoed;
    (void)ps->conn->Close();
    conn->Close();
    co_return std::string();
  }());
  EXPECT_EQ(err, "");
  EXPECT_EQ(seen.datagram.load(), 180);
  EXPECT_EQ(seen.unknown.load(), 20);
  EXPECT_TRUE(sawUdp2.load());
}

TEST(Http3, ServerSessionSeesClientSettings) {
  // The server half as a bare session: the client's extra entry reaches it.
  auto root = catest::MakeCA("H3 Settings Root");
  catest::LeafOptions names;
  names.dnsNames = {"localhost"};
  auto leaf = catest::MakeLeaf(&root, "localhost", names);
  auto tls = std::make_shared<ca::ServerTLSConfig>();
  tls->Certificates = {leaf.Pair({})};
  tls->NextProtos = {"h3"};
  auto pc = network::UDPConn::Listen(rt::GetExecutor(), {boost::asio::ip::make_address("127.0.0.1"), 0});
  ASSERT_TRUE(pc.ok());
  auto l = quic::Listener::Listen({*pc}, tls, {});
  ASSERT_TRUE(l.ok());
  auto cfg = std::make_shared<ca::TLSConfig>();
  cfg->ServerName = "localhost";
  cfg->RootCAs = ca::CertPool::New();
  cfg->RootCAs->AddCert(root.cert);
  cfg->NextProtos = {"h3"};
  std::string err = rt::RunSync([&]() -> rt::awaitable<std::string> {
    auto cpc = network::UDPConn::Listen(rt::GetExecutor(), {boost::asio::ip::make_address("127.0.0.1"), 0});
    quic::Config qc;
    auto q = co_await quic::Dial(Background(), *cpc, (*l)->Addr(), cfg, qc);
    if (!q.ok()) co_return std::string(q.error().Text());
    ClientOptions co;
    co.extraSettings = {{630, 1}};
    auto c = ClientConn::New(*q, co);
    if (!c.ok()) co_return std::string(c.error().Text());
    auto accepted = co_await (*l)->Accept(Background());
    if (!accepted.ok()) co_return std::string(accepted.error().Text());
    SessionOptions so;
    so.server = true;
    so.extraSettings = {{kSettingsH3Datagram, 1}};
    auto s = Session::Start(*accepted, so);
    if (!s.ok()) co_return std::string(s.error().Text());
    auto theirs = co_await (*s)->PeerSettings(Background());
    if (!theirs.ok()) co_return std::string(theirs.error().Text());
    if (SettingValue(*theirs, 630) != 1u) co_return std::string("630 not seen");
    auto ours = co_await (*c)->session().PeerSettings(Background());
    if (!ours.ok() || SettingValue(*ours, kSettingsH3Datagram) != 1u) co_return std::string("H3_DATAGRAM not seen");
    (*c)->Close();
    (*s)->Close(kH3NoError);
    co_return std::string();
  }());
  EXPECT_EQ(err, "");
  (*l)->Close();
}

TEST(Http3, RequestHeadPastHeaderTimeoutIsReset) {
  ServerOptions so;
  so.http.headerTimeout = std::chrono::milliseconds(200);
  Fixture f([](httpserver::Request) -> rt::awaitable<httpserver::Response> {
    co_return httpserver::Response::Text(200, "x");
  }, so);
  std::string err = rt::RunSync([&]() -> rt::awaitable<std::string> {
    auto q = co_await f.DialQuic();
    if (!q.ok()) co_return std::string(q.error().Text());
    // A request stream that never finishes its HEADERS frame.
    auto st = co_await (*q)->OpenStreamSync(Background());
    if (!st.ok()) co_return std::string(st.error().Text());
    const uint8_t partial[] = {0x01, 0x20, 0x00, 0x00};
    co_await (*st)->Write(partial);
    std::vector<uint8_t> buf(100);
    auto r = co_await (*st)->Read(buf);
    (void)(*q)->CloseWithError(kH3NoError, "");
    auto* se = As<quic::StreamError>(r.err);
    if (!se) co_return "read ended with " + std::string(r.err.Text());
    if (se->Code != kH3RequestIncomplete) co_return "reset with code " + std::to_string(se->Code);
    co_return std::string();
  }());
  EXPECT_EQ(err, "");
}

TEST(Http3, GoawayLetsOpenStreamsFinishAndRefusesNewOnes) {
  std::atomic<int> inHandler{0};
  rt::Event release;
  Fixture f([&](httpserver::Request req) -> rt::awaitable<httpserver::Response> {
    if (req.path == "/slow") {
      ++inHandler;
      co_await release.Wait();
    }
    co_return httpserver::Response::Text(200, "done " + req.path);
  });
  std::string err = rt::RunSync([&]() -> rt::awaitable<std::string> {
    auto c = co_await f.Dial();
    if (!c.ok()) co_return std::string(c.error().Text());
    std::shared_ptr<ClientConn> conn = *c;
    std::atomic<int> ok{0};
    rt::WaitGroup wg;
    wg.Add(10);
    for (int i = 0; i < 10; ++i) {
      rt::Spawn([&]() -> rt::awaitable<void> {
        RequestHead h;
        h.authority = "localhost";
        h.path = "/slow";
        auto r = co_await conn->RoundTrip(Background(), h, "", 1 << 20);
        if (r.ok() && r->head.status == 200 && r->body == "done /slow") ++ok;
        wg.Done();
      });
    }
    for (int i = 0; i < 500 && inHandler.load() < 10; ++i) co_await rt::Sleep(std::chrono::milliseconds(10));
    if (inHandler.load() != 10) co_return std::string("the 10 requests did not all arrive");
    f.srv->Shutdown();
    for (int i = 0; i < 500 && conn->Usable(); ++i) co_await rt::Sleep(std::chrono::milliseconds(10));
    if (conn->Usable()) co_return std::string("no GOAWAY reached the client");
    RequestHead h;
    h.authority = "localhost";
    h.path = "/new";
    auto refused = co_await conn->RoundTrip(Background(), h, "", 1 << 20);
    if (refused.ok()) co_return std::string("a new request went through after GOAWAY");
    if (!As<RejectedError>(refused.error())) co_return "refused with " + std::string(refused.error().Text());
    release.Set();
    co_await wg.Wait();
    if (ok.load() != 10) co_return std::to_string(ok.load()) + " of 10 open streams finished";
    co_return std::string();
  }());
  EXPECT_EQ(err, "");
  // The server ends once its connection is done.
  rt::RunSync(f.srv->Serve());
  EXPECT_EQ(f.srv->Connections(), 0u);
}

}  // namespace
}  // namespace core::http3
