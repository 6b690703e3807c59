// The DNS over HTTPS client's requests, read by a handler on the core's HTTP server
// (plain http://), and its answers to what the server does.
#include "core/dns/doh.h"
#include "core/dns/doq.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <future>
#include <mutex>
#include <thread>

#include "core/common/http3/server.h"
#include "core/common/httpserver/httpserver.h"
#include "core/common/network/socket.h"
#include "core/component/ca/catest/catest.h"
#include "core/component/ca/tls_config.h"
#include "core/log/log.h"
#include "core/component/tls/engine/conn.h"
#include "tests/support/link_emulator.h"
#include "core/common/utils/base64.h"

namespace core::dns {
namespace {
namespace rt = core::runtime;
namespace asio = boost::asio;
using dnsmsg::Msg;

// An HTTP server on 127.0.0.1 whose handler the test writes; it keeps every request.
class TestServer {
 public:
  using Fn = std::function<httpserver::Response(const httpserver::Request&)>;
  // stallAfter: requests past this many get no answer for 2 s (longer than the limits
  // the tests set).
  explicit TestServer(Fn fn, size_t stallAfter = SIZE_MAX) : fn_(std::move(fn)) {
    server_ = httpserver::Server::Create(io_.get_executor(), [this, stallAfter](httpserver::Request req) -> asio::awaitable<httpserver::Response> {
      httpserver::Response r;
      size_t seen;
      {
        std::lock_guard lk(mu_);
        requests_.push_back(req);
        seen = requests_.size();
      }
      if (seen > stallAfter) {
        asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::seconds(2));
        co_await t.async_wait(asio::use_awaitable);
        co_return httpserver::Response::Text(503, "late");
      }
      r = fn_(req);
      co_return r;
    });
    EXPECT_TRUE(server_->Listen({asio::ip::make_address_v4("127.0.0.1"), 0}).IsNil());
    asio::co_spawn(server_->Executor(), server_->Serve(), [p = served_](std::exception_ptr) { p->set_value(); });
    thread_ = std::thread([this] { io_.run(); });
  }
  ~TestServer() {
    // The server's connections end before the loop stops: a stopped loop leaves their
    // tasks, and the server they hold, unfreed.
    server_->Abort();
    served_->get_future().wait_for(std::chrono::seconds(10));
    io_.stop();
    thread_.join();
  }
  std::string URL(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(server_->LocalEndpoint().port()) + path;
  }
  std::vector<httpserver::Request> Requests() {
    std::lock_guard lk(mu_);
    return requests_;
  }

