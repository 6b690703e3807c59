// DNS over HTTPS through the real core: dig asks the core's DNS listener, the core asks
// dnsdist's DoH front (HTTP/2 over TLS with a test CA trusted through
// "custom-certifactes", and plain http://) in front of unbound, or unbound's own DoH
// port (HTTP/2 only), or our HTTP/3 server. The answers equal unbound's own UDP answers.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

#include "core/common/http3/server.h"
#include "core/common/network/socket.h"
#include "core/common/quic/endpoint.h"
#include "core/common/runtime/runtime.h"
#include "core/component/ca/catest/catest.h"
#include "core/common/utils/base64.h"
#include "core/component/ca/tls_config.h"
#include "tests/core/core_process.h"
#include "tests/support/link_emulator.h"
#include "tests/dns/peers.h"

namespace doh_test {
namespace {

using core_process::Home;
using core_process::Link;

std::string Indent(const std::string& text, const std::string& pad) {
  std::string out;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    out += pad + text.substr(start, end - start) + "\n";
    start = end + 1;
  }
  return out;
}

// dnsdist with two DoH fronts (TLS and plain) in front of a DNS server on loopback.
class DnsdistDoH {
 public:
  DnsdistDoH(const std::string& dir, uint16_t backend) {
    udp_ = dnstest::FreePort();
    do tls_ = dnstest::FreePort();
    while (tls_ == udp_);
    do plain_ = dnstest::FreePort();
    while (plain_ == udp_ || plain_ == tls_);
    std::ofstream(dir + "/dnsdist.conf")
        << "setLocal(\"127.0.0.1:" << udp_ << "\")\n"
        << "newServer({address=\"127.0.0.1:" << backend << "\"})\n"
        << "addDOHLocal(\"127.0.0.1:" << tls_ << "\", \"" << dir << "/cert.pem\", \"" << dir
        << "/key.pem\", \"/dns-query\")\n"
        << "addDOHLocal(\"127.0.0.1:" << plain_ << "\", nil, nil, \"/dns-query\")\n"
        << "setSecurityPollSuffix(\"\")\n";
    child_.emplace(std::vector<std::string>{"dnsdist", "-C", dir + "/dnsdist.conf", "--supervised", "--disable-syslog"},
                   core::testsupport::ChildOptions{.quiet = true});
    ok_ = core_process::PortIs(tls_, true) && core_process::PortIs(plain_, true);
  }
  bool Ok() const { return ok_; }
  uint16_t TlsPort() const { return tls_; }
  uint16_t PlainPort() const { return plain_; }

