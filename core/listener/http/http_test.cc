// The HTTP proxy inbound with curl as the client and nginx as the target, over a
// tunnel that dials the destination directly and records every connection.
#include "core/listener/http/http.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>
#include <thread>

#include "core/common/clock/clock.h"
#include "core/common/net/bufio.h"
#include "core/common/net/relay.h"
#include "core/common/network/loopback_testing.h"
#include "core/common/network/socket.h"
#include "core/common/runtime/runtime.h"
#include "core/component/auth/authenticator.h"
#include "core/component/ca/catest/catest.h"
#include "core/constant/metadata.h"
#include "core/listener/http/message.h"
#include "core/tunnel/testing.h"
#include "tests/support/nginx.h"
#include "tests/support/shell.h"

namespace core::listener::http {
namespace http_test {

namespace rt = core::runtime;

// Dials every destination directly (names other than localhost fail) and relays.
class DirectTunnel final : public constant::InboundHandler {
 public:
  // The entry is recorded before anything is dialled, so Seen() counts failed destinations too,
  // and an empty Seen() proves that the proxy never reached the tunnel. When there is no address
  // or the dial fails, closing conn is the only sign the proxy gets, and it has to turn that into
  // its own answer.
  network::awaitable<void> HandleTCPConn(network::ConnPtr conn, constant::MetadataPtr m) override {
    {
      // The lock has a block of its own so that it is released before the first co_await. A
      // coroutine may resume on another thread, and a std::mutex has to be unlocked by the thread
      // that locked it.
      std::lock_guard lock(mu_);
      seen_.push_back(*m);
    }
    std::string ip = m->DstIP.IsValid() ? m->DstIP.Unmap().String() : (m->Host == "localhost" ? "127.0.0.1" : "");
    if (ip.empty()) {
      conn->Close();
      co_return;
    }
    boost::asio::ip::tcp::endpoint ep(boost::asio::ip::make_address(ip), m->DstPort);
    auto up = co_await network::DialTCP(rt::GetExecutor(), ep);
    if (!up) {
      conn->Close();
      co_return;
    }
    // Awaiting the relay keeps this coroutine frame, and with it the references to both
    // connections, alive until the relay is over.
    co_await net::Relay(conn, *up);
  }
  network::awaitable<void> HandleUDPPacket(constant::UDPPacketPtr, constant::MetadataPtr) override { co_return; }
  constant::NatTablePtr NatTable() const override { return nullptr; }