 private:
  Fn fn_;
  asio::io_context io_;
  std::shared_ptr<httpserver::Server> server_;
  std::shared_ptr<std::promise<void>> served_ = std::make_shared<std::promise<void>>();
  std::mutex mu_;
  std::vector<httpserver::Request> requests_;
  std::thread thread_;
};

// Answers the query in the "dns" parameter with one A record, keeping its id.
httpserver::Response AnswerA(const httpserver::Request& req) {
  auto wire = utils::DecodeRawURLBase64(req.Query("dns"));
  if (!wire.ok()) return httpserver::Response::Text(400, "bad dns parameter");
  auto q = Msg::Unpack(std::span(reinterpret_cast<const uint8_t*>(wire->data()), wire->size()));
  if (!q.ok()) return httpserver::Response::Text(400, "bad query");
  Msg r;
  r.SetReply(*q);
  r.answer.push_back(dnsmsg::NewA(q->question[0].name, 60, *netip::ParseAddr("192.0.2.7")));
  auto packed = r.Pack();
  httpserver::Response out;
  out.body.assign(packed->begin(), packed->end());
  out.headers.push_back({"Content-Type", "application/dns-message"});
  return out;
}

std::shared_ptr<dnsOverHTTPS> Client(const std::string& url, Params params = {}) {
  auto c = newDoHClient(url, nullptr, false, params, nullptr, "", NewDirectDialer(nullptr));
  EXPECT_TRUE(c.ok()) << c.error().String();
  return *c;
}

Msg Query(uint16_t id) {
  Msg q;
  q.SetQuestion("a.example.", dnsmsg::TypeA);
  q.id = id;
  return q;
}

TEST(DoHClient, RequestFormAndIdRestored) {
  TestServer server(AnswerA);
  // The URL's own query string goes; user information stays out of Address().
  auto c = Client("http://u:secret@127.0.0.1:" + server.URL("/dns-query?x=1").substr(17));
  EXPECT_EQ(c->Address().find("secret"), std::string::npos) << c->Address();
  Msg q = Query(4660);
  auto r = rt::RunSync(c->ExchangeContext(Background(), q));
  ASSERT_TRUE(r.ok()) << r.error().String();
  EXPECT_EQ(r->id, 4660);
  EXPECT_EQ(q.id, 4660);
  ASSERT_EQ(r->answer.size(), 1u);

  auto reqs = server.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  const auto& req = reqs[0];
  EXPECT_EQ(req.method, "GET");
  EXPECT_EQ(req.path, "/dns-query");
  // The whole query string is "dns=" and unpadded base64url of the query with id 0.
  ASSERT_EQ(req.target.rfind("/dns-query?dns=", 0), 0u) << req.target;
  const std::string b64 = req.target.substr(std::string("/dns-query?dns=").size());
  EXPECT_EQ(b64.find_first_of("=+/&"), std::string::npos) << b64;
  auto wire = utils::DecodeRawURLBase64(b64);
  ASSERT_TRUE(wire.ok());
  ASSERT_GE(wire->size(), 2u);
  EXPECT_EQ((*wire)[0], 0);
  EXPECT_EQ((*wire)[1], 0);
  ASSERT_NE(req.Find("Accept"), nullptr);
  EXPECT_EQ(*req.Find("Accept"), "application/dns-message");
  EXPECT_EQ(req.Find("User-Agent"), nullptr);
  EXPECT_EQ(req.Find("Accept-Encoding"), nullptr);
  // The credentials travel in the request alone.
  ASSERT_NE(req.Find("Authorization"), nullptr);
  EXPECT_EQ(*req.Find("Authorization"), "Basic " + utils::EncodeBase64("u:secret"));
}

TEST(DoHClient, BadAnswers) {
  struct Case {
    const char* name;
    TestServer::Fn fn;
    std::string want;  // with PORT for the server's port
  } cases[] = {
      {"404", [](const httpserver::Request&) { return httpserver::Response::Text(404, "no"); },
       "expected status 200, got 404 from http://127.0.0.1:PORT/bad"},
      {"garbage body", [](const httpserver::Request&) { return httpserver::Response::Text(200, "xy"); },
       "unpacking response from http://127.0.0.1:PORT/bad: body is xy: "},
      {"other id",
       [](const httpserver::Request& req) {
         auto r = AnswerA(req);
         r.body[1] = 9;
         return r;
       },
       "dns: id mismatch"},
  };
  for (auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    TestServer server(tc.fn);
    const std::string url = server.URL("/bad");
    const std::string port = url.substr(17, url.find('/', 17) - 17);
    auto c = Client("http://u:secret@127.0.0.1:" + port + "/bad");
    auto r = rt::RunSync(c->ExchangeContext(Background(), Query(1)));
    ASSERT_FALSE(r.ok());
    std::string want = tc.want;
    if (auto at = want.find("PORT"); at != std::string::npos) want.replace(at, 4, port);
    EXPECT_NE(r.error().String().find(want), std::string::npos) << r.error().String();
    EXPECT_EQ(r.error().String().find("secret"), std::string::npos) << r.error().String();
    // The final failure resets the client: the reset's own result is part of the text.
    EXPECT_NE(r.error().String().find("(resErr:"), std::string::npos) << r.error().String();
  }
}

// A cached client whose request times out is made anew and the query tried again, at
// most 3 attempts in all; a client made by the query itself is not tried again, but the
// next query gets a new one.
TEST(DoHClient, RetriesOnlyACachedClient) {
  TestServer server(AnswerA, 1);
  auto c = Client(server.URL("/dns-query"));
  c->SetRequestTimeout(std::chrono::milliseconds(300));
  ASSERT_TRUE(rt::RunSync(c->ExchangeContext(Background(), Query(1))).ok());
  auto r = rt::RunSync(c->ExchangeContext(Background(), Query(2)));
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().String().find("requesting " + server.URL("/dns-query")), std::string::npos) << r.error().String();
  EXPECT_EQ(server.Requests().size(), 1u + 3u);
  c->ResetConnection();
  auto fresh = rt::RunSync(c->ExchangeContext(Background(), Query(3)));
  ASSERT_FALSE(fresh.ok());
  EXPECT_EQ(server.Requests().size(), 1u + 3u + 1u);
}