 private:
  uint16_t udp_ = 0, tls_ = 0, plain_ = 0;
  bool ok_ = false;
  std::optional<dnstest::Child> child_;
};

TEST(DoHThroughCore, AnswersEqualTheServersUdpAnswers) {
  if (!dnstest::Have("unbound") || !dnstest::Have("dnsdist") || !dnstest::Have("dig")) {
    GTEST_SKIP() << "unbound, dnsdist or dig is not installed";
  }
  Home certs("doh-certs");
  const std::string dir = certs.path.string();
  dnstest::Capture("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 "
                   "-subj /CN=doh.test -addext subjectAltName=IP:127.0.0.1 -keyout " +
                   dir + "/key.pem -out " + dir + "/cert.pem 2>/dev/null");
  const std::string cert = core_process::Slurp(certs.path / "cert.pem");
  ASSERT_FALSE(cert.empty());
  dnstest::Server unbound(dnstest::Server::Kind::kUnbound);
  ASSERT_TRUE(unbound.Ok());
  DnsdistDoH doh(dir, unbound.Port());
  ASSERT_TRUE(doh.Ok());
  // unbound's own DoH port speaks HTTP/2 alone.
  dnstest::Server unboundDoH(dnstest::Server::Kind::kUnbound,
                             dnstest::Server::Tls{cert, core_process::Slurp(certs.path / "key.pem"), true});
  ASSERT_TRUE(unboundDoH.Ok());

  const std::string questions[] = {"a.test A", "a.test AAAA", "m.test MX", "t.test TXT", "c.test A", "big.test A"};
  auto dig = [](uint16_t port, const std::string& q) {
    // Sorted: the order of a record set is not part of the answer.
    return dnstest::Capture("dig +short +time=5 +tries=1 -p " + std::to_string(port) + " @127.0.0.1 " + q + " | sort");
  };
  struct Case {
    const char* name;
    std::string nameserver;
  } cases[] = {
      {"dnsdist, HTTP/2 over TLS", "https://127.0.0.1:" + std::to_string(doh.TlsPort()) + "/dns-query"},
      {"unbound, HTTP/2 only", "https://127.0.0.1:" + std::to_string(unboundDoH.TlsPort()) + "/dns-query"},
      {"dnsdist, HTTP/1.1 in clear", "http://127.0.0.1:" + std::to_string(doh.PlainPort()) + "/dns-query"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    const uint16_t dnsPort = dnstest::FreePort();
    Home home("doh-core");
    home.Write("config.yaml", "log-level: debug\ntls:\n  custom-certifactes:\n    - |\n" + Indent(cert, "      ") +
                                  "dns:\n  enable: true\n  ipv6: true\n  listen: 127.0.0.1:" + std::to_string(dnsPort) +
                                  "\n  nameserver:\n    - " + tc.nameserver + "\nrules:\n  - MATCH,DIRECT\n");
    Link link("d");
    ASSERT_TRUE(link.Accept());
    ASSERT_EQ(link.Init(home.path), R"(true,"code":0})");
    ASSERT_EQ(link.Call("setupConfig", R"("{}")"), R"("","code":0})");
    for (const auto& q : questions) {
      const std::string want = dig(unbound.Port(), q);
      ASSERT_FALSE(want.empty()) << q;
      EXPECT_EQ(dig(dnsPort, q), want) << q << "\n" << link.proc.Out();
    }
    EXPECT_EQ(link.Close(), 0);
  }

  // A wrong path: dnsdist answers 404, and the failure names the URL without the
  // user information the request carried.
  const uint16_t dnsPort = dnstest::FreePort();
  const std::string port = std::to_string(doh.TlsPort());
  Home home("doh-core-bad");
  home.Write("config.yaml", "log-level: debug\ntls:\n  custom-certifactes:\n    - |\n" + Indent(cert, "      ") +
                                "dns:\n  enable: true\n  listen: 127.0.0.1:" + std::to_string(dnsPort) +
                                "\n  nameserver:\n    - https://u:secret@127.0.0.1:" + port +
                                "/bad\nrules:\n  - MATCH,DIRECT\n");
  Link link("b");
  ASSERT_TRUE(link.Accept());
  ASSERT_EQ(link.Init(home.path), R"(true,"code":0})");
  ASSERT_EQ(link.Call("setupConfig", R"("{}")"), R"("","code":0})");
  EXPECT_EQ(dig(dnsPort, "a.test A"), "");
  EXPECT_TRUE(core_process::Logged(link, "expected status 200, got 404 from https://127.0.0.1:" + port + "/bad"))
      << link.proc.Out();
  EXPECT_EQ(link.proc.Out().find("secret"), std::string::npos) << link.proc.Out();
  EXPECT_EQ(link.Close(), 0);
}

// A DoQ responder on the core's own QUIC listener (Debian 12 has no DoQ server): each
// stream's query goes on to a DNS server over UDP and its reply comes back framed.
class DoQForwarder {
 public:
  DoQForwarder(const core::catest::Issued& leaf, uint16_t backend) : backend_(backend) {
    auto tls = std::make_shared<core::ca::ServerTLSConfig>();
    tls->Certificates = {leaf.Pair({})};
    tls->NextProtos = {"doq"};
    auto pc = core::network::UDPConn::Listen(core::runtime::GetExecutor(),
                                             {boost::asio::ip::make_address("127.0.0.1"), 0});
    if (!pc.ok()) return;
    auto l = core::quic::Listener::Listen({*pc}, tls, {});
    if (!l.ok()) return;
    listener_ = *l;
    core::runtime::Spawn(Serve(listener_, backend_));
  }
  ~DoQForwarder() {
    if (listener_) listener_->Close();
  }
  bool Ok() const { return listener_ != nullptr; }
  std::string Addr() const { return listener_->Addr()->String(); }

 private:
  static core::runtime::awaitable<void> Answer(core::quic::StreamPtr s, uint16_t backend) {
    std::vector<uint8_t> all, buf(4096);
    for (;;) {
      auto r = co_await s->Read(buf);
      all.insert(all.end(), buf.begin(), buf.begin() + static_cast<ptrdiff_t>(r.n));
      if (r.err) break;
    }
    std::vector<uint8_t> out{0, 0};
    if (all.size() > 2) {
      auto reply = dnstest::UdpExchange(backend, std::vector<uint8_t>(all.begin() + 2, all.end()), 3000);
      if (reply) {
        out = {static_cast<uint8_t>(reply->size() >> 8), static_cast<uint8_t>(reply->size())};
        out.insert(out.end(), reply->begin(), reply->end());
      }
    }
    co_await s->Write(out);
    s->CloseWrite();
  }
  static core::runtime::awaitable<void> Serve(std::shared_ptr<core::quic::Listener> l, uint16_t backend) {
    for (;;) {
      auto c = co_await l->Accept(core::Background());
      if (!c.ok()) co_return;
      core::quic::QuicConnPtr conn = *c;
      core::runtime::Spawn([conn, backend]() -> core::runtime::awaitable<void> {
        for (;;) {
          auto st = co_await conn->AcceptStream(core::Background());
          if (!st.ok()) co_return;
          core::runtime::Spawn(Answer(*st, backend));
        }
      });
    }
  }
  uint16_t backend_;
  std::shared_ptr<core::quic::Listener> listener_;
};

// DNS over QUIC through the real core: dig to the core, the core to the forwarder, the
// forwarder to unbound. The answers equal unbound's UDP answers.
TEST(DoQThroughCore, AnswersEqualTheServersUdpAnswers) {
  if (!dnstest::Have("unbound") || !dnstest::Have("dig")) GTEST_SKIP() << "unbound or dig is not installed";
  dnstest::Server unbound(dnstest::Server::Kind::kUnbound);
  ASSERT_TRUE(unbound.Ok());
  core::catest::Issued root = core::catest::MakeCA("DoQ Core Test Root");
  core::catest::LeafOptions opt;
  opt.ips = {"127.0.0.1"};
  core::catest::Issued leaf = core::catest::MakeLeaf(&root, "doq.test", opt);
  DoQForwarder doq(leaf, unbound.Port());
  ASSERT_TRUE(doq.Ok());
  const uint16_t dnsPort = dnstest::FreePort();
  Home home("doq-core");
  home.Write("config.yaml", "log-level: debug\ntls:\n  custom-certifactes:\n    - |\n" + Indent(root.CertPEM(), "      ") +
                                "dns:\n  enable: true\n  ipv6: true\n  listen: 127.0.0.1:" + std::to_string(dnsPort) +
                                "\n  nameserver:\n    - quic://" + doq.Addr() + "\nrules:\n  - MATCH,DIRECT\n");
  Link link("q");
  ASSERT_TRUE(link.Accept());
  ASSERT_EQ(link.Init(home.path), R"(true,"code":0})");
  ASSERT_EQ(link.Call("setupConfig", R"("{}")"), R"("","code":0})");
  auto dig = [](uint16_t port, const std::string& q) {
    return dnstest::Capture("dig +short +time=5 +tries=1 -p " + std::to_string(port) + " @127.0.0.1 " + q + " | sort");
  };
  for (const std::string q : {"a.test A", "a.test AAAA", "m.test MX", "t.test TXT", "big.test A"}) {
    const std::string want = dig(unbound.Port(), q);
    ASSERT_FALSE(want.empty()) << q;
    EXPECT_EQ(dig(dnsPort, q), want) << q << "\n" << link.proc.Out();
  }
  EXPECT_EQ(link.Close(), 0);
}

// A DoH responder on our HTTP/3 server: the "dns" parameter's query goes on to a DNS
// server over UDP and its reply comes back as the body. With allow0RTT it takes 0-RTT
// data, and keeps its connections and which requests came early.
class H3Forwarder {
 public:
  H3Forwarder(const core::catest::Issued& leaf, uint16_t backend, bool allow0RTT = false) {
    auto tls = std::make_shared<core::ca::ServerTLSConfig>();
    tls->Certificates = {leaf.Pair({})};
    tls->NextProtos = {"h3"};
    core::http3::ServerOptions so;
    so.onConnection = [this](const core::quic::QuicConnPtr& c) {
      std::lock_guard g(mu_);
      conns_.push_back(c);
    };
    srv_ = core::http3::Server::New(
        [this, backend](core::httpserver::Request req) -> core::runtime::awaitable<core::httpserver::Response> {
          {
            std::lock_guard g(mu_);
            early_.push_back(req.early);
          }
          auto wire = core::utils::DecodeRawURLBase64(req.Query("dns"));
          if (!wire.ok()) co_return core::httpserver::Response::Text(400, "bad dns parameter");
          auto reply = dnstest::UdpExchange(backend, std::vector<uint8_t>(wire->begin(), wire->end()), 3000);
          if (!reply) co_return core::httpserver::Response::Text(502, "no answer");
          core::httpserver::Response out;
          out.body.assign(reply->begin(), reply->end());
          out.headers.push_back({"Content-Type", "application/dns-message"});
          co_return out;
        },
        so);
    auto pc = core::network::UDPConn::Listen(core::runtime::GetExecutor(),
                                             {boost::asio::ip::make_address("127.0.0.1"), 0});
    core::quic::Config qc;
    qc.Allow0RTT = allow0RTT;
    if (!pc.ok() || srv_->ListenQUIC({*pc}, tls, qc)) return;
    const std::string a = srv_->Addr()->String();
    port_ = static_cast<uint16_t>(std::stoi(a.substr(a.rfind(':') + 1)));
    core::runtime::Spawn(srv_->Serve());
  }
  ~H3Forwarder() {
    srv_->Abort();
    if (port_) core::runtime::RunSync(srv_->Serve());
  }
  uint16_t Port() const { return port_; }
  // Whether each request so far came in 0-RTT data.
  std::vector<bool> Early() {
    std::lock_guard g(mu_);
    return early_;
  }
  // Closes every connection (H3_NO_ERROR).
  void CloseConnections() {
    std::lock_guard g(mu_);
    for (auto& c : conns_) (void)c->CloseWithError(0x100, "");
    conns_.clear();
  }

 private:
  std::shared_ptr<core::http3::Server> srv_;
  uint16_t port_ = 0;
  std::mutex mu_;
  std::vector<core::quic::QuicConnPtr> conns_;
  std::vector<bool> early_;
};

// DoH over HTTP/3 through the real core, and the version race: "h3=true" against our
// HTTP/3 responder uses HTTP/3; "prefer-h3" against dnsdist, which has no QUIC on its
// port, ends on HTTP/2. Both give unbound's own UDP answers.
TEST(DoH3ThroughCore, H3AloneAndTheRace) {
  if (!dnstest::Have("unbound") || !dnstest::Have("dnsdist") || !dnstest::Have("dig")) {
    GTEST_SKIP() << "unbound, dnsdist or dig is not installed";
  }
  dnstest::Server unbound(dnstest::Server::Kind::kUnbound);
  ASSERT_TRUE(unbound.Ok());
  core::catest::Issued root = core::catest::MakeCA("DoH3 Core Test Root");
  core::catest::LeafOptions opt;
  opt.ips = {"127.0.0.1"};
  core::catest::Issued leaf = core::catest::MakeLeaf(&root, "doh.test", opt);
  H3Forwarder h3(leaf, unbound.Port());
  ASSERT_NE(h3.Port(), 0);
  Home certs("doh3-certs");
  const std::string dir = certs.path.string();
  std::ofstream(dir + "/cert.pem") << leaf.CertPEM();
  std::ofstream(dir + "/key.pem") << leaf.KeyPEM();
  DnsdistDoH dnsdist(dir, unbound.Port());
  ASSERT_TRUE(dnsdist.Ok());

  struct Case {
    const char* name;
    std::string dnsSection;  // lines after "dns:"
    std::string nameserver;
    std::string line;
  } cases[] = {
      {"h3 alone", "", "https://127.0.0.1:" + std::to_string(h3.Port()) + "/dns-query#h3=true",
       "[https://127.0.0.1:" + std::to_string(h3.Port()) + "/dns-query] using HTTP/3 for this upstream: QUIC was faster"},
      {"race against dnsdist", "  prefer-h3: true\n",
       "https://127.0.0.1:" + std::to_string(dnsdist.TlsPort()) + "/dns-query",
       "[https://127.0.0.1:" + std::to_string(dnsdist.TlsPort()) + "/dns-query] using HTTP/2 for this upstream: "},
  };
  auto dig = [](uint16_t port, const std::string& q) {
    return dnstest::Capture("dig +short +time=5 +tries=1 -p " + std::to_string(port) + " @127.0.0.1 " + q + " | sort");
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    const uint16_t dnsPort = dnstest::FreePort();
    Home home("doh3-core");
    home.Write("config.yaml", "log-level: debug\ntls:\n  custom-certifactes:\n    - |\n" +
                                  Indent(root.CertPEM(), "      ") + "dns:\n  enable: true\n" + tc.dnsSection +
                                  "  listen: 127.0.0.1:" + std::to_string(dnsPort) + "\n  nameserver:\n    - " +
                                  tc.nameserver + "\nrules:\n  - MATCH,DIRECT\n");
    Link link("h");
    ASSERT_TRUE(link.Accept());
    ASSERT_EQ(link.Init(home.path), R"(true,"code":0})");
    ASSERT_EQ(link.Call("setupConfig", R"("{}")"), R"("","code":0})");
    for (const std::string q : {"a.test A", "m.test MX", "big.test A"}) {
      const std::string want = dig(unbound.Port(), q);
      ASSERT_FALSE(want.empty()) << q;
      EXPECT_EQ(dig(dnsPort, q), want) << q << "\n" << link.proc.Out();
    }
    EXPECT_TRUE(core_process::Logged(link, tc.line)) << link.proc.Out();
    EXPECT_EQ(link.Close(), 0);
  }
}

// DNS over HTTP/3 through the real core, in 0-RTT: once the responder closed the first
// connection, the core's next query opens another under the responder's ticket and
// goes in early data, which the responder marks; the answers are unbound's own.
TEST(DoH3ThroughCore, NextConnectionsQueryIn0RTT) {
  if (!dnstest::Have("unbound") || !dnstest::Have("dig")) GTEST_SKIP() << "unbound or dig is not installed";
  dnstest::Server unbound(dnstest::Server::Kind::kUnbound);
  ASSERT_TRUE(unbound.Ok());
  core::catest::Issued root = core::catest::MakeCA("DoH3 0-RTT Core Test Root");
  core::catest::LeafOptions opt;
  opt.ips = {"127.0.0.1"};
  core::catest::Issued leaf = core::catest::MakeLeaf(&root, "doh.test", opt);
  H3Forwarder h3(leaf, unbound.Port(), true);
  ASSERT_NE(h3.Port(), 0);
  // 30 ms round trips: the query is written before the responder's answer to the 0-RTT.
  core::testsupport::LinkOptions slow;
  slow.delay = std::chrono::milliseconds(15);
  core::testsupport::LinkEmulator link("127.0.0.1", h3.Port(), slow);
  const uint16_t dnsPort = dnstest::FreePort();
  Home home("doh3-0rtt");
  home.Write("config.yaml", "log-level: debug\ntls:\n  custom-certifactes:\n    - |\n" + Indent(root.CertPEM(), "      ") +
                                "dns:\n  enable: true\n  listen: 127.0.0.1:" + std::to_string(dnsPort) +
                                "\n  nameserver:\n    - https://127.0.0.1:" + std::to_string(link.Port()) +
                                "/dns-query#h3=true\nrules:\n  - MATCH,DIRECT\n");
  Link app("h");
  ASSERT_TRUE(app.Accept());
  ASSERT_EQ(app.Init(home.path), R"(true,"code":0})");
  ASSERT_EQ(app.Call("setupConfig", R"("{}")"), R"("","code":0})");
  auto dig = [](uint16_t port, const std::string& q) {
    return dnstest::Capture("dig +short +time=5 +tries=1 -p " + std::to_string(port) + " @127.0.0.1 " + q + " | sort");
  };
  const std::vector<std::string> queries = {"a.test A", "m.test MX", "t.test TXT"};
  for (size_t i = 0; i < queries.size(); ++i) {
    const std::string want = dig(unbound.Port(), queries[i]);
    ASSERT_FALSE(want.empty()) << queries[i];
    EXPECT_EQ(dig(dnsPort, queries[i]), want) << queries[i] << "\n" << app.proc.Out();
    // The ticket comes after the handshake; then the connection goes.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    h3.CloseConnections();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  // The first query made a full handshake; each later one came in 0-RTT.
  EXPECT_EQ(h3.Early(), (std::vector<bool>{false, true, true})) << app.proc.Out();
  EXPECT_EQ(app.Close(), 0);
}

}  // namespace
}  // namespace doh_test