  // Hands out a copy taken under the lock, since runtime threads may still append while a test
  // looks at the entries. An answer that came from the target implies that its entry is already
  // here, because the push precedes the dial.
  std::vector<constant::Metadata> Seen() const {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  // Mutable so that the const Seen() can take it.
  mutable std::mutex mu_;
  std::vector<constant::Metadata> seen_;
};

// The search resumes one character after each match, so overlapping matches count: "aa" is found
// twice in "aaa", at 0 and at 1.
int Count(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

using testsupport::ShOut;

// A raw client: sends bytes and reads what comes back until the peer closes or
// nothing more arrives within the socket's receive timeout.
std::string Exchange(uint16_t port, const std::string& bytes, int timeoutSeconds = 2) {
  // The timeout also sets how long a call lasts when the proxy keeps the connection open: the loop
  // then ends only after that long without data. That is why many callers leave "Proxy-Connection"
  // out of their last request, which makes the proxy close and ends the exchange at once.
  int fd = network::testing::ConnectLoopback(port, timeoutSeconds);
  // A failed connect looks like an empty answer, so it surfaces in the caller's comparison of the
  // text.
  if (fd < 0) return "";
  ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  std::string out;
  char buf[4096];
  for (;;) {
    // Zero means the peer closed, a negative value means a timeout or an error. Both end the loop
    // and keep what was read so far, so the returned text alone does not tell a close from
    // silence.
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

// nginx with plain files, a body sink that logs what it received, and an https
// server with a certificate of a test authority.
class Target {
 public:
  // Sets up three servers on ports of their own: plain files, a sink, and files over TLS. /echo
  // proxies to the sink because nginx fills $request_body only where it has read the body for
  // something like proxy_pass. The 1m body buffer keeps bodies in memory, as one spilled to a
  // temporary file would be logged empty, and the 32k header buffers admit the 10000-byte cookie
  // one test sends.
  Target() {
    auto ca = catest::MakeCA("proxy test CA");
    catest::LeafOptions leaf;
    leaf.dnsNames = {"localhost"};
    leaf.ips = {"127.0.0.1"};
    auto cert = catest::MakeLeaf(&ca, "localhost", leaf);
    nginx_.WriteFile("ca.pem", ca.CertPEM());
    nginx_.WriteFile("cert.pem", cert.CertPEM());
    nginx_.WriteFile("key.pem", cert.KeyPEM());
    // Five bytes without a newline. Tests compare the last five bytes of a connection with "hello"
    // and expect "Content-Length: 5", so a change here has to be carried into them.
    nginx_.WriteFile("html/index.html", "hello");
    // The ports must be known before the configuration is written, because its text names all
    // three, including the sink's port inside the first server.
    port_ = nginx_.NewPort();
    sinkPort_ = nginx_.NewPort();
    tlsPort_ = nginx_.NewPort();
    std::ostringstream conf;
    conf << "  client_body_buffer_size 1m;\n  large_client_header_buffers 4 32k;\n"
         << "  server {\n    listen 127.0.0.1:" << port_ << ";\n    root " << nginx_.Path("html") << ";\n"
         << "    location = /echo { proxy_pass http://127.0.0.1:" << sinkPort_ << "/sink; }\n"
         << "    location = /moved { return 302 /index.html; }\n"
         << "    location = /host { return 200 '$http_host'; }\n"
         << "    location /gz/ { gzip on; gzip_types text/plain; gzip_min_length 1; }\n  }\n"
         << "  server {\n    listen 127.0.0.1:" << sinkPort_ << ";\n    location / { return 200 'sunk'; }\n  }\n"
         << "  server {\n    listen 127.0.0.1:" << tlsPort_ << " ssl;\n    ssl_certificate " << nginx_.Path("cert.pem")
         << ";\n    ssl_certificate_key " << nginx_.Path("key.pem") << ";\n    root " << nginx_.Path("html")
         << ";\n  }\n";
    // Tests depend on the order of these fields. Port and connection number come first, so the
    // text before the first '/' identifies an upstream connection, and the body comes last, so it
    // can be compared with the end of the line. An absent value is logged as "-". Both plain
    // servers write here, so one POST to /echo leaves two lines.
    ready_ = nginx_.Start(conf.str(),
                          "$server_port $connection $request_uri [$content_length] [$http_transfer_encoding] "
                          "[$http_proxy_connection] [$http_proxy_authorization] $request_body");
  }
  bool Ready() const { return ready_; }
  uint16_t port() const { return port_; }
  uint16_t tlsPort() const { return tlsPort_; }
  std::string CA() const { return nginx_.Path("ca.pem"); }
  std::string Url(const std::string& path) const { return Sprintf("http://127.0.0.1:%d%s", port_, path); }
  std::vector<std::string> AccessLog(size_t want) const { return nginx_.AccessLog(want); }
  std::string Dir() const { return nginx_.dir().string(); }
  void WriteFile(const std::string& name, const std::string& content) const {
    // Nested names such as "html/gz/a.txt" need their directory created first.
    std::filesystem::create_directories(std::filesystem::path(Path(name)).parent_path());
    nginx_.WriteFile(name, content);
  }
  std::string Path(const std::string& name) const { return nginx_.Path(name); }

 private:
  testsupport::Nginx nginx_;
  uint16_t port_ = 0;
  uint16_t sinkPort_ = 0;
  uint16_t tlsPort_ = 0;
  bool ready_ = false;
};

class HTTPInboundTest : public ::testing::Test {
 protected:
  // A skip here still leads to TearDown, so that method touches only the listener list and
  // process-wide settings and never target_ or tunnel_, which are null in that case.
  void SetUp() override {
    if (!testsupport::Nginx::Installed()) GTEST_SKIP() << "nginx not installed";
    target_ = std::make_unique<Target>();
    ASSERT_TRUE(target_->Ready());
    tunnel_ = std::make_shared<DirectTunnel>();
    // The allowed list belongs to the process, not to a listener. The two prefixes cover every
    // IPv4 and IPv6 client, so a test is not affected by what was set before it.
    inbound::SetAllowedIPs({Prefix("0.0.0.0/0"), Prefix("::/0")});
  }
  // The address lists and the shared store outlive the fixture, so whatever a test put there must
  // be reset or it would screen the clients of the next one. Listeners are closed first, so the
  // settings are changed only once they have been told to stop.
  void TearDown() override {
    for (auto& l : listeners_) l->Close();
    inbound::SetAllowedIPs({});
    inbound::SetDisAllowedIPs({});
    inbound::SetSkipAuthPrefixes({});
    auth::GlobalAuthStore()->SetAuthenticator(nullptr);
  }
  // The result is dereferenced unchecked, so this is only for literals that are known to parse.
  static netip::Prefix Prefix(const char* text) { return *netip::ParsePrefix(text); }
  // Starts a listener and returns its port. Port 0 in the configuration lets the kernel choose, so
  // the real number is read back from Address(). A null store means no login is asked for. A test
  // may call this several times with different stores; each listener is kept in listeners_ for
  // TearDown to close.
  uint16_t Start(auth::AuthStorePtr store = nullptr, std::vector<inbound::Addition> additions = {}) {
    auth::AuthServer config;
    config.Enable = true;
    config.Listen = "127.0.0.1:0";
    config.AuthStore = store ? store : auth::NoAuthStore();
    auto l = NewWithConfig(config, tunnel_, std::move(additions));
    // EXPECT with an explicit return, because ASSERT cannot be used in a function that returns a
    // value. The caller gets port 0 and the error text is in the test's output.
    EXPECT_TRUE(l) << l.error().Text();
    if (!l) return 0;
    listeners_.push_back(*l);
    auto split = netip::SplitHostPort((*l)->Address());
    return static_cast<uint16_t>(std::stoi(split->port));
  }
  // A guard against a hang, not a timing: 70 MB under ASan on a loaded machine took over 10 s.
  std::string Curl(uint16_t proxy, const std::string& args) {
    // The arguments are inserted as a value, so '%{http_code}' in them reaches curl as written;
    // callers that build their arguments with Sprintf have to double the percent sign. Standard
    // error is merged into the result, so curl's own error message and its -v trace can be
    // compared and searched like a body.
    return ShOut(Sprintf("curl -sS --max-time 60 -x http://127.0.0.1:%d %s 2>&1", proxy, args));
  }

  std::unique_ptr<Target> target_;
  std::shared_ptr<DirectTunnel> tunnel_;
  std::vector<ListenerPtr> listeners_;
};

TEST_F(HTTPInboundTest, PlainRequestIsForwardedThroughTheTunnel) {
  const uint16_t proxy = Start();
  // An exact comparison also rules out a curl error, as its message would be part of the output.
  EXPECT_EQ(Curl(proxy, target_->Url("/index.html")), "hello");
  auto seen = tunnel_->Seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].Type, constant::HTTP);
  // The name an inbound reports when no addition sets another one; Start() passes none here.
  EXPECT_EQ(seen[0].InName, "DEFAULT-HTTP");
  EXPECT_EQ(seen[0].DstPort, target_->port());
  // The proxy fields never reach the target.
  auto log = target_->AccessLog(1);
  ASSERT_EQ(log.size(), 1u);
  EXPECT_NE(log[0].find("[-] [-] [-]"), std::string::npos) << log[0];
}

TEST_F(HTTPInboundTest, KeepAliveReusesClientAndUpstreamConnections) {
  const uint16_t proxy = Start();
  // Both URLs go to a single curl process, since only within one process can curl reuse its
  // connection to the proxy.
  std::string out = Curl(proxy, "-v -H 'Proxy-Connection: keep-alive' " + target_->Url("/index.html") + " " +
                                    target_->Url("/index.html"));
  EXPECT_EQ(Count(out, "\nhello"), 2) << out;
  EXPECT_NE(out.find("Re-using existing connection"), std::string::npos) << out;
  EXPECT_NE(out.find("Keep-Alive: timeout=4"), std::string::npos) << out;
  // Both requests went over one upstream connection of the forwarding client.
  auto log = target_->AccessLog(2);
  ASSERT_EQ(log.size(), 2u);
  // The compared prefix is the server port and the connection number, for instance "8080 3 ".
  // Equal prefixes mean that nginx saw both requests on the same connection.
  EXPECT_EQ(log[0].substr(0, log[0].find('/')), log[1].substr(0, log[1].find('/')));
  // The second request took the pooled upstream, so the tunnel was asked to dial only once.
  EXPECT_EQ(tunnel_->Seen().size(), 1u);
}

// The client's wish to keep the connection is read from Proxy-Connection alone here. The request
// does carry an ordinary "Connection: keep-alive", and the answer is still marked as closing. An
// -H option with nothing after the colon makes curl drop that field.
TEST_F(HTTPInboundTest, WithoutProxyConnectionEachResponseClosesTheConnection) {
  const uint16_t proxy = Start();
  // curl sends "Proxy-Connection: Keep-Alive" unless told not to.
  std::string out = Curl(proxy, "-v -H 'Proxy-Connection:' -H 'Connection: keep-alive' " + target_->Url("/index.html") +
                                    " " + target_->Url("/index.html"));
  EXPECT_EQ(Count(out, "\nhello"), 2) << out;
  EXPECT_EQ(out.find("Re-using existing connection"), std::string::npos) << out;
  EXPECT_NE(out.find("Connection: close"), std::string::npos) << out;
}

// A CONNECT is recorded as HTTPS where a forwarded request is recorded as HTTP. TLS runs between
// curl and nginx through the tunnel, so --cacert checks the target's certificate and not one of
// the proxy. curl passes the name on unresolved, so the metadata holds "localhost", which
// DirectTunnel knows how to dial.
TEST_F(HTTPInboundTest, ConnectReachesHTTPSServerWithTestAuthority) {
  const uint16_t proxy = Start();
  std::string out = Curl(proxy, Sprintf("--cacert %s https://localhost:%d/index.html", target_->CA(),
                                        target_->tlsPort()));
  EXPECT_EQ(out, "hello");
  auto seen = tunnel_->Seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].Type, constant::HTTPS);
  EXPECT_EQ(seen[0].Host, "localhost");
}

TEST_F(HTTPInboundTest, ConnectAnswerIsOneStatusLineInTheRequestsVersion) {
  const uint16_t proxy = Start();
  for (const std::string version : {"1.1", "1.0"}) {
    // The inner GET travels in the same send as the CONNECT, so it may already sit in the proxy's
    // read buffer when the tunnel starts and has to be handed on from there. It is HTTP/1.0, so
    // nginx closes after answering and Exchange need not wait for its timeout.
    std::string req = Sprintf("CONNECT 127.0.0.1:%d HTTP/%s\r\nHost: 127.0.0.1\r\n\r\nGET /index.html HTTP/1.0\r\n\r\n",
                              target_->port(), version);
    std::string out = Exchange(proxy, req);
    // The blank line is part of the expected prefix, so any header field in the answer to CONNECT
    // would fail the comparison.
    const std::string established = "HTTP/" + version + " 200 Connection established\r\n\r\n";
    ASSERT_EQ(out.substr(0, established.size()), established) << out;
    // What the client sent behind the request head reached the target.
    EXPECT_NE(out.find("HTTP/1.1 200 OK", established.size()), std::string::npos) << out;
    EXPECT_EQ(out.substr(out.size() - 5), "hello");
  }
}

// Missing credentials get 407, which invites the client to try again; credentials that are wrong
// or cannot be read get 403. Only the right pair reaches the tunnel.
TEST_F(HTTPInboundTest, BasicAuthAnswers) {
  auto store = auth::NewAuthStore(core::auth::NewAuthenticator({{"alice", "s3cret"}}));
  const uint16_t proxy = Start(store);
  const std::string url = target_->Url("/index.html");
  struct Case {
    std::string args;
    std::string want;
  };
  const Case cases[] = {
      {"-o /dev/null -w '%{http_code}' ", "407"},
      {"-o /dev/null -w '%{http_code}' -U alice:wrong ", "403"},
      {"-o /dev/null -w '%{http_code}' -U alice:s3cret ", "200"},
      {"-o /dev/null -w '%{http_code}' -H 'Proxy-Authorization: Basic YWxpY2U=' ", "403"},  // "alice": no colon
      {"-o /dev/null -w '%{http_code}' -H 'Proxy-Authorization: Basic %%%' ", "403"},       // not base64
  };
  // The requests run inside the capture so that the log lines they cause are collected along with
  // the status codes.
  std::vector<log::Event> events = tunnel::testing::CaptureLog([&] {
    for (const auto& c : cases) EXPECT_EQ(Curl(proxy, c.args + url), c.want) << c.args;
  });
  auto infos = tunnel::testing::Lines(events, log::LogLevel::Info);
  int failed = 0;
  // rfind with position 0 is a starts-with test. Of the five cases the three answered with 403 are
  // logged as failed logins; the one without credentials is not, because nothing was tried.
  for (const auto& l : infos) failed += l.rfind("Auth failed from 127.0.0.1:", 0) == 0 ? 1 : 0;
  EXPECT_EQ(failed, 3);
  auto seen = tunnel_->Seen();
  // Five requests but one entry: the refusals happen before the tunnel is involved.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].InUser, "alice");
  // The credentials are for the proxy only.
  auto log = target_->AccessLog(1);
  ASSERT_EQ(log.size(), 1u);
  EXPECT_NE(log[0].find("[-] [-] [-]"), std::string::npos) << log[0];
}

TEST_F(HTTPInboundTest, ProxyAuthRequiredKeepsTheConnectionForARetry) {
  auto store = auth::NewAuthStore(core::auth::NewAuthenticator({{"alice", "s3cret"}}));
  const uint16_t proxy = Start(store);
  // 407 first; the retry on the same connection with credentials is served, and
  // a later request without credentials on the now trusted connection too.
  // The Host field, when given, names the host the request goes to.
  const std::string url = target_->Url("/index.html");
  const int port = target_->port();
  std::string req = Sprintf("GET %s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nProxy-Connection: keep-alive\r\n\r\n", url, port);
  // The scheme is written "basic" in lower case, so this also shows that its spelling is compared
  // without regard to case.
  std::string withAuth = Sprintf(
      "GET %s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nProxy-Connection: keep-alive\r\n"
      "Proxy-Authorization: basic YWxpY2U6czNjcmV0\r\n\r\n",
      url, port);
  // No Proxy-Connection field here, so the proxy closes after this answer and Exchange returns as
  // soon as it has everything.
  std::string last = Sprintf("GET %s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n\r\n", url, port);
  // All three requests are sent at once. The second and third are already waiting while the 407 is
  // written, so they are answered only if the refusal leaves the unread bytes and the connection
  // alone.
  std::string out = Exchange(proxy, req + withAuth + last);
  EXPECT_EQ(out.rfind("HTTP/1.1 407 Proxy Authentication Required\r\n", 0), 0u) << out;
  EXPECT_NE(out.find("Proxy-Authenticate: Basic\r\n"), std::string::npos);
  size_t first = out.find("HTTP/1.1 200 OK");
  ASSERT_NE(first, std::string::npos) << out;
  EXPECT_NE(out.find("HTTP/1.1 200 OK", first + 1), std::string::npos) << out;
  auto seen = tunnel_->Seen();
  ASSERT_GE(seen.size(), 1u);
  EXPECT_EQ(seen[0].InUser, "alice");
}

TEST_F(HTTPInboundTest, OriginFormIsBadRequestAndKeepsTheConnection) {
  const uint16_t proxy = Start();
  // A bare path does not say which host is meant, so there is nowhere to forward it. The request
  // itself is well formed and its end is known, which is why the proxy can answer 400 and go on to
  // read the next one.
  std::string bad = "GET /index.html HTTP/1.1\r\nHost: 127.0.0.1\r\nProxy-Connection: keep-alive\r\n\r\n";
  std::string good = Sprintf("GET %s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n\r\n", target_->Url("/index.html"), target_->port());
  std::string out = Exchange(proxy, bad + good);
  EXPECT_EQ(out.rfind("HTTP/1.1 400 Bad Request\r\n", 0), 0u) << out;
  EXPECT_NE(out.find("Keep-Alive: timeout=4\r\n"), std::string::npos) << out;
  EXPECT_NE(out.find("HTTP/1.1 200 OK"), std::string::npos) << out;
  EXPECT_EQ(out.substr(out.size() - 5), "hello");
}

TEST_F(HTTPInboundTest, AmbiguousBodyLengthIsRefusedAndNothingIsForwarded) {
  const uint16_t proxy = Start();
  // In the first two rows the fields disagree about where the body ends, in both orders; the third
  // names a coding without chunked, which gives no end at all; the fourth has two different
  // lengths.
  const std::string cases[] = {
      "Content-Length: 4\r\nTransfer-Encoding: chunked\r\n",
      "Transfer-Encoding: chunked\r\nContent-Length: 4\r\n",
      "Transfer-Encoding: gzip\r\n",
      "Content-Length: 4\r\nContent-Length: 5\r\n",
  };
  for (const auto& fields : cases) {
    // The body "0\r\n\r\n" is a complete empty chunked body of five bytes. Counted as
    // Content-Length 4 it would leave "\n" in front of the GET, while read as chunked the GET
    // follows directly. Since the two readings place the next request differently, the connection
    // cannot be continued.
    std::string req = Sprintf("POST %s HTTP/1.1\r\nHost: 127.0.0.1\r\nProxy-Connection: keep-alive\r\n%s\r\n"
                              "0\r\n\r\nGET %s HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
                              target_->Url("/echo"), fields, target_->Url("/index.html"));
    std::string out = Exchange(proxy, req);
    EXPECT_EQ(out.rfind("HTTP/1.1 400 Bad Request\r\n", 0), 0u) << fields << out;
    // The connection ended after the refusal: the smuggled request was not served.
    EXPECT_EQ(out.find("200 OK"), std::string::npos) << fields << out;
  }
  // Holds for all the rows together, since they share one tunnel: no refused request caused a
  // dial.
  EXPECT_TRUE(tunnel_->Seen().empty());
}

// The dial to a port where nobody listens fails, DirectTunnel closes its end, and the proxy
// answers 502 for the upstream that gave nothing.
TEST_F(HTTPInboundTest, UpstreamFailureIsBadGateway) {
  const uint16_t proxy = Start();
  const uint16_t closed = network::testing::FreeLoopbackPort();
  // The percent sign is doubled because this text is itself a Sprintf format.
  EXPECT_EQ(Curl(proxy, Sprintf("-o /dev/null -w '%%{http_code}' http://127.0.0.1:%d/", closed)), "502");
  // With keep-alive the 502 keeps the connection.
  std::string req = Sprintf("GET http://127.0.0.1:%d/ HTTP/1.1\r\nHost: 127.0.0.1\r\nProxy-Connection: keep-alive\r\n\r\n",
                            closed);
  // Served on the same connection after the 502, and without keep-alive so that the exchange ends
  // with its body.
  std::string good = Sprintf("GET %s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n\r\n", target_->Url("/index.html"), target_->port());
  std::string out = Exchange(proxy, req + good);
  EXPECT_EQ(out.rfind("HTTP/1.1 502 Bad Gateway\r\n", 0), 0u) << out;
  EXPECT_NE(out.find("Keep-Alive: timeout=4\r\n"), std::string::npos) << out;
  EXPECT_EQ(out.substr(out.size() - 5), "hello");
}

TEST_F(HTTPInboundTest, ChunkedPostArrivesIntact) {
  const uint16_t proxy = Start();
  std::string body;
  // The body is 4690 bytes: 600 times "line" and "-" make 3000, the digits another 1690. That is
  // more than one 4096-byte buffer, so it cannot pass in a single piece. Plain printable
  // characters keep nginx from escaping anything in its log.
  for (int i = 0; i < 600; ++i) body += "line" + std::to_string(i) + "-";
  const std::string file = target_->Dir() + "/post.txt";
  catest::WriteFile(file, body);
  std::string out = Curl(proxy, Sprintf("-H 'Transfer-Encoding: chunked' --data-binary @%s %s", file,
                                        target_->Url("/echo")));
  EXPECT_EQ(out, "sunk");
  // Both nginx servers log the POST. Only the line of the first server shows how the proxy framed
  // the body; the sink's line shows what nginx sent on. The space after the port keeps a port from
  // matching a longer number that begins with the same digits.
  auto lines = target_->AccessLog(2);
  std::vector<std::string> log;
  for (const auto& l : lines) {
    if (l.rfind(std::to_string(target_->port()) + " ", 0) == 0) log.push_back(l);
  }
  ASSERT_EQ(log.size(), 1u) << ::testing::PrintToString(lines);
  // Re-framed as chunks of its own (the body is passed on as it arrives), every byte there.
  EXPECT_NE(log[0].find("/echo ["), std::string::npos) << log[0];
  EXPECT_NE(log[0].find("] [chunked] "), std::string::npos) << log[0];
  // $request_body is the last field of the line, so the end of the line has to equal the whole
  // body.
  EXPECT_EQ(log[0].substr(log[0].size() - body.size()), body);
}

TEST_F(HTTPInboundTest, PipelinedRequestsAfterBodiesAndLongHeadsAreReadInOrder) {
  const uint16_t proxy = Start();
  const std::string host = Sprintf("Host: 127.0.0.1:%d\r\nProxy-Connection: keep-alive\r\n", target_->port());
  // The first chunk is the five bytes "ab\r\nc". Its data contains a line break, so a reader that
  // looks for line ends instead of counting would cut it short. Together with "xyz" the decoded
  // body is "ab\r\ncxyz".
  std::string chunked = Sprintf("POST %s HTTP/1.1\r\n%sTransfer-Encoding: chunked\r\n\r\n5\r\nab\r\nc\r\n3\r\nxyz\r\n0\r\n\r\n",
                                target_->Url("/echo"), host);
  std::string head = Sprintf("HEAD %s HTTP/1.1\r\n%s\r\n", target_->Url("/index.html"), host);
  // A head longer than the stream's 4096-byte buffer.
  std::string cookie = "Cookie: c=" + std::string(10000, 'x') + "\r\n";
  std::string last = Sprintf("GET %s HTTP/1.1\r\n%s%s\r\n", target_->Url("/index.html"), host, cookie);
  // Each request asks for keep-alive, so the proxy does not close after the last one and the call
  // ends by its receive timeout. One second keeps that wait short.
  std::string out = Exchange(proxy, chunked + head + last, 1);
  size_t at = out.find("\r\n\r\nsunk");
  ASSERT_NE(at, std::string::npos) << out;
  // The search starts at the end of the POST's answer, so the status line found belongs to the
  // HEAD request.
  size_t headAt = out.find("HTTP/1.1 200 OK", at);
  ASSERT_NE(headAt, std::string::npos) << out;
  size_t headEnd = out.find("\r\n\r\n", headAt);
  // The HEAD answer keeps the length of the file and carries no body.
  EXPECT_NE(out.substr(headAt, headEnd - headAt).find("Content-Length: 5"), std::string::npos) << out;
  // Four characters are skipped for the blank line. The next status line has to follow at once:
  // body bytes after the HEAD answer would be taken by a client for the start of the next
  // response.
  EXPECT_EQ(out.substr(headEnd + 4, 15), "HTTP/1.1 200 OK") << out;
  EXPECT_EQ(out.substr(out.size() - 5), "hello");
  // The POST is logged twice, by the first server and by the sink, the HEAD and the GET once each.
  auto log = target_->AccessLog(4);
  bool sawBody = false;
  // nginx writes control characters as escapes, so the line break in the body appears as the
  // literal text \x0D\x0A.
  for (const auto& l : log) sawBody = sawBody || l.find("ab\\x0D\\x0Acxyz") != std::string::npos;
  EXPECT_TRUE(sawBody);
}

TEST_F(HTTPInboundTest, ClientThatGoesAwayCancelsTheUpstreamRequest) {
  // A target that reads the request and never answers; it sees its end once
  // the proxy gives up the exchange.
  auto acceptor = network::TCPListener::Listen(
      rt::GetExecutor(), boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
  ASSERT_TRUE(acceptor);
  auto sock = *acceptor;
  // Shared between the test and the coroutine, so the flag stays valid if an assertion ends the
  // test while the coroutine is still running.
  auto arrived = std::make_shared<std::atomic<bool>>(false);
  // The lambda captures nothing and gets its state as parameters. Parameters are copied into the
  // coroutine frame, whereas captures would live in the lambda object and be gone with it.
  auto serve = [](std::shared_ptr<network::TCPListener> l,
                  std::shared_ptr<std::atomic<bool>> arrived) -> rt::awaitable<std::string> {
    auto c = co_await l->Accept();
    if (!c) co_return "accept: " + std::string(c.error().Text());
    auto conn = net::NewBufferedConn(*c);
    auto req = co_await ReadRequest(*conn, 1 << 16, 1 << 16);
    if (!req) co_return "request: " + std::string(req.error().Text());
    arrived->store(true);
    uint8_t b[16];
    // The client sends nothing more, so this read can end only when the proxy drops its upstream
    // connection. The test wants that to be a plain EOF; data would be reported as "bytes".
    auto got = co_await conn->Read(b);
    conn->Close();
    co_return got.n == 0 ? std::string(got.err.Text()) : std::string("bytes");
  };
  auto ended = rt::SpawnFuture(rt::GetExecutor(), serve(sock, arrived));
  const uint16_t proxy = Start();
  int fd = network::testing::ConnectLoopback(proxy, 5);
  ASSERT_GE(fd, 0);
  std::string req = Sprintf("GET http://%s/slow HTTP/1.1\r\nHost: %s\r\n\r\n", sock->Addr()->String(),
                            sock->Addr()->String());
  ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  // The client may close only once the request has arrived at the target. Closed earlier, it could
  // be gone before the proxy had an upstream exchange to cancel, and the test would prove nothing.
  // The limit turns a request that never arrives into a failure.
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!arrived->load() && std::chrono::steady_clock::now() < giveUp) std::this_thread::yield();
  ASSERT_TRUE(arrived->load());
  ::close(fd);
  // Waiting with a limit before get() makes a missed cancellation fail the test; get() alone would
  // block for good.
  ASSERT_EQ(ended.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(ended.get(), "EOF");
  sock->Close();
}

TEST_F(HTTPInboundTest, AnswersAreStreamedWhateverTheirSize) {
  // Larger than any bound a whole-body read would have.
  const size_t big = (70u << 20) + 3;
  {
    // Written a block at a time: the whole file in memory first cost more than serving it.
    std::ofstream file(target_->Path("html/big.bin"), std::ios::binary);
    const std::string block(1 << 20, 'b');
    // Writes 70 full blocks and then the remaining three bytes, as min() takes whichever of the
    // block and the rest is smaller.
    for (size_t left = big; left > 0;) {
      const size_t n = std::min(left, block.size());
      file.write(block.data(), static_cast<std::streamsize>(n));
      left -= n;
    }
  }
  // The stream's block has ended by now, so the file is flushed and closed before nginx is asked
  // for it.
  const uint16_t proxy = Start();
  EXPECT_EQ(Curl(proxy, "-o /dev/null -w '%{http_code} %{size_download}' " + target_->Url("/big.bin")),
            Sprintf("200 %d", big));
  // An answer without a length (nginx compresses on the fly) goes on chunked to
  // an HTTP/1.1 client and until the close to an HTTP/1.0 one.
  std::string text;
  for (int i = 0; i < 2000; ++i) text += "text " + std::to_string(i) + "\n";
  target_->WriteFile("html/gz/a.txt", text);
  // --compressed asks for gzip and decodes it, so the output can be compared with the plain text.
  // The URL is given twice to show that the first chunked answer has a recognisable end and the
  // connection can carry a second one.
  const std::string twice = "--compressed -H 'Proxy-Connection: keep-alive' " + target_->Url("/gz/a.txt") + " " +
                            target_->Url("/gz/a.txt");
  EXPECT_EQ(Curl(proxy, twice), text + text);
  // One -o for each URL, as curl applies each option to a single transfer. The "< " in the next
  // check is curl's mark for a received header line.
  std::string out = Curl(proxy, "-v -o /dev/null -o /dev/null " + twice);
  EXPECT_EQ(Count(out, "< Transfer-Encoding: chunked"), 2) << out;
  EXPECT_NE(out.find("Re-using existing connection"), std::string::npos) << out;
  // -0 makes curl speak HTTP/1.0, which has no chunked coding, so the close of the connection is
  // what ends the body.
  EXPECT_EQ(Curl(proxy, "-0 --compressed " + target_->Url("/gz/a.txt")), text);
  out = Curl(proxy, "-0 -v -o /dev/null --compressed " + target_->Url("/gz/a.txt"));
  EXPECT_EQ(out.find("Transfer-Encoding"), std::string::npos) << out;
  EXPECT_NE(out.find("< Connection: close"), std::string::npos) << out;
}

TEST_F(HTTPInboundTest, RequestBodiesOfEveryFramingAreStreamedToTheTarget) {
  const uint16_t proxy = Start();
  const std::string file = target_->Dir() + "/upload.txt";
  std::string body;
  // 108890 bytes: 88890 digits and 20000 commas. That is more than a single read of the proxy's
  // 4096-byte buffer could hold, yet below nginx's 1m body buffer, so the log still shows it in
  // full.
  for (int i = 0; i < 20000; ++i) body += std::to_string(i) + ",";
  catest::WriteFile(file, body);
  // Exact length, with and without "Expect: 100-continue".
  for (const std::string expect : {"-H 'Expect:'", "-H 'Expect: 100-continue'"}) {
    EXPECT_EQ(Curl(proxy, Sprintf("%s --data-binary @%s %s", expect, file, target_->Url("/echo"))), "sunk") << expect;
  }
  // Two uploads, each logged by the first server and by the sink.
  auto lines = target_->AccessLog(4);
  int intact = 0;
  for (const auto& l : lines) {
    if (l.rfind(std::to_string(target_->port()) + " ", 0) != 0) continue;
    // The target sees the client's exact length and no Transfer-Encoding, so a body of known size
    // is not turned into chunks on its way.
    EXPECT_NE(l.find(Sprintf("/echo [%d] [-]", body.size())), std::string::npos) << l;
    // The length is checked first because the subtraction inside substr is unsigned and would wrap
    // on a line shorter than the body.
    intact += l.size() > body.size() && l.substr(l.size() - body.size()) == body ? 1 : 0;
  }
  EXPECT_EQ(intact, 2);
  // A refused request's body is dropped and the connection goes on.
  auto store = auth::NewAuthStore(core::auth::NewAuthenticator({{"alice", "s3cret"}}));
  const uint16_t guarded = Start(store);
  // The body follows its head although the request is refused. If the proxy left it unread, the
  // next request line would begin with "abcdeGET" and could not be parsed.
  std::string refused = Sprintf("POST %s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nProxy-Connection: keep-alive\r\n"
                                "Content-Length: 5\r\n\r\nabcde",
                                target_->Url("/echo"), target_->port());
  std::string retry = Sprintf("GET %s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nProxy-Authorization: Basic YWxpY2U6czNjcmV0\r\n\r\n",
                              target_->Url("/index.html"), target_->port());
  std::string out = Exchange(guarded, refused + retry);
  EXPECT_EQ(out.rfind("HTTP/1.1 407 ", 0), 0u) << out;
  EXPECT_EQ(out.substr(out.size() - 5), "hello") << out;
}

TEST_F(HTTPInboundTest, KeptAliveClientsAndIdleUpstreamsCloseAfterTheirIdleTimes) {
  // The fake clock is in place before the listener starts, so the proxy's timers are counted by
  // it. Declared first, it is also destroyed after the scope object that refers to it.
  clock::FakeClock fake;
  clock::ScopedClock scoped(&fake);
  const uint16_t proxy = Start();
  int fd = network::testing::ConnectLoopback(proxy, 5);
  ASSERT_GE(fd, 0);
  const std::string req = Sprintf("GET %s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nProxy-Connection: keep-alive\r\n\r\n",
                                  target_->Url("/index.html"), target_->port());
  // Sends one request and reads until the body is complete. The connection stays open, so the end
  // has to be recognised by the text; a close or a timeout before it gives false.
  auto ask = [&] {
    ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
    std::string got;
    char buf[4096];
    // The size is tested first, as size() - 5 would wrap around while fewer than five bytes have
    // arrived.
    while (got.size() < 5 || got.substr(got.size() - 5) != "hello") {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return false;
      got.append(buf, static_cast<size_t>(n));
    }
    return true;
  };
  ASSERT_TRUE(ask());
  // The client connection waits for its next request within the advertised
  // keep-alive time ("timeout=4"); the pooled upstream waits its own idle time.
  ASSERT_TRUE(fake.WaitForTimers(2));
  // Three seconds are less than the four advertised. The following request ends this wait, and a
  // new one starts after its answer.
  fake.Advance(std::chrono::seconds(3));
  ASSERT_TRUE(ask());  // still kept, upstream still pooled
  ASSERT_TRUE(fake.WaitForTimers(2));
  // Five seconds counted from the second answer exceed the four allowed. The three seconds before
  // do not matter, because that wait was already over.
  fake.Advance(std::chrono::seconds(5));
  // Past the keep-alive time: the proxy closes the client connection.
  char byte;
  // Zero is an orderly close by the proxy; a receive timeout would give -1.
  EXPECT_EQ(::recv(fd, &byte, 1, 0), 0);
  ::close(fd);
  // A new client connection has upstreams of its own.
  fd = network::testing::ConnectLoopback(proxy, 5);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(ask());
  ASSERT_TRUE(fake.WaitForTimers(1));
  // Once the client is gone the connection's task ends and stops the pooled
  // upstream's idle timer: the clock must not end before, while a runtime
  // thread may still use it.
  ::close(fd);
  for (auto& l : listeners_) l->Close();
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // This limit runs on the real steady clock, since the fake one stands still unless it is
  // advanced.
  while (fake.PendingTimers() != 0 && std::chrono::steady_clock::now() < limit) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_EQ(fake.PendingTimers(), 0u);
  auto log = target_->AccessLog(3);
  ASSERT_EQ(log.size(), 3u);
  // Cuts the line at its second space, leaving port and connection number: "8080 3 /index.html
  // ..." becomes "8080 3".
  auto connection = [](const std::string& line) { return line.substr(0, line.find(' ', line.find(' ') + 1)); };
  // The first two requests shared an upstream. The third came over a new client connection and got
  // another one, although it asked for the same target.
  EXPECT_EQ(connection(log[0]), connection(log[1]));
  EXPECT_NE(connection(log[1]), connection(log[2]));
  EXPECT_EQ(tunnel_->Seen().size(), 2u);
}

TEST_F(HTTPInboundTest, RedirectsAndPortsPassUnchanged) {
  const uint16_t proxy = Start();
  // curl does not follow redirects unless told to, so a 302 here means that the proxy did not
  // follow it either.
  std::string out = Curl(proxy, "-i " + target_->Url("/moved"));
  EXPECT_EQ(out.rfind("HTTP/1.1 302", 0), 0u) << out;
  EXPECT_NE(out.find("Location: http://127.0.0.1"), std::string::npos) << out;
  // A non-default port stays in the target's Host field.
  EXPECT_EQ(Curl(proxy, target_->Url("/host")), Sprintf("127.0.0.1:%d", target_->port()));
}

TEST_F(HTTPInboundTest, WebSocketStyleUpgradeRelaysAfter101) {
  // A raw target that answers the upgrade with 101 and then echoes.
  auto acceptor = network::TCPListener::Listen(
      rt::GetExecutor(), boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
  ASSERT_TRUE(acceptor);
  auto sock = *acceptor;
  // Captures nothing and takes the listener by value, so the coroutine frame owns what it uses.
  auto serve = [](std::shared_ptr<network::TCPListener> l) -> rt::awaitable<void> {
    auto c = co_await l->Accept();
    if (!c) co_return;
    auto conn = net::NewBufferedConn(*c);
    auto req = co_await ReadRequest(*conn, 1 << 16, 1 << 16);
    if (!req) co_return;
    std::string answer = "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: echo\r\n\r\n";
    co_await conn->Write(std::span(reinterpret_cast<const uint8_t*>(answer.data()), answer.size()));
    uint8_t buf[64];
    // After the 101 there are no more messages, only bytes in both directions; what arrives is
    // written back once and the connection closed. That close travels through the proxy and ends
    // the test's Exchange.
    auto got = co_await conn->Read(buf);
    if (got.n > 0) co_await conn->Write(std::span(buf, got.n));
    conn->Close();
  };
  auto done = rt::SpawnFuture(rt::GetExecutor(), serve(sock));
  const uint16_t proxy = Start();
  // "ping" is sent together with the request head, so it reaches the proxy before any 101. It must
  // be kept and passed on once the upgrade succeeds, or the target would wait for it in vain.
  std::string req = Sprintf("GET http://%s/chat HTTP/1.1\r\nHost: %s\r\nConnection: Upgrade\r\nUpgrade: echo\r\n\r\nping",
                            sock->Addr()->String(), sock->Addr()->String());
  std::string out = Exchange(proxy, req);
  EXPECT_EQ(out.rfind("HTTP/1.1 101 Switching Protocols\r\n", 0), 0u) << out;
  EXPECT_EQ(out.substr(out.size() - 4), "ping") << out;
  // The target's coroutine has to finish before the test closes its listener and returns.
  done.wait();
  sock->Close();
}

// Only a verified name becomes the request's user: a Basic name on a port
// without users is not one, and on a connection trusted by an earlier login a
// request with a wrong password is refused, not served as the name it claims.
TEST_F(HTTPInboundTest, ForgedLoginsNeverBecomeTheUser) {
  const std::string url = target_->Url("/index.html");
  const uint16_t open = Start();
  EXPECT_EQ(Curl(open, "-o /dev/null -w '%{http_code}' -U mallory:x " + url), "200");
  auto seen = tunnel_->Seen();
  ASSERT_EQ(seen.size(), 1u);
  // The request is served because this port asks for no login, but the name it offered was never
  // checked and so is not recorded.
  EXPECT_EQ(seen[0].InUser, "");

  const uint16_t guarded = Start(auth::NewAuthStore(core::auth::NewAuthenticator({{"alice", "s3cret"}})));
  const int port = target_->port();
  // Builds one request; empty credentials leave the login field out, and keepAlive false lets the
  // proxy close after the answer. Only the last of the four requests below uses that.
  auto request = [&](const std::string& credentials, bool keepAlive) {
    std::string auth = credentials.empty() ? "" : "Proxy-Authorization: Basic " + credentials + "\r\n";
    return Sprintf("GET %s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n%s%s\r\n", url, port,
                   keepAlive ? "Proxy-Connection: keep-alive\r\n" : "", auth);
  };
  // alice:s3cret, then alice:wrong and bob:x, then no credentials at all.
  std::string out = Exchange(guarded, request("YWxpY2U6czNjcmV0", true) + request("YWxpY2U6d3Jvbmc=", true) +
                                          request("Ym9iOng=", true) + request("", false));
  std::vector<std::string> statuses;
  // The nine characters of "HTTP/1.1 " are skipped and the three digits of the status taken,
  // giving the statuses in the order of the answers.
  for (size_t at = out.find("HTTP/1.1 "); at != std::string::npos; at = out.find("HTTP/1.1 ", at + 1)) {
    statuses.push_back(out.substr(at + 9, 3));
  }
  // The final 200 comes without credentials: the two refusals in between do not undo the login
  // that alice made on this connection.
  EXPECT_EQ(statuses, (std::vector<std::string>{"200", "403", "403", "200"})) << out;
  seen = tunnel_->Seen();
  // One entry from the open port and two from the guarded one; the refused requests add none. The
  // last request has an entry of its own without a user, so it did not travel over the upstream
  // that was opened for alice.
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[1].InUser, "alice");
  EXPECT_EQ(seen[2].InUser, "");
  EXPECT_EQ(target_->AccessLog(3).size(), 3u);
}

// A Host value that is more than host[:port] is refused: pasted in front of
// the path it would change what the target is asked for.
TEST_F(HTTPInboundTest, HostThatIsNotHostAndPortIsBadRequest) {
  const uint16_t proxy = Start();
  const std::string hp = target_->Url("/hp");
  const std::string authority = Sprintf("127.0.0.1:%d", target_->port());
  // The URL is valid in each case and only the Host field is wrong: a path, a query, a fragment,
  // user information, a second port, and a port above 65535.
  for (const std::string& host : {authority + "/evil", authority + "?q", authority + "#f", "user@" + authority,
                                  authority + ":1", std::string("127.0.0.1:99999")}) {
    EXPECT_EQ(Curl(proxy, "-o /dev/null -w '%{http_code}' -H 'Host: " + host + "' " + hp), "400") << host;
  }
  // The counterpart with a proper value. The body is the Host field as nginx received it and curl
  // appends the status code, so the two stand together without a separator.
  EXPECT_EQ(Curl(proxy, "-w '%{http_code}' -H 'Host: " + authority + "' " + target_->Url("/host")),
            authority + "200");
  // Only the last request was forwarded; the six refused ones never caused a dial.
  EXPECT_EQ(tunnel_->Seen().size(), 1u);
}

// A request head is held to 64 KiB and to the head deadline, so a client that
// never finishes one (silent, or a byte now and then) is let go while others
// are served.
TEST_F(HTTPInboundTest, RequestHeadsAreBoundInSizeAndTime) {
  const uint16_t proxy = Start();
  const std::string url = target_->Url("/index.html");
  // The field value alone is 71680 bytes, which exceeds the 65536 allowed for the whole head.
  std::string big = Sprintf("GET %s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nX-Big: %s\r\n\r\n", url, target_->port(),
                            std::string(70 << 10, 'a'));
  std::string out = Exchange(proxy, big);
  EXPECT_EQ(out.rfind("HTTP/1.1 431 Request Header Fields Too Large\r\n", 0), 0u) << out.substr(0, 80);
  EXPECT_TRUE(tunnel_->Seen().empty());

  SetRequestHeadTimeout(std::chrono::milliseconds(300));
  // The timeout is process-wide, so it is put back by a destructor, which also runs when a failed
  // ASSERT returns from the test early.
  struct Restore {
    ~Restore() { SetRequestHeadTimeout(std::chrono::seconds(10)); }
  } restore;
  const auto started = std::chrono::steady_clock::now();
  int silent = network::testing::ConnectLoopback(proxy, 5);
  int slow = network::testing::ConnectLoopback(proxy, 5);
  ASSERT_GE(silent, 0);
  ASSERT_GE(slow, 0);
  const std::string head = Sprintf("GET %s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n", url, target_->port());
  bool slowClosed = false;
  // The gaps of 50 ms are shorter than the 300 ms limit, so a limit restarted by each byte would
  // never expire. The head has about 70 bytes and would take some 3.5 s to send, so the close has
  // to come from a deadline for the head as a whole.
  for (size_t i = 0; i < head.size() && !slowClosed; ++i) {
    slowClosed = ::send(slow, &head[i], 1, MSG_NOSIGNAL) < 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    char c;
    // Polls without waiting: 0 means the proxy has closed, -1 that nothing has arrived yet. The
    // send above may still succeed after a close, so both are checked.
    slowClosed = slowClosed || ::recv(slow, &c, 1, MSG_DONTWAIT) == 0;
  }
  EXPECT_TRUE(slowClosed);
  char c;
  EXPECT_EQ(::recv(silent, &c, 1, 0), 0);  // closed, not the 5 s receive time-out
  // Covers both clients and stays below the sockets' 5 s timeout, so a read that merely timed out
  // cannot pass for a close.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(4));
  ::close(silent);
  ::close(slow);
  // Runs while the short limit is still in force, and shows that an ordinary request fits within
  // it.
  EXPECT_EQ(Curl(proxy, "-s " + url), "hello");
}

// An upgrade request reaches the target as it comes: the head at once, its
// body as the client sends it, not gathered first.
TEST_F(HTTPInboundTest, UpgradeRequestIsStreamedToTheTarget) {
  auto acceptor = network::TCPListener::Listen(
      rt::GetExecutor(), boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
  ASSERT_TRUE(acceptor);
  auto sock = *acceptor;
  // Lets the target report the head while the test still holds back the body, which a result
  // returned at the end of the coroutine could not do.
  std::promise<std::string> headSeen;
  auto serve = [&headSeen](std::shared_ptr<network::TCPListener> l) -> rt::awaitable<void> {
    auto c = co_await l->Accept();
    if (!c) co_return;
    auto conn = net::NewBufferedConn(*c);
    RequestReader reader;
    // ReadHead returns once the head is complete and leaves the body to ReadBody, so its arrival
    // can be reported separately.
    auto head = co_await reader.ReadHead(*conn, 1 << 16);
    // On failure the error text is passed on instead, so the test's comparison with "5" shows what
    // went wrong and the future is fulfilled either way.
    headSeen.set_value(head ? HeaderValue(head->header, "Content-Length") : std::string(head.error().Text()));
    if (!head) co_return;
    std::string body;
    uint8_t buf[64];
    for (;;) {
      auto n = co_await reader.ReadBody(*conn, buf);
      // Zero bytes without an error is the end of the body; the reader counts the announced five
      // bytes itself.
      if (!n || *n == 0) break;
      body.append(reinterpret_cast<const char*>(buf), *n);
    }
    // The body is returned behind the 101, where the proxy relays it as raw bytes, so the client
    // can check that it arrived whole.
    std::string answer = "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: echo\r\n\r\n" + body;
    co_await conn->Write(std::span(reinterpret_cast<const uint8_t*>(answer.data()), answer.size()));
    conn->Close();
  };
  auto done = rt::SpawnFuture(rt::GetExecutor(), serve(sock));
  const uint16_t proxy = Start();
  const std::string authority = sock->Addr()->String();
  int fd = network::testing::ConnectLoopback(proxy, 5);
  ASSERT_GE(fd, 0);
  // Announces five body bytes without sending them. A proxy that gathered the body first would
  // forward nothing yet, and the wait below would run out.
  std::string head = Sprintf(
      "POST http://%s/chat HTTP/1.1\r\nHost: %s\r\nConnection: Upgrade\r\nUpgrade: echo\r\nContent-Length: 5\r\n\r\n",
      authority, authority);
  ::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
  auto seen = headSeen.get_future();
  ASSERT_EQ(seen.wait_for(std::chrono::seconds(3)), std::future_status::ready) << "the head waited for the body";
  EXPECT_EQ(seen.get(), "5");
  ::send(fd, "hello", 5, MSG_NOSIGNAL);
  std::string out;
  char buf[4096];
  // Reads until the target's close comes through the proxy, or until the 5 s receive timeout.
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) out.append(buf, static_cast<size_t>(n));
  ::close(fd);
  EXPECT_EQ(out.rfind("HTTP/1.1 101 Switching Protocols\r\n", 0), 0u) << out;
  EXPECT_EQ(out.substr(out.size() - 5), "hello") << out;
  done.wait();
  sock->Close();
}

// The address lists are process-wide, but only the listener on the shared store heeds them here.
// One started with its own users asks for a login and serves the client whatever the lists say.
TEST_F(HTTPInboundTest, LanListsAndSkipAuthScreenClientsOfTheSharedStore) {
  auth::GlobalAuthStore()->SetAuthenticator(core::auth::NewAuthenticator({{"alice", "s3cret"}}));
  const uint16_t classic = Start(auth::GlobalAuthStore());
  const uint16_t own = Start(auth::NewAuthStore(core::auth::NewAuthenticator({{"bob", "pw"}})),
                             {inbound::WithInName("named")});
  const std::string code = "-o /dev/null -w '%{http_code}' " + target_->Url("/index.html");
  EXPECT_EQ(Curl(classic, code), "407");
  // The users of the shared store change under a running listener.
  auth::GlobalAuthStore()->SetAuthenticator(nullptr);
  EXPECT_EQ(Curl(classic, code), "200");
  auth::GlobalAuthStore()->SetAuthenticator(core::auth::NewAuthenticator({{"alice", "s3cret"}}));
  // Loopback clients are now excused from the login, although the store has users again.
  inbound::SetSkipAuthPrefixes({Prefix("127.0.0.0/8")});
  EXPECT_EQ(Curl(classic, code), "200");
  EXPECT_EQ(Curl(own, code), "407");  // a store of its own is not screened
  inbound::SetDisAllowedIPs({Prefix("127.0.0.1/32")});
  // A disallowed client gets no HTTP answer at all. curl reports either 52, an empty reply, or 56,
  // a failed receive, depending on how the close reaches it.
  const std::string refused = Curl(classic, code);
  EXPECT_TRUE(refused.find("curl: (52)") != std::string::npos || refused.find("curl: (56)") != std::string::npos)
      << refused;
  EXPECT_EQ(Curl(own, "-U bob:pw " + code), "200");
}

TEST_F(HTTPInboundTest, TLSFrontServesHTTPSProxyClients) {
  auto ca = catest::MakeCA("front CA");
  catest::LeafOptions leaf;
  leaf.dnsNames = {"localhost"};
  auto cert = catest::MakeLeaf(&ca, "localhost", leaf);
  const std::string dir = target_->Dir();
  catest::WriteFile(dir + "/front-ca.pem", ca.CertPEM());
  auth::AuthServer config;
  config.Listen = "127.0.0.1:0";
  config.AuthStore = auth::NoAuthStore();
  config.Certificate = cert.CertPEM();
  config.PrivateKey = cert.KeyPEM();
  auto l = NewWithConfig(config, tunnel_);
  ASSERT_TRUE(l) << l.error().Text();
  listeners_.push_back(*l);
  const std::string port = netip::SplitHostPort((*l)->Address())->port;
  // --proxy-cacert applies to the TLS connection with the proxy itself. The target is plain HTTP
  // here, so this is the only handshake. The Curl helper is of no use, as it always speaks plain
  // HTTP to the proxy.
  std::string out = ShOut(Sprintf("curl -sS --max-time 10 --proxy-cacert %s/front-ca.pem -x https://localhost:%s %s 2>&1",
                                dir, port, target_->Url("/index.html")));
  EXPECT_EQ(out, "hello");
}

TEST_F(HTTPInboundTest, TLSFrontAsksForClientCertificates) {
  auto ca = catest::MakeCA("front CA");
  catest::LeafOptions leaf;
  leaf.dnsNames = {"localhost"};
  auto cert = catest::MakeLeaf(&ca, "localhost", leaf);
  auto clientCA = catest::MakeCA("client CA");
  catest::LeafOptions clientLeaf;
  clientLeaf.dnsNames = {"client.test"};
  clientLeaf.clientAuth = true;
  auto clientCert = catest::MakeLeaf(&clientCA, "client", clientLeaf);
  // Signed by the authority of the front certificate and not by the client authority, so it is a
  // well-formed client certificate that must fail on its issuer.
  auto stranger = catest::MakeLeaf(&ca, "stranger", clientLeaf);
  const std::string dir = target_->Dir();
  catest::WriteFile(dir + "/front-ca.pem", ca.CertPEM());
  catest::WriteFile(dir + "/client.pem", clientCert.CertPEM());
  catest::WriteFile(dir + "/client.key", clientCert.KeyPEM());
  catest::WriteFile(dir + "/stranger.pem", stranger.CertPEM());
  catest::WriteFile(dir + "/stranger.key", stranger.KeyPEM());
  auth::AuthServer config;
  config.Listen = "127.0.0.1:0";
  config.AuthStore = auth::NoAuthStore();
  config.Certificate = cert.CertPEM();
  config.PrivateKey = cert.KeyPEM();
  config.ClientAuthCert = clientCA.CertPEM();  // no policy given: require and verify
  auto l = NewWithConfig(config, tunnel_);
  ASSERT_TRUE(l) << l.error().Text();
  listeners_.push_back(*l);
  const std::string port = netip::SplitHostPort((*l)->Address())->port;
  // Standard error is dropped so that only the status code remains; curl prints 000 when the
  // handshake fails and no answer arrives. An empty name sends no certificate.
  auto curl = [&](const std::string& who) {
    std::string creds = who.empty() ? "" : Sprintf("--proxy-cert %s/%s.pem --proxy-key %s/%s.key", dir, who, dir, who);
    return ShOut(Sprintf("curl -sS --max-time 10 --proxy-cacert %s/front-ca.pem %s -x https://localhost:%s -o /dev/null "
                         "-w '%%{http_code}' %s 2>/dev/null",
                         dir, creds, port, target_->Url("/index.html")));
  };
  EXPECT_EQ(curl("client"), "200");
  EXPECT_NE(curl(""), "200");
  EXPECT_NE(curl("stranger"), "200");
}

TEST(HTTPFrontTest, SettingsThatNeedACertificateRefuseToStart) {
  struct Case {
    // The last two members have defaults, so the rows that are about a missing certificate can
    // leave them out.
    std::string clientAuthType, clientAuthCert, echKey, realityKey, want, certificate = "", privateKey = "";
  };
  // The first two rows give one half of the pair each, and the next three ask for something that
  // needs the pair. The last shows an order: its reality key is as unusable as the one above it,
  // yet the clash with client-auth is what gets reported.
  const Case cases[] = {
      {"", "", "", "", "certificate and private-key go together", "cert.pem", ""},
      {"", "", "", "", "certificate and private-key go together", "", "key.pem"},
      {"require-any", "", "", "", "client-auth-type or client-auth-cert needs a certificate and a private key"},
      {"", "some-ca.pem", "", "", "client-auth-type or client-auth-cert needs a certificate and a private key"},
      {"", "", "ech-key", "", "ech-key needs a certificate and a private key"},
      {"", "", "", "reality-private-key", "invalid private key"},
      {"request", "", "", "reality-private-key", "client-auth is unavailable in reality"},
  };
  for (const auto& c : cases) {
    auth::AuthServer config;
    config.Listen = "127.0.0.1:0";
    config.ClientAuthType = c.clientAuthType;
    config.ClientAuthCert = c.clientAuthCert;
    config.EchKey = c.echKey;
    config.RealityConfig.PrivateKey = c.realityKey;
    config.Certificate = c.certificate;
    config.PrivateKey = c.privateKey;
    // No nginx and no fixture are needed, as no listener is expected to come up.
    auto l = NewWithConfig(config, std::make_shared<DirectTunnel>());
    ASSERT_FALSE(l) << c.want;
    EXPECT_EQ(l.error().Text(), c.want);
  }
}

// Hands out its bytes a few at a time, as a peer that writes them slowly.
class TrickleConn final : public network::Conn {
 public:
  // step is the largest number of bytes a single Read returns, so a step at least as long as the
  // data delivers it all at once, given a large enough buffer.
  TrickleConn(std::string data, size_t step) : data_(std::move(data)), step_(step) {}
  network::awaitable<network::IOResult> Read(std::span<uint8_t> p) override {
    // Once the data is used up each further read reports EOF, which is how a truncated message
    // ends for the reader.
    if (off_ >= data_.size()) co_return network::IOResult{0, ErrEOF};
    // The smallest of the room offered, the bytes left and the step: with ten bytes and a step of
    // 7, a large buffer gets 7 and then 3.
    const size_t n = std::min({p.size(), data_.size() - off_, step_});
    std::memcpy(p.data(), data_.data() + off_, n);
    off_ += n;
    co_return network::IOResult{n, Error()};
  }
  network::awaitable<network::IOResult> Write(std::span<const uint8_t> p) override {
    // Claims that everything was written and discards it, as the tests here only read.
    co_return network::IOResult{p.size(), Error()};
  }
  Error Close() override { return {}; }
  network::AddrPtr LocalAddr() const override { return netip::NewTCPAddr(*netip::ParseAddr("127.0.0.1"), 1); }
  network::AddrPtr RemoteAddr() const override { return LocalAddr(); }
  Error SetReadDeadline(network::Time) override { return {}; }
  Error SetWriteDeadline(network::Time) override { return {}; }

 private:
  std::string data_;
  size_t step_;
  size_t off_ = 0;
};

// The last chunk and its trailer section arriving piece by piece once stopped
// Beast's parser on its own assertion; requests and responses, read whole or
// streamed, give the same answer however the peer splits its bytes.
TEST(HTTPMessageTest, LastChunkAndTrailersInAnyPieces) {
  struct Case {
    std::string rest;  // after the head
    std::string want;  // the body, or the error
    bool ok;
  };
  // In order: the stream ends inside a trailer; a complete trailer; a trailer line without a
  // colon; a last chunk spelled "00" with an extension; no trailers; and a trailer of about 3000
  // bytes, which exceeds the limit of 1000 that each reader is given for header data.
  const Case cases[] = {
      {"0\r\ns", "unexpected EOF", false},
      {"0\r\ns: 1\r\n\r\n", "", true},
      {"0\r\ns\r\n\r\n", "bad field", false},
      {"3\r\nabc\r\n00;x=1\r\nA: b\r\n\r\n", "abc", true},
      {"3\r\nabc\r\n0\r\n\r\n", "abc", true},
      {"3\r\nabc\r\n0\r\nA: " + std::string(3000, 'a'), "header limit exceeded", false},
  };
  const std::string request = "POST http://a/ HTTP/1.1\r\nHost: a\r\nTransfer-Encoding:chunked\r\n\r\n";
  const std::string response = "HTTP/1.1 200 \r\nTransfer-Encoding:chunked\r\n\r\n";
  for (const Case& c : cases) {
    // One byte at a time splits the message at every position, while 2, 3 and 7 place the cuts
    // differently within line ends and chunk sizes. 4096 exceeds the longest message, so there
    // everything arrives in one piece.
    for (size_t step : {size_t{1}, size_t{2}, size_t{3}, size_t{7}, size_t{4096}}) {
      const std::string what = c.rest.substr(0, 30) + " in pieces of " + std::to_string(step);
      // A failed ASSERT returns only from this lambda, so the other readers and piece sizes are
      // still tried; the messages name the reader and the case.
      auto check = [&](const Result<std::string>& got, const char* reader) {
        if (c.ok) {
          ASSERT_TRUE(got) << reader << ": " << what << ": " << got.error().Text();
          EXPECT_EQ(*got, c.want) << reader << ": " << what;
        } else {
          ASSERT_FALSE(got) << reader << ": " << what;
          EXPECT_EQ(got.error().Text(), c.want) << reader << ": " << what;
        }
      };
      // Each reader gets a new connection, because reading uses up its data.
      auto conn = [&](const std::string& head) {
        return net::NewBufferedConn(std::make_shared<TrickleConn>(head + c.rest, step));
      };
      // The coroutine lambdas here capture by reference. That works because RunSync returns only
      // when the coroutine has finished, and the lambda lives until the end of the full
      // expression.
      check(rt::RunSync([&]() -> network::awaitable<Result<std::string>> {
              auto in = conn(request);
              auto req = co_await ReadRequest(*in, 1000, 1 << 16);
              if (!req) co_return req.error();
              co_return req->body;
            }),
            "ReadRequest");
      check(rt::RunSync([&]() -> network::awaitable<Result<std::string>> {
              auto in = conn(request);
              RequestReader reader;
              auto head = co_await reader.ReadHead(*in, 1000);
              if (!head) co_return head.error();
              std::string body;
              uint8_t buf[5];
              for (;;) {
                auto n = co_await reader.ReadBody(*in, buf);
                // Errors may come from any call: a fault in the trailers shows only after the
                // body's bytes have been handed out, so what was collected is then given up for
                // the error.
                if (!n) co_return n.error();
                if (*n == 0) break;
                body.append(reinterpret_cast<const char*>(buf), *n);
              }
              co_return body;
            }),
            "RequestReader");
      check(rt::RunSync([&]() -> network::awaitable<Result<std::string>> {
              auto in = conn(response);
              auto resp = co_await ReadResponse(*in, false, 1000, 1 << 16);
              if (!resp) co_return resp.error();
              co_return resp->body;
            }),
            "ReadResponse");
      check(rt::RunSync([&]() -> network::awaitable<Result<std::string>> {
              auto in = conn(response);
              std::string body;
              bool anyByte = false;
              bool reusable = false;
              // An empty Error from a sink tells the reader to go on. The head is of no interest
              // here, and the pieces are joined so that the result can be compared with the
              // readers that return a whole body.
              HeadSink onHead = [](ResponseHead&) -> network::awaitable<Error> { co_return Error(); };
              PieceSink onBody = [&](std::span<const uint8_t> piece) -> network::awaitable<Error> {
                body.append(reinterpret_cast<const char*>(piece.data()), piece.size());
                co_return Error();
              };
              Error e = co_await StreamResponse(*in, false, 1000, onHead, onBody, &anyByte, &reusable);
              if (e) co_return e;
              co_return body;
            }),
            "StreamResponse");
    }
  }
}

TEST(HTTPMessageTest, FieldEdits) {
  // Nine fields of which one survives. X-Drop is no standard hop-by-hop field and goes only
  // because Connection lists it; the others are removed by their own names.
  httpclient::Header h = {{"Connection", "keep-alive, X-Drop"}, {"X-Drop", "1"},  {"Proxy-Authorization", "x"},
                          {"TE", "trailers"},                   {"Keep", "yes"},  {"Upgrade", "h2c"},
                          {"Transfer-Encoding", "chunked"},     {"Trailers", "a"}, {"Proxy-Connection", "keep-alive"}};
  RemoveHopByHop(h);
  ASSERT_EQ(h.size(), 1u);
  EXPECT_EQ(h[0].first, "Keep");

  struct HostCase {
    std::string in, want;
  };
  // Only a port of exactly 80 is removed: ":8080" stays although it begins with the same digits,
  // and the colons inside brackets are not taken for a port.
  for (const auto& c : std::vector<HostCase>{{"example.org:80", "example.org"},
                                             {"example.org:8080", "example.org:8080"},
                                             {"example.org", "example.org"},
                                             {"[::1]:80", "[::1]"},
                                             {"[::1]:81", "[::1]:81"}}) {
    EXPECT_EQ(StripPort80(c.in), c.want) << c.in;
  }
  // Port 0 is accepted: the check is about the form and the range up to 65535, not about whether
  // the port can be dialled.
  for (const char* ok : {"example.org", "example.org:8080", "127.0.0.1:1", "[::1]", "[::1]:443", "xn--d1a.test:0"}) {
    EXPECT_TRUE(IsHostPort(ok)) << ok;
  }
  // Beyond the characters that would start a path, query, fragment or user part, these cover an
  // empty host or port, an IPv6 address without complete brackets, brackets around IPv4, a port
  // just above 65535, one with too many digits, and one with the letter o in it.
  for (const char* bad : {"", ":80", "example.org:", "h:1/evil", "h/evil", "h?q", "h#f", "u@h", "h:1:2", "::1",
                          "[::1", "[::1]x", "[::1]:", "[1.2.3.4]", "h:65536", "h:123456", "h:8o", "h h", "h\\x"}) {
    EXPECT_FALSE(IsHostPort(bad)) << bad;
  }
  EXPECT_EQ(WithDefaultPort("example.org"), "example.org:80");
  EXPECT_EQ(WithDefaultPort("example.org:8080"), "example.org:8080");
  // The colons within the brackets do not count as a port, so :80 is still added.
  EXPECT_EQ(WithDefaultPort("[::1]"), "[::1]:80");
  EXPECT_EQ(WithDefaultPort("[::1]:81"), "[::1]:81");
  EXPECT_EQ(OriginForm("http://h:1/a?b"), "/a?b");
  // With no path in the URL a "/" is put before the query, as a request target in this form has to
  // begin with one.
  EXPECT_EQ(OriginForm("http://h?b"), "/?b");
  // User information is dropped and the port kept.
  EXPECT_EQ(AuthorityOf("http://u:p@h:1/a"), "h:1");
  EXPECT_EQ(DecodeBase64("YWxpY2U6czNjcmV0"), std::optional<std::string>("alice:s3cret"));
  EXPECT_EQ(DecodeBase64("YQ=="), std::optional<std::string>("a"));
  // Three characters are not a whole group of four. The next two have the right length but fail
  // otherwise: one has padding in the middle, the other has characters outside the alphabet.
  EXPECT_FALSE(DecodeBase64("YQ="));
  EXPECT_FALSE(DecodeBase64("Y=Q="));
  EXPECT_FALSE(DecodeBase64("%%%%"));
}

}  // namespace http_test
}  // namespace core::listener::http