// A query whose context is cancelled returns that error and is not tried again.
TEST(DoHClient, CancelledQueryIsNotRetried) {
  TestServer server(AnswerA, 1);
  auto c = Client(server.URL("/dns-query"));
  ASSERT_TRUE(rt::RunSync(c->ExchangeContext(Background(), Query(1))).ok());
  auto [ctx, cancel] = WithTimeout(Background(), std::chrono::milliseconds(300));
  auto r = rt::RunSync(c->ExchangeContext(ctx, Query(2)));
  cancel();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().String().find("resErr"), std::string::npos) << r.error().String();
  EXPECT_EQ(server.Requests().size(), 2u);
}

TEST(DoHClient, VersionLists) {
  struct Case {
    bool preferH3;
    Params params;
    std::vector<std::string> want;
  } cases[] = {
      {false, {}, {"http/1.1", "h2"}},
      {true, {}, {"http/1.1", "h2", "h3"}},
      {false, {{"h3", "true"}}, {"h3"}},
      {true, {{"h3", "yes"}}, {"http/1.1", "h2", "h3"}},
  };
  for (auto& tc : cases) {
    auto c = newDoHClient("https://127.0.0.1:443/dns-query", nullptr, tc.preferH3, tc.params, nullptr, "",
                          NewDirectDialer(nullptr));
    ASSERT_TRUE(c.ok());
    EXPECT_EQ((*c)->HTTPVersions(), tc.want);
  }
}

// Our HTTP/3 server on 127.0.0.1 answering DoH GETs with AnswerA; with allow0RTT it
// takes 0-RTT data, and `early` tells which requests came in it.
struct H3Server {
  std::shared_ptr<http3::Server> srv;
  uint16_t port = 0;
  std::atomic<int> requests{0};
  std::mutex mu;
  std::vector<bool> early;
  explicit H3Server(bool allow0RTT = false) {
    auto root = catest::MakeCA("DoH3 Test Root");
    catest::LeafOptions names;
    names.ips = {"127.0.0.1"};
    auto leaf = catest::MakeLeaf(&root, "127.0.0.1", names);
    auto tls = std::make_shared<ca::ServerTLSConfig>();
    tls->Certificates = {leaf.Pair({})};
    tls->NextProtos = {"h3"};
    srv = http3::Server::New([this](httpserver::Request req) -> rt::awaitable<httpserver::Response> {
      ++requests;
      {
        std::lock_guard g(mu);
        early.push_back(req.early);
      }
      co_return AnswerA(req);
    });
    auto pc = network::UDPConn::Listen(rt::GetExecutor(), {asio::ip::make_address("127.0.0.1"), 0});
    EXPECT_TRUE(pc.ok());
    quic::Config qc;
    qc.Allow0RTT = allow0RTT;
    EXPECT_FALSE(srv->ListenQUIC({*pc}, tls, qc));
    const std::string a = srv->Addr()->String();
    port = static_cast<uint16_t>(std::stoi(a.substr(a.rfind(':') + 1)));
    rt::Spawn(srv->Serve());
  }
  ~H3Server() {
    srv->Abort();
    rt::RunSync(srv->Serve());
  }
  std::string URL() const { return "https://127.0.0.1:" + std::to_string(port) + "/dns-query"; }
  std::vector<bool> Early() {
    std::lock_guard g(mu);
    return std::exchange(early, {});
  }
};

// Counts the TCP connections the client asks for.
class CountingDialer final : public dnsDialer {
 public:
  rt::awaitable<Result<network::ConnPtr>> DialContext(Context ctx, std::string network, std::string address) override {
    if (network.rfind("tcp", 0) == 0) ++tcp;
    co_return co_await inner->DialContext(ctx, network, address);
  }
  rt::awaitable<Result<network::PacketConnPtr>> ListenPacket(Context ctx, std::string network,
                                                              std::string address) override {
    co_return co_await inner->ListenPacket(ctx, network, address);
  }
  DialerPtr inner = NewDirectDialer(nullptr);
  std::atomic<int> tcp{0};
};

// Every line logged so far, one a line.
std::string Lines(const log::Subscription& sub) {
  std::string all;
  while (auto ev = sub->TryReceive()) all += ev->Payload + "\n";
  return all;
}

