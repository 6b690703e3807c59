// Our HTTP/3 client against our HTTP/3 server on loopback, and the own framing
// around nghttp3 (SETTINGS peek and rewrite, capsules).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>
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
#include "core/component/tls/engine/conn.h"
#include "tests/support/link_emulator.h"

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
      {"H3_DATAGRAM not a flag", B({0x00, 0x04, 0x02, 0x33, 0x02}), false, kH3SettingsError},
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

  quic::Config clientQuic;

  explicit Fixture(httpserver::Handler h, ServerOptions so = {}, quic::Config serverQuic = {}) {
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
    EXPECT_FALSE(srv->ListenQUIC({*pc}, tls, serverQuic));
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
    auto q = co_await quic::Dial(Background(), *pc, remote, clientTLS, clientQuic);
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

// GETs marked early on a resumed connection go in 0-RTT data, and the handler sees
// them marked; other requests wait for the handshake. A server that refuses the 0-RTT
// data (another server under the same name: its ticket means nothing there) gets the
// GET once, in 1-RTT, and the connection goes on; so does a 425 answer to early data.
TEST(Http3, EarlyGetsIn0RTTAndAgainIn1RTTWhenRefused) {
  struct Seen {
    std::mutex mu;
    std::vector<std::string> log;  // "path early|late"
  };
  auto handler = [](Seen& seen) {
    return [&seen](httpserver::Request req) -> rt::awaitable<httpserver::Response> {
      {
        std::lock_guard g(seen.mu);
        seen.log.push_back(req.path + (req.early ? " early" : " late"));
      }
      if (req.path == "/too-early" && req.early) co_return httpserver::Response::Text(425, "too early");
      co_return httpserver::Response::Text(200, req.method + " " + req.path);
    };
  };
  auto take = [](Seen& seen) {
    std::lock_guard g(seen.mu);
    auto out = seen.log;
    seen.log.clear();
    return out;
  };
  quic::Config early;
  early.Allow0RTT = true;
  Seen fSeen, gSeen;
  Fixture f(handler(fSeen), {}, early);
  Fixture g(handler(gSeen), {}, early);
  auto cache = quic::NewSessionCache();
  // A path of 30 ms round trips, so that the requests are written before the server's
  // answer to the 0-RTT data arrives.
  testsupport::LinkOptions slow;
  slow.delay = std::chrono::milliseconds(15);
  testsupport::LinkEmulator fLink("127.0.0.1", static_cast<uint16_t>(std::stoi(f.port)), slow);
  testsupport::LinkEmulator gLink("127.0.0.1", static_cast<uint16_t>(std::stoi(g.port)), slow);
  auto linkOf = [&](Fixture& fx) { return &fx == &f ? fLink.Port() : gLink.Port(); };
  // Every dial is an early one, as DNS over HTTP/3 makes them.
  auto client = [&](Fixture& fx, std::vector<quic::QuicConnPtr>& conns) {
    httpclient::Options o;
    o.dial = [](Context, std::string, std::string) -> httpclient::awaitable<Result<network::ConnPtr>> {
      co_return Error::New("no TCP here");
    };
    o.http3 = true;
    uint16_t port = linkOf(fx);
    o.dialQuic = [&fx, &conns, cache, port](Context ctx, std::string, std::string)
        -> httpclient::awaitable<Result<std::shared_ptr<quic::QuicConn>>> {
      auto pc = network::UDPConn::Listen(rt::GetExecutor(), {boost::asio::ip::make_address("127.0.0.1"), 0});
      if (!pc.ok()) co_return pc.error();
      auto remote = network::MakeUDPAddr({boost::asio::ip::make_address("127.0.0.1"), port});
      quic::Config qc;
      qc.SessionCache = cache;
      auto q = co_await quic::DialEarly(ctx, *pc, remote, fx.clientTLS, qc);
      if (q.ok()) conns.push_back(*q);
      co_return q;
    };
    return httpclient::Client::New(o);
  };
  auto get = [](const std::shared_ptr<httpclient::Client>& c, Fixture& fx, std::string method, std::string path) {
    httpclient::Request r;
    r.method = std::move(method);
    r.url = *httpclient::ParseURL("https://localhost:" + fx.port + path);
    return c->Do(Background(), std::move(r));
  };
  auto haveTicket = [cache]() -> rt::awaitable<bool> {
    for (int i = 0; i < 400 && !cache->Get("localhost", clock::Now()); ++i) co_await rt::Sleep(std::chrono::milliseconds(5));
    co_return cache->Get("localhost", clock::Now()).has_value();
  };
  const std::string e0 = std::string(httpclient::kMethodGet0RTT);
  rt::RunSync([&]() -> rt::awaitable<void> {
    std::vector<quic::QuicConnPtr> conns;
    bool ticket = false;
    // No ticket yet: a full handshake, nothing early.
    auto c1 = client(f, conns);
    auto r = co_await get(c1, f, e0, "/first");
    EXPECT_TRUE(r.ok() && r->status == 200);
    EXPECT_EQ(take(fSeen), std::vector<std::string>{"/first late"});
    c1->CloseH3Connections();
    ticket = co_await haveTicket();
    EXPECT_TRUE(ticket);

    // Resumed: the early GET in 0-RTT; a plain GET after it is not marked.
    auto c2 = client(f, conns);
    {
      auto a = co_await get(c2, f, e0, "/a");
      EXPECT_TRUE(a.ok() && a->status == 200 && a->body == "GET /a");
      auto done = std::make_shared<rt::Event>();
      auto b = std::make_shared<Result<httpclient::Response>>(Error::New("unset"));
      // The plain GET first, the early one while it waits.
      // (Parameters, not captures: the lambda is gone once the task suspends.)
      rt::Spawn([](auto req, std::shared_ptr<rt::Event> done,
                   std::shared_ptr<Result<httpclient::Response>> b) -> rt::awaitable<void> {
        *b = co_await std::move(req);
        done->Set();
      }(get(c2, f, "GET", "/b"), done, b));
      (void)co_await done->Wait(Background());
      EXPECT_TRUE(b->ok() && (*b)->status == 200 && (*b)->body == "GET /b");
    }
    EXPECT_EQ(conns.size(), 2u);
    if (conns.size() < 2) co_return;
    EXPECT_EQ(conns[1]->EarlyDataState(), quic::EarlyData::kAccepted);
    EXPECT_GT(conns[1]->Core().Stats().EarlyPackets, 0u);
    EXPECT_EQ(take(fSeen), (std::vector<std::string>{"/a early", "/b late"}));
    c2->CloseH3Connections();
    ticket = co_await haveTicket();
    EXPECT_TRUE(ticket);

    // A plain GET and an early one at once on a fresh early connection: only the
    // early one is marked, whichever arrives first.
    auto c2b = client(f, conns);
    {
      auto done = std::make_shared<rt::Event>();
      auto b = std::make_shared<Result<httpclient::Response>>(Error::New("unset"));
      // (Parameters, not captures: the lambda is gone once the task suspends.)
      rt::Spawn([](auto req, std::shared_ptr<rt::Event> done,
                   std::shared_ptr<Result<httpclient::Response>> b) -> rt::awaitable<void> {
        *b = co_await std::move(req);
        done->Set();
      }(get(c2b, f, "GET", "/plain"), done, b));
      auto a = co_await get(c2b, f, e0, "/early");
      EXPECT_TRUE(a.ok() && a->status == 200);
      (void)co_await done->Wait(Background());
      EXPECT_TRUE(b->ok() && (*b)->status == 200 && (*b)->body == "GET /plain");
    }
    auto both = take(fSeen);
    std::sort(both.begin(), both.end());
    EXPECT_EQ(both, (std::vector<std::string>{"/early early", "/plain late"}));
    c2b->CloseH3Connections();
    c2->CloseH3Connections();
    ticket = co_await haveTicket();
    EXPECT_TRUE(ticket);

    // A 425 to the early GET: sent again once the handshake completed.
    auto c3 = client(f, conns);
    auto t = co_await get(c3, f, e0, "/too-early");
    EXPECT_TRUE(t.ok() && t->status == 200 && t->body == "GET /too-early");
    EXPECT_EQ(take(fSeen), (std::vector<std::string>{"/too-early early", "/too-early late"}));
    c3->CloseH3Connections();
    ticket = co_await haveTicket();
    EXPECT_TRUE(ticket);

    // Refused 0-RTT: the GET reaches the server once, in 1-RTT, on the same connection,
    // which then serves more requests.
    auto c4 = client(g, conns);
    auto x = co_await get(c4, g, e0, "/x");
    EXPECT_TRUE(x.ok()) << (x.ok() ? "" : x.error().Text());
    EXPECT_TRUE(x.ok() && x->status == 200 && x->body == "GET /x");
    auto y = co_await get(c4, g, e0, "/y");
    EXPECT_TRUE(y.ok() && y->status == 200 && y->body == "GET /y");
    EXPECT_EQ(conns.size(), 5u);
    if (conns.size() < 5) co_return;
    EXPECT_EQ(conns[4]->EarlyDataState(), quic::EarlyData::kRejected);
    EXPECT_GT(conns[4]->Core().Stats().EarlyPackets, 0u);
    EXPECT_EQ(take(gSeen), (std::vector<std::string>{"/x late", "/y late"}));
    c4->CloseH3Connections();
  }());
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

// Datagrams on both halves: the QUIC configurations take them.
quic::Config DatagramQuic() {
  quic::Config c;
  c.EnableDatagrams = true;
  return c;
}

// payload: the stream's tag, a 2-byte sequence number, who sent it, padding.
Bytes DatagramPayload(uint8_t tag, uint16_t seq, uint8_t who) {
  Bytes b = {tag, static_cast<uint8_t>(seq >> 8), static_cast<uint8_t>(seq), who};
  b.resize(4 + seq % 200, 0x5a);
  return b;
}

TEST(Http3, ExtendedConnectDatagramsEachAtItsOwnStream) {
  constexpr int kStreams = 4;
  constexpr int kEach = 1000;
  std::atomic<int> serverGot{0}, serverForeign{0}, serverEchoed{0};
  ServerOptions so;
  so.streamRoute = [&](const httpserver::Request& head) -> StreamHandler {
    if (head.method != "CONNECT") return {};
    return [&](httpserver::Request req, std::shared_ptr<ServerStream> io) -> rt::awaitable<void> {
      // The path names the stream's tag: "/masque/<tag>".
      uint8_t tag = static_cast<uint8_t>(std::stoi(req.path.substr(req.path.rfind('/') + 1)));
      bool capsules = false;
      for (auto& h : req.headers) {
        if (h.name == "capsule-protocol" && h.value == "?1") capsules = true;
      }
      if (!capsules) {
        io->Respond(400, {});
        co_return;
      }
      io->Respond(200, {{"Capsule-Protocol", "?1"}});
      // Echo every datagram of this stream until it closes; the DATA side ends when
      // the client's does.
      rt::Spawn([](std::shared_ptr<ServerStream> io, uint8_t tag, std::atomic<int>* got, std::atomic<int>* foreign,
                   std::atomic<int>* echoed) -> rt::awaitable<void> {
        for (;;) {
          auto d = co_await io->ReceiveDatagram(Background());
          if (!d.ok()) break;
          ++*got;
          if (d->size() < 4 || (*d)[0] != tag || (*d)[3] != 'c') {
            ++*foreign;
            continue;
          }
          uint16_t seq = static_cast<uint16_t>(((*d)[1] << 8) | (*d)[2]);
          Error e = co_await io->SendDatagram(Background(), DatagramPayload(tag, seq, 's'));
          if (!e) ++*echoed;
        }
      }(io, tag, &serverGot, &serverForeign, &serverEchoed));
      auto conn = io->Conn();
      std::vector<uint8_t> buf(4096);
      for (;;) {
        auto r = co_await conn->Read(buf);
        if (r.err) break;
      }
      (void)conn->CloseWrite();
    };
  };
  Fixture f([](httpserver::Request) -> rt::awaitable<httpserver::Response> {
    co_return httpserver::Response::Text(200, "plain");
  }, so, DatagramQuic());
  f.clientQuic = DatagramQuic();
  std::vector<std::string> errs(kStreams);
  std::string err = rt::RunSync([&]() -> rt::awaitable<std::string> {
    auto c = co_await f.Dial();
    if (!c.ok()) co_return std::string(c.error().Text());
    std::shared_ptr<ClientConn> conn = *c;
    if (!conn->session().DatagramsEnabled()) co_return std::string("datagrams off on the client");
    auto settings = co_await conn->session().PeerSettings(Background());
    if (!settings.ok() || SettingValue(*settings, kSettingsH3Datagram) != 1u) co_return std::string("no H3_DATAGRAM");
    rt::WaitGroup wg;
    for (int k = 0; k < kStreams; ++k) {
      wg.Add(1);
      rt::Spawn([](std::shared_ptr<ClientConn> conn, Fixture* f, int k, std::string* out,
                   rt::WaitGroup* wg) -> rt::awaitable<void> {
        auto fail = [&](std::string e) {
          *out = "stream " + std::to_string(k) + ": " + e;
          wg->Done();
        };
        RequestHead h;
        h.method = "CONNECT";
        h.protocol = "connect-udp";
        h.authority = "localhost:" + f->port;
        h.path = "/masque/" + std::to_string(k + 1);
        h.headers = {{"capsule-protocol", "?1"}};
        auto s = co_await conn->OpenStream(Background(), h);
        if (!s.ok()) co_return fail(std::string(s.error().Text()));
        if (s->head.status != 200) co_return fail("status " + std::to_string(s->head.status));
        auto dc = s->conn;
        if (dc->MaxDatagramPayload() < 1000) co_return fail("payload room " + std::to_string(dc->MaxDatagramPayload()));
        auto [ctx, cancel] = WithTimeout(Background(), std::chrono::seconds(30));
        uint8_t tag = static_cast<uint8_t>(k + 1);
        std::vector<bool> got(kEach, false);
        int have = 0, sent = 0, foreign = 0;
        // A window of 16 outstanding; a stall re-sends what has not come back
        // (datagrams may be lost).
        while (have < kEach) {
          while (sent < kEach && sent - have < 16) {
            Error e = co_await dc->SendDatagram(ctx, DatagramPayload(tag, static_cast<uint16_t>(sent), 'c'));
            if (e) co_return fail("send: " + std::string(e.Text()));
            ++sent;
          }
          auto [rctx, rcancel] = WithTimeout(ctx, std::chrono::milliseconds(300));
          auto d = co_await dc->ReceiveDatagram(rctx);
          rcancel();
          if (!d.ok()) {
            if (ctx.Err()) co_return fail("only " + std::to_string(have) + " back");
            for (int i = 0; i < sent; ++i) {
              if (got[static_cast<size_t>(i)]) continue;
              Error e = co_await dc->SendDatagram(ctx, DatagramPayload(tag, static_cast<uint16_t>(i), 'c'));
              if (e) co_return fail("resend: " + std::string(e.Text()));
            }
            continue;
          }
          if (d->size() < 4 || (*d)[0] != tag || (*d)[3] != 's') {
            ++foreign;
            continue;
          }
          size_t seq = static_cast<size_t>(((*d)[1] << 8) | (*d)[2]);
          if (seq >= got.size() || d->size() != DatagramPayload(tag, static_cast<uint16_t>(seq), 's').size()) {
            co_return fail("bad echo");
          }
          if (!got[seq]) {
            got[seq] = true;
            ++have;
          }
        }
        cancel();
        if (foreign) co_return fail(std::to_string(foreign) + " datagrams of other streams");
        (void)dc->CloseWrite();
        std::vector<uint8_t> buf(1024);
        for (;;) {
          auto r = co_await dc->Read(buf);
          if (r.err) break;
        }
        (void)dc->Close();
        wg->Done();
      }(conn, &f, k, &errs[static_cast<size_t>(k)], &wg));
    }
    co_await wg.Wait();
    conn->Close();
    co_return std::string();
  }());
  EXPECT_EQ(err, "");
  for (auto& e : errs) EXPECT_EQ(e, "");
  EXPECT_EQ(serverForeign.load(), 0);
  EXPECT_GE(serverGot.load(), kStreams * kEach);
  EXPECT_GE(serverEchoed.load(), kStreams * kEach);
}

// H3_DATAGRAM goes out only when the QUIC connection takes datagrams, and a side
// sends none where either is off.
TEST(Http3, DatagramsOnlyWithQuicDatagrams) {
  struct Case {
    const char* name;
    bool server, client;
    const char* sendError;  // of the client's send; empty: it goes
  };
  for (const Case& c : {Case{"both", true, true, ""},
                        Case{"server off", false, true, "the peer does not take HTTP datagrams"},
                        Case{"client off", true, false, "HTTP datagrams are off"}}) {
    std::atomic<bool> serverSaw{false};
    ServerOptions so;
    so.streamRoute = [&](const httpserver::Request&) -> StreamHandler {
      return [&](httpserver::Request, std::shared_ptr<ServerStream> io) -> rt::awaitable<void> {
        io->Respond(200, {});
        // The client sends its datagram, then ends its side.
        auto conn = io->Conn();
        std::vector<uint8_t> buf(64);
        for (;;) {
          auto r = co_await conn->Read(buf);
          if (r.err) break;
        }
        auto [ctx, cancel] = WithTimeout(Background(), std::chrono::milliseconds(500));
        auto d = co_await io->ReceiveDatagram(ctx);
        cancel();
        if (d.ok()) serverSaw = true;
        (void)conn->CloseWrite();
      };
    };
    Fixture f([](httpserver::Request) -> rt::awaitable<httpserver::Response> {
      co_return httpserver::Response::Text(200, "plain");
    }, so, c.server ? DatagramQuic() : quic::Config{});
    if (c.client) f.clientQuic = DatagramQuic();
    std::string err = rt::RunSync([&]() -> rt::awaitable<std::string> {
      auto cc = co_await f.Dial();
      if (!cc.ok()) co_return std::string(cc.error().Text());
      std::shared_ptr<ClientConn> conn = *cc;
      auto theirs = co_await conn->session().PeerSettings(Background());
      if (!theirs.ok()) co_return std::string(theirs.error().Text());
      if (SettingValue(*theirs, kSettingsH3Datagram).has_value() != c.server) co_return std::string("H3_DATAGRAM");
      RequestHead h;
      h.method = "CONNECT";
      h.authority = "_udp2";
      auto s = co_await conn->OpenStream(Background(), h);
      if (!s.ok()) co_return std::string(s.error().Text());
      Bytes payload = {1, 2, 3};
      Error e = co_await s->conn->SendDatagram(Background(), payload);
      std::string got = e ? std::string(e.Text()) : "";
      if (std::string(c.sendError).empty() != got.empty() || got.find(c.sendError) == std::string::npos) {
        co_return "send: " + got;
      }
      (void)s->conn->CloseWrite();
      std::vector<uint8_t> buf(64);
      for (;;) {
        auto r = co_await s->conn->Read(buf);
        if (r.err) break;
      }
      (void)s->conn->Close();
      conn->Close();
      co_return std::string();
    }());
    EXPECT_EQ(err, "") << c.name;
    EXPECT_EQ(serverSaw.load(), std::string(c.sendError).empty()) << c.name;
  }
}

// What arrives is bounded per stream before anything reads it; datagrams of streams
// not open are dropped, and a stream ID no client could use closes the connection.
TEST(Http3, DatagramDeliveryBoundsAndDrops) {
  SessionOptions so;
  so.server = true;
  so.streamDatagramQueue = 8;
  auto s = Session::Detached(so);
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->Feed(4, {}, false));  // request stream 4 opened (quarter ID 1)
  auto dgram = [](uint64_t quarter, uint8_t b) {
    Bytes d;
    quic::PutVarint(d, quarter);
    d.push_back(b);
    return d;
  };
  for (uint8_t i = 0; i < 20; ++i) EXPECT_TRUE(s->DeliverDatagram(dgram(1, i)));
  EXPECT_TRUE(s->DeliverDatagram(dgram(0, 99)));        // stream 0: not open
  EXPECT_TRUE(s->DeliverDatagram(dgram(1000, 99)));     // not open either
  EXPECT_TRUE(s->DeliverDatagram(Bytes{0x40 | 0x00, 0x01, 7}));  // quarter 1 in two bytes
  auto st = s->FindStream(4);
  ASSERT_TRUE(st);
  EXPECT_EQ(st->datagrams.size(), 8u);
  EXPECT_EQ(st->datagramsDropped, 13u);
  for (uint8_t i = 0; i < 8; ++i) {
    auto d = rt::RunSync(s->ReceiveDatagram(st));
    ASSERT_TRUE(d.ok());
    EXPECT_EQ(*d, Bytes{i});
  }
  EXPECT_EQ(s->FindStream(0), nullptr);
  // Quarter IDs from 2^60 on stand for no stream; an empty datagram has none.
  Bytes huge;
  quic::PutVarint(huge, uint64_t{1} << 60);
  EXPECT_FALSE(s->DeliverDatagram(huge));
  EXPECT_TRUE(s->Closed());
  auto s2 = Session::Detached(so);
  EXPECT_FALSE(s2->DeliverDatagram({}));
}

// The request body's bound and time limit, whether the body is all there when the head
// is read or comes later: at the bound, one byte past it, in parts with pauses within
// the limit, and a body that stops short of its end past bodyTimeout.
TEST(Http3, RequestBodyBoundAndTimeLimit) {
  ServerOptions so;
  so.http.maxBodySize = 100000;
  so.http.bodyTimeout = std::chrono::seconds(1);
  Fixture f(
      [](httpserver::Request req) -> rt::awaitable<httpserver::Response> {
        if (Is(req.bodyError, ErrContextDeadline)) co_return httpserver::Response::Text(408, "late");
        if (req.bodyError) co_return httpserver::Response::Text(413, std::string(req.bodyError.Text()));
        // Every byte as sent: the sender's bytes count up from 'a'.
        for (size_t i = 0; i < req.body.size(); ++i) {
          if (req.body[i] != static_cast<char>('a' + i % 26)) co_return httpserver::Response::Text(400, "corrupt");
        }
        co_return httpserver::Response::Text(200, std::to_string(req.body.size()));
      },
      so);
  struct Case {
    const char* name;
    std::vector<size_t> parts;  // written one after another, 100 ms apart
    bool fin;
    int status;
    std::string body;
  };
  const Case cases[] = {
      {"at the bound, at once", {100000}, true, 200, "100000"},
      {"one byte past it, at once", {100001}, true, 413, "http: request body too large"},
      {"in parts within the limit", {1, 60000, 39999}, true, 200, "100000"},
      {"past the bound in parts", {60000, 40001}, true, 413, "http: request body too large"},
      {"no body", {}, true, 200, "0"},
      {"stops short of its end", {10}, false, 408, "late"},
  };
  rt::RunSync([&]() -> rt::awaitable<void> {
    auto c = co_await f.Dial();
    EXPECT_TRUE(c.ok());
    if (!c.ok()) co_return;
    Session& s = (*c)->session();
    for (const Case& k : cases) {
      SCOPED_TRACE(k.name);
      RequestHead h;
      h.method = "POST";
      h.authority = "localhost:" + f.port;
      h.path = "/";
      auto st = co_await s.SubmitRequest(Background(), RequestFields(h), true);
      EXPECT_TRUE(st.ok());
      if (!st.ok()) continue;
      size_t sent = 0;
      for (size_t i = 0; i < k.parts.size(); ++i) {
        if (i > 0) co_await rt::Sleep(std::chrono::milliseconds(100));
        std::string piece(k.parts[i], 0);
        for (char& ch : piece) ch = static_cast<char>('a' + sent++ % 26);
        Error e = co_await s.WriteBody(*st, ByteView(reinterpret_cast<const uint8_t*>(piece.data()), piece.size()));
        EXPECT_FALSE(e) << e.Text();
      }
      if (k.fin) s.EndBody(*st);
      Error e = co_await s.WaitHead(*st, Background());
      EXPECT_FALSE(e) << e.Text();
      if (e) continue;
      EXPECT_EQ(FieldGet((*st)->head, ":status"), std::to_string(k.status));
      std::string body;
      uint8_t buf[4096];
      for (;;) {
        auto n = co_await s.ReadBody(*st, buf);
        if (!n.ok() || *n == 0) break;
        body.append(reinterpret_cast<const char*>(buf), *n);
      }
      EXPECT_EQ(body, k.body);
      if (!k.fin) s.ResetStream(*st, kH3RequestCancelled);
    }
    (*c)->Close();
  }());
}

}  // namespace
}  // namespace core::http3