// HTTP/3 chosen: "h3" alone uses it with no TCP connection at all; with every version
// offered and the TLS port closed, the race picks it as soon as TLS fails. Either way
// the answer arrives with the caller's id, and a reset client probes again.
TEST(DoHClient, Http3ChosenByTheListOrTheRace) {
  H3Server server;
  struct Case {
    const char* name;
    bool preferH3;
    Params params;
    const char* line;
  } cases[] = {
      {"h3 alone", false, {{"h3", "true"}, {"skip-cert-verify", "true"}}, "creating a new http client"},
      {"race, TLS port closed", true, {{"skip-cert-verify", "true"}}, "probing TLS: "},
  };
  for (auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto dialer = std::make_shared<CountingDialer>();
    auto c = newDoHClient(server.URL(), nullptr, tc.preferH3, tc.params, nullptr, "", dialer);
    ASSERT_TRUE(c.ok());
    auto sub = log::Subscribe();
    const int before = server.requests.load();
    for (uint16_t id : {4660, 4661}) {
      auto r = rt::RunSync((*c)->ExchangeContext(Background(), Query(id)));
      ASSERT_TRUE(r.ok()) << r.error().String();
      EXPECT_EQ(r->id, id);
      ASSERT_EQ(r->answer.size(), 1u);
    }
    EXPECT_TRUE((*c)->UsingHTTP3());
    EXPECT_EQ(server.requests.load() - before, 2);
    std::string lines = Lines(sub);
    EXPECT_NE(lines.find("[" + server.URL() + "] using HTTP/3 for this upstream: QUIC was faster"), std::string::npos)
        << lines;
    EXPECT_NE(lines.find(tc.line), std::string::npos) << lines;
    (*c)->ResetConnection();
    auto again = rt::RunSync((*c)->ExchangeContext(Background(), Query(1)));
    ASSERT_TRUE(again.ok()) << again.error().String();
    lines = Lines(sub);
    EXPECT_NE(lines.find("creating a new http client"), std::string::npos) << lines;
    EXPECT_NE(lines.find("QUIC was faster"), std::string::npos) << lines;
    log::UnSubscribe(sub);
    if (std::string_view(tc.name) == "h3 alone") {
      EXPECT_EQ(dialer->tcp.load(), 0);
    } else {
      EXPECT_GE(dialer->tcp.load(), 1);  // the TLS probe, refused
    }
  }
}

// Sends the client's UDP (the probe's "dial", and so every QUIC connection) to the port
// the test sets, whatever the URL says.
class RedirectDialer final : public dnsDialer {
 public:
  rt::awaitable<Result<network::ConnPtr>> DialContext(Context ctx, std::string network, std::string address) override {
    if (network.rfind("udp", 0) == 0) address = "127.0.0.1:" + std::to_string(port.load());
    co_return co_await inner->DialContext(ctx, network, address);
  }
  rt::awaitable<Result<network::PacketConnPtr>> ListenPacket(Context ctx, std::string network,
                                                              std::string address) override {
    co_return co_await inner->ListenPacket(ctx, network, address);
  }
  DialerPtr inner = NewDirectDialer(nullptr);
  std::atomic<uint16_t> port{0};
};

// Waits (on the calling thread) until p holds, up to 2 s.
template <class P>
bool Eventually(P p) {
  for (int i = 0; i < 400 && !p(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  return p();
}

}  // namespace

struct DoHClientTestPeer {
  static Error Reset(dnsOverHTTPS& c, Error cause) {
    auto r = rt::RunSync(c.resetClient(Background(), std::move(cause)));
    return r.ok() ? Error() : r.error();
  }
};

namespace {

// DNS over HTTP/3 with 0-RTT: after ResetConnection the next query goes in early data
// under the first connection's ticket; a server that refuses it (another one, whose
// ticket key the ticket does not open) still answers, the query sent once more in
// 1-RTT; a reset whose cause is "0-RTT rejected" starts a new, empty token store (other
// causes keep it), and the tickets stay.
TEST(DoHClient, Http3QueriesIn0RTTAndTheTokenStore) {
  H3Server a(true), b(true);
  // 30 ms round trips: the query is written before the server's answer to the 0-RTT.
  testsupport::LinkOptions slow;
  slow.delay = std::chrono::milliseconds(15);
  testsupport::LinkEmulator toA("127.0.0.1", a.port, slow), toB("127.0.0.1", b.port, slow);
  auto dialer = std::make_shared<RedirectDialer>();
  dialer->port = toA.Port();
  auto made = newDoHClient(a.URL(), nullptr, false, {{"h3", "true"}, {"skip-cert-verify", "true"}}, nullptr, "", dialer);
  ASSERT_TRUE(made.ok());
  auto c = *made;
  auto ask = [&](uint16_t id) {
    auto r = rt::RunSync(c->ExchangeContext(Background(), Query(id)));
    EXPECT_TRUE(r.ok()) << r.error().String();
    if (r.ok()) {
      EXPECT_EQ(r->id, id);
      EXPECT_EQ(r->answer.size(), 1u);
    }
  };
  const std::string host = "127.0.0.1";
  ask(4660);
  EXPECT_EQ(a.Early(), std::vector<bool>{false});
  // The server's ticket and its address-validation token arrive after the handshake.
  ASSERT_TRUE(Eventually([&] { return c->getQUICConfig().SessionCache->Get(host, clock::Now()).has_value(); }));
  EXPECT_TRUE(Eventually([&] { return c->getQUICConfig().Tokens->Size(host) > 0; }));

  c->ResetConnection();
  ask(4661);
  EXPECT_EQ(a.Early(), std::vector<bool>{true});

  // Refused: answered all the same, and the server saw the query once, in 1-RTT.
  c->ResetConnection();
  dialer->port = toB.Port();
  ask(4662);
  EXPECT_EQ(b.Early(), std::vector<bool>{false});

  auto before = c->getQUICConfig();
  ASSERT_TRUE(Eventually([&] { return before.Tokens->Size(host) > 0; }));
  EXPECT_FALSE(DoHClientTestPeer::Reset(*c, Errorf("requesting x: %w", MakeError<quic::EarlyDataRejectedError>())));
  auto after = c->getQUICConfig();
  EXPECT_NE(after.Tokens, before.Tokens);
  EXPECT_EQ(after.Tokens->Size(host), 0u);
  EXPECT_EQ(after.SessionCache, before.SessionCache);
  EXPECT_EQ(after.KeepAlivePeriod, 20'000 * quic::kMillisecond);
  EXPECT_FALSE(DoHClientTestPeer::Reset(*c, MakeError<quic::IdleTimeoutError>()));
  EXPECT_EQ(c->getQUICConfig().Tokens, after.Tokens);
  ask(4663);
  c->Close();
}

// "h3" alone, and the host cannot be resolved for the UDP probe: no other version may
// serve.
TEST(DoHClient, H3AloneWhenTheUdpResolutionFails) {
  auto c = newDoHClient("https://no-such-host.invalid/dns-query", nullptr, false, {{"h3", "true"}}, nullptr, "",
                        NewDirectDialer(nullptr));
  ASSERT_TRUE(c.ok());
  auto r = rt::RunSync((*c)->ExchangeContext(Background(), Query(1)));
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().String().find("failed to init http client: "), std::string::npos);
  EXPECT_NE(r.error().String().find("HTTP1/1 and HTTP2 are not supported by this upstream"), std::string::npos)
      << r.error().String();
}

// Which failures are worth a new client: time-outs and the QUIC closes that say the
// connection is gone, through any wrapping.
TEST(DoHClient, ShouldRetryTable) {
  struct Case {
    const char* name;
    Error err;
    bool retry, quic;
  } cases[] = {
      {"request deadline", Errorf("requesting x: %w", ErrContextDeadline), true, false},
      {"connection timeout", ErrDeadlineExceeded, true, false},
      {"handshake timeout", MakeError<quic::HandshakeTimeoutError>(), true, false},
      {"application close 0", Errorf("w: %w", MakeError<quic::ApplicationError>(0, true, "", "app 0")), true, true},
      {"application close 1", MakeError<quic::ApplicationError>(1, true, "", "app 1"), false, false},
      {"transport close 0", MakeError<quic::TransportError>(0, true, "", "no error"), true, true},
      {"transport close 10", MakeError<quic::TransportError>(10, true, "", "protocol"), false, false},
      {"idle timeout", MakeError<quic::IdleTimeoutError>(), true, true},
      {"stateless reset", MakeError<quic::StatelessResetError>(std::array<uint8_t, 16>{}, "reset"), true, true},
      {"0-RTT rejected", Errorf("requesting x: %w", MakeError<quic::EarlyDataRejectedError>()), true, true},
      {"closed", ErrNetClosing, false, false},
      {"cancelled", ErrCanceled, false, false},
  };
  for (const auto& tc : cases) {
    EXPECT_EQ(shouldRetry(tc.err), tc.retry) << tc.name;
    EXPECT_EQ(isQUICRetryError(tc.err), tc.quic) << tc.name;
  }
}

TEST(DoHClient, RegisteredAsHttpsKind) {
  InitDoHDNS();
  NameServer ns;
  ns.Net = "https";
  ns.Addr = "https://127.0.0.1:443/dns-query";
  auto list = transform({ns}, nullptr);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]->Address(), "https://127.0.0.1:443/dns-query");
}

}  // namespace
}  // namespace core::dns
