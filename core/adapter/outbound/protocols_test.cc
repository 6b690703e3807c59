// The outbound chain with fake stages, and the http and socks5 outbounds against
// scripted proxies on loopback (a thread that answers with fixed bytes and
// records what the outbound sent).
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "core/adapter/outbound/chain.h"
#include "core/adapter/outbound/http.h"
#include "core/adapter/outbound/socks5.h"
#include "core/common/httpclient/client.h"
#include "core/common/net/bufio.h"
#include "core/common/net/deadline/pipe.h"
#include "core/common/network/loopback_testing.h"
#include "core/common/runtime/runtime.h"

namespace core::outbound {
namespace {

namespace lt = network::testing;
using namespace std::chrono_literals;

std::span<const uint8_t> Bytes(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// A proxy of one connection: it sends reply at once, half-closes when asked to,
// and records everything it receives until the outbound closes.
class Stub {
 public:
  explicit Stub(std::string reply, bool halfClose = false) {
    listener_ = lt::BindLoopback(SOCK_STREAM, &port_);
    thread_ = std::thread([this, reply = std::move(reply), halfClose] {
      pollfd p{listener_, POLLIN, 0};
      if (::poll(&p, 1, 5000) <= 0) return;
      const int c = ::accept(listener_, nullptr, nullptr);
      conn_ = c;
      if (!reply.empty()) (void)::send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
      if (halfClose) ::shutdown(c, SHUT_WR);
      char buf[4096];
      for (;;) {
        pollfd q{c, POLLIN, 0};
        if (::poll(&q, 1, 5000) <= 0) break;
        const ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        got_.append(buf, static_cast<size_t>(n));
      }
      closedByPeer_ = true;
      ::close(c);
    });
  }
  ~Stub() {
    Join();
    ::close(listener_);
  }
  uint16_t port() const { return port_; }
  // What the outbound sent, once it closed the stream.
  std::string Received() {
    Join();
    return got_;
  }
  bool ClosedByPeer() {
    Join();
    return closedByPeer_;
  }
  // The proxy ends the connection now.
  void Drop() { ::shutdown(conn_.load(), SHUT_RDWR); }

 private:
  void Join() {
    if (thread_.joinable()) thread_.join();
  }
  int listener_ = -1;
  uint16_t port_ = 0;
  std::atomic<int> conn_{-1};
  std::thread thread_;
  std::string got_;
  bool closedByPeer_ = false;
};

constant::MetadataPtr Target(const std::string& ip, uint16_t port, const std::string& host = "") {
  auto m = std::make_shared<constant::Metadata>();
  if (!ip.empty()) m->DstIP = *netip::ParseAddr(ip);
  m->DstPort = port;
  m->Host = host;
  return m;
}

std::string ReadAll(network::Conn& c, size_t n) {
  std::string out(n, '\0');
  auto r = runtime::RunSync(network::ReadFull(c, std::span(reinterpret_cast<uint8_t*>(out.data()), n)));
  return r.err ? "<" + std::string(r.err.Text()) + ">" : out;
}

// ---- the chain ----

Stage Failing(ErrorForm form, Error err) {
  return Stage{"fail", Guard::kNone, form,
               [err](Context, network::ConnPtr, const constant::Metadata&) -> awaitable<Result<network::ConnPtr>> {
                 co_return err;
               }};
}

TEST(Chain, ErrorFormsAndCloseOnFailure) {
  const Error cause = Error::New("boom");
  struct Case {
    ErrorForm form;
    std::string text;
    bool keepsCause;
  } cases[] = {
      {ErrorForm::kWrap, "proxy:1 connect error: boom", true},
      {ErrorForm::kText, "proxy:1 connect error: boom", false},
      {ErrorForm::kUnchanged, "boom", true},
  };
  for (const auto& c : cases) {
    auto [a, b] = deadline::Pipe();
    // The first stage wraps the stream; the failure of the second closes the wrapper's stream.
    Stage wrap{"wrap", Guard::kNone, ErrorForm::kUnchanged,
               [](Context, network::ConnPtr conn, const constant::Metadata&) -> awaitable<Result<network::ConnPtr>> {
                 co_return network::ConnPtr(std::make_shared<net::CachedConn>(conn, std::vector<uint8_t>{1}));
               }};
    std::vector<Stage> stages{wrap, Failing(c.form, cause)};
    auto r = runtime::RunSync(RunStages(Background(), a, constant::Metadata(), stages, "proxy:1"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), c.text);
    EXPECT_EQ(Is(r.error(), cause), c.keepsCause);
    std::vector<uint8_t> one(1);
    EXPECT_TRUE(runtime::RunSync(b->Read(one)).err) << "the stream stays open";
  }
}

// Under the guard the context's end closes the stream and its error stands; without
// it a stage that finishes is not overruled.
TEST(Chain, TheGuardClosesTheStreamWhenTheContextEnds) {
  auto [a, b] = deadline::Pipe();
  Stage blocked{"read", Guard::kContext, ErrorForm::kUnchanged,
                [](Context, network::ConnPtr conn, const constant::Metadata&) -> awaitable<Result<network::ConnPtr>> {
                  std::vector<uint8_t> one(1);
                  network::IOResult r = co_await conn->Read(one);
                  if (r.err) co_return r.err;
                  co_return conn;
                }};
  auto [ctx, cancel] = WithTimeout(Background(), 100ms);
  std::vector<Stage> stages{blocked};
  auto r = runtime::RunSync(RunStages(ctx, a, constant::Metadata(), stages, "proxy:1"));
  cancel();
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrContextDeadline)) << r.error().Text();
}

// A stream that opens itself on its first write (as TCP Fast Open does).
class LazyConn final : public network::ConnWrapper {
 public:
  using ConnWrapper::ConnWrapper;
  bool NeedHandshake() const override { return true; }
};

// An early stage over a stream that still needs its handshake runs without the
// guard, so a context that has already ended does not overrule it; over any
// other stream the same stage runs under the guard.
TEST(Chain, AnEarlyStageIsDeferredOverALazyStream) {
  bool ran = false;
  Stage early{"early", Guard::kContext, ErrorForm::kUnchanged,
              [&ran](Context, network::ConnPtr conn, const constant::Metadata&) -> awaitable<Result<network::ConnPtr>> {
                ran = true;
                co_return conn;
              },
              /*early=*/true};
  std::vector<Stage> stages{early};
  auto [ctx, cancel] = WithCancel(Background());
  cancel();
  for (bool lazy : {true, false}) {
    SCOPED_TRACE(lazy ? "lazy stream" : "open stream");
    ran = false;
    auto [a, b] = deadline::Pipe();
    network::ConnPtr conn = lazy ? network::ConnPtr(std::make_shared<LazyConn>(a)) : network::ConnPtr(a);
    auto r = runtime::RunSync(RunStages(ctx, conn, constant::Metadata(), stages, "proxy:1"));
    EXPECT_TRUE(ran);
    EXPECT_EQ(r.ok(), lazy) << (r ? "" : r.error().Text());
    if (!lazy) {
      std::vector<uint8_t> one(1);
      EXPECT_TRUE(runtime::RunSync(b->Read(one)).err) << "the stream stays open";
    }
  }
}

TEST(Chain, ADialFailureNamesTheServer) {
  uint16_t port = lt::FreeLoopbackPort();
  HttpOption o;
  o.Name = "h";
  o.Server = "127.0.0.1";
  o.Port = port;
  auto h = *NewHttp(o);
  auto r = runtime::RunSync(h->DialContext(Background(), Target("127.0.0.1", 80)));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text().rfind("127.0.0.1:" + std::to_string(port) + " connect error: ", 0), 0u)
      << r.error().Text();
}

// ---- http ----

std::shared_ptr<Http> HttpTo(uint16_t port, std::string user = "", std::string pass = "",
                             std::map<std::string, std::string> headers = {}) {
  HttpOption o;
  o.Name = "h";
  o.Server = "127.0.0.1";
  o.Port = port;
  o.UserName = std::move(user);
  o.Password = std::move(pass);
  o.Headers = std::move(headers);
  return *NewHttp(o);
}

TEST(Http, RepliesAndTheirErrors) {
  struct Case {
    std::string reply;
    std::string error;  // empty: success
  } cases[] = {
      {"HTTP/1.1 200 Connection established\r\n\r\n", ""},
      {"HTTP/1.0 200 Whatever\r\nX-A: b\r\n\r\n", ""},
      {"HTTP/1.1 407 Proxy Authentication Required\r\nContent-Length: 0\r\n\r\n", "HTTP need auth"},
      {"HTTP/1.1 405 Not Allowed\r\n\r\n", "CONNECT method not allowed by proxy"},
      {"HTTP/1.1 403 Forbidden\r\n\r\n", "can not connect remote err code: 403"},
      {"HTTP/1.1 302 Found\r\nLocation: /x\r\n\r\n", "can not connect remote err code: 302"},
      {"HTTP/1.1 503 Service Busy\r\n\r\n", "503 Service Busy"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    Stub stub(c.reply);
    auto r = runtime::RunSync(HttpTo(stub.port())->DialContext(Background(), Target("127.0.0.1", 443)));
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error().Text();
      (void)(*r)->Close();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Text(), c.error);
    }
    EXPECT_TRUE(stub.ClosedByPeer());
  }
}

TEST(Http, BadAndTruncatedRepliesFail) {
  for (const std::string reply : {"HTTP/1.1 20", "SSH-2.0-OpenSSH\r\n\r\n", "HTTP/1.1 200 OK\r\nno colon here\r\n\r\n"}) {
    SCOPED_TRACE(reply);
    Stub stub(reply, /*halfClose=*/true);
    auto r = runtime::RunSync(HttpTo(stub.port())->DialContext(Background(), Target("127.0.0.1", 443)));
    EXPECT_FALSE(r);
    EXPECT_TRUE(stub.ClosedByPeer());
  }
}

// A server-first protocol's banner that arrives in the segment of the 200 reaches the caller.
TEST(Http, BytesBehindTheReplyReachTheCaller) {
  Stub stub("HTTP/1.1 200 OK\r\n\r\nSSH-2.0-banner\r\n");
  auto r = runtime::RunSync(HttpTo(stub.port())->DialContext(Background(), Target("127.0.0.1", 22)));
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(ReadAll(**r, 16), "SSH-2.0-banner\r\n");
  (void)(*r)->Close();
}

TEST(Http, TheRequestLineAndHeaders) {
  struct Case {
    std::string user, pass;
    std::map<std::string, std::string> headers;
    constant::MetadataPtr target;
    std::vector<std::string> present, absent;
  } cases[] = {
      {"u", "p", {}, Target("2001:db8::2", 443),
       {"CONNECT [2001:db8::2]:443 HTTP/1.1\r\n", "\r\nHost: [2001:db8::2]:443\r\n",
        "\r\nProxy-Connection: Keep-Alive\r\n", "\r\nProxy-Authorization: Basic dTpw\r\n",
        "\r\nUser-Agent: " + std::string(httpclient::kUserAgent) + "\r\n"},
       {}},
      // One of user and password alone sends no credentials, and a configured one stays.
      {"u", "", {{"Proxy-Authorization", "Bearer t"}}, Target("", 80, "example.test"),
       {"CONNECT example.test:80 HTTP/1.1\r\n", "\r\nProxy-Authorization: Bearer t\r\n"}, {"Basic"}},
      // The computed credentials replace a configured header of that exact name.
      {"u", "p", {{"Proxy-Authorization", "Bearer t"}}, Target("10.0.0.1", 80),
       {"\r\nProxy-Authorization: Basic dTpw\r\n"}, {"Bearer"}},
      // "Host" replaces the default; a lower-case "host" goes beside it.
      {"", "", {{"Host", "fronted.test"}, {"host", "second"}}, Target("10.0.0.1", 80),
       {"\r\nHost: fronted.test\r\n", "\r\nhost: second\r\n"}, {"Host: 10.0.0.1:80", "Proxy-Authorization"}},
      {"", "", {}, Target("", 80), {"CONNECT <nil>:80 HTTP/1.1\r\n"}, {}},
  };
  for (const auto& c : cases) {
    Stub stub("HTTP/1.1 200 OK\r\n\r\n");
    auto r = runtime::RunSync(HttpTo(stub.port(), c.user, c.pass, c.headers)->DialContext(Background(), c.target));
    ASSERT_TRUE(r) << r.error().Text();
    (void)(*r)->Close();
    const std::string sent = stub.Received();
    EXPECT_EQ(sent.substr(sent.size() - 4), "\r\n\r\n");
    for (const auto& want : c.present) EXPECT_NE(sent.find(want), std::string::npos) << want << " in\n" << sent;
    for (const auto& not_ : c.absent) EXPECT_EQ(sent.find(not_), std::string::npos) << not_ << " in\n" << sent;
  }
}

// The descriptors this process holds.
size_t OpenDescriptors() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) n++;
  return n;
}

// A proxy that stays silent past the deadline: the deadline's error, the stream
// closed, and no descriptor left open.
TEST(Http, ASilentProxyEndsWithTheDeadline) {
  // A refused dial first, so the runtime and the dialer hold what they keep before the count.
  (void)runtime::RunSync(HttpTo(lt::FreeLoopbackPort())->DialContext(Background(), Target("127.0.0.1", 443)));
  Stub stub("");
  auto h = HttpTo(stub.port());
  const size_t before = OpenDescriptors();
  auto [ctx, cancel] = WithTimeout(Background(), 150ms);
  auto r = runtime::RunSync(h->DialContext(ctx, Target("127.0.0.1", 443)));
  cancel();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "context deadline exceeded");
  EXPECT_TRUE(stub.ClosedByPeer());
  // The stub's accepted stream is gone with its thread; the outbound's went at the deadline.
  EXPECT_EQ(OpenDescriptors(), before);
}

TEST(Http, NoUDPAndServerAddresses) {
  HttpOption o;
  o.Name = "h";
  o.Server = "2001:db8::1";
  o.Port = 8080;
  o.Basic.DialerProxy = "relay";
  auto h = *NewHttp(o);
  EXPECT_EQ(h->Addr(), "[2001:db8::1]:8080");
  EXPECT_EQ(h->ProxyInfo().DialerProxy, "relay");
  EXPECT_FALSE(h->SupportUDP());
  auto r = runtime::RunSync(h->ListenPacketContext(Background(), Target("127.0.0.1", 53)));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "no support");
  o.TLS = true;
  o.Fingerprint = "not-a-pin";
  EXPECT_FALSE(NewHttp(o));
}

// ---- socks5 ----

std::shared_ptr<Socks5> SocksTo(uint16_t port, std::string user = "", std::string pass = "", bool udp = false) {
  Socks5Option o;
  o.Name = "s";
  o.Server = "127.0.0.1";
  o.Port = port;
  o.UserName = std::move(user);
  o.Password = std::move(pass);
  o.UDP = udp;
  return *NewSocks5(o);
}

const std::string kOK("\x05\x00", 2);
const std::string kBound("\x05\x00\x00\x01\x7f\x00\x00\x01\x00\x50", 10);

TEST(Socks5, HandshakeRepliesAndTheirErrors) {
  struct Case {
    std::string user, pass, reply, error, sent;
  } cases[] = {
      {"", "", kOK + kBound, "", std::string("\x05\x01\x00\x05\x01\x00\x03\x04host\x01\xbb", 14)},
      // An empty password goes as an empty field.
      {"u", "", std::string("\x05\x02\x01\x00", 4) + kBound, "",
       std::string("\x05\x01\x02\x01\x01u\x00\x05\x01\x00\x03\x04host\x01\xbb", 18)},
      {"u", "p", std::string("\x05\x02\x01\x01", 4), "rejected username/password", ""},
      {"", "", std::string("\x05\x02", 2), "auth failed", ""},
      {"", "", std::string("\x05\xff", 2), "SOCKS need auth", ""},
      {"", "", std::string("\x04\x00", 2), "SOCKS version error", ""},
      {"", "", kOK + std::string("\x05\x05\x00\x01\x00\x00\x00\x00\x00\x00", 10), "SOCKS error: 5", ""},
      {"", "", kOK + std::string("\x05\x00\x00\x01\x7f", 5), "EOF", ""},  // a truncated reply
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    Stub stub(c.reply, /*halfClose=*/!c.error.empty());
    auto r = runtime::RunSync(SocksTo(stub.port(), c.user, c.pass)->DialContext(Background(), Target("", 443, "host")));
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error().Text();
      (void)(*r)->Close();
      EXPECT_EQ(stub.Received(), c.sent);
    } else {
      ASSERT_FALSE(r);
      EXPECT_NE(std::string(r.error().Text()).find(c.error), std::string::npos) << r.error().Text();
      EXPECT_TRUE(stub.ClosedByPeer());
    }
  }
}

// UDP ASSOCIATE bound to 0.0.0.0: datagrams go to the server's own address at the
// bound port; replies are decoded; a fragment and a host-name source are refused;
// the proxy ending the control stream ends the flow.
TEST(Socks5, UDPFlowThroughAnUnspecifiedBoundAddress) {
  uint16_t relayPort = 0;
  const int relay = lt::BindLoopback(SOCK_DGRAM, &relayPort);
  ASSERT_GE(relay, 0);
  const std::string assoc = kOK + std::string("\x05\x00\x00\x01\x00\x00\x00\x00", 8) +
                            std::string{static_cast<char>(relayPort >> 8), static_cast<char>(relayPort & 0xff)};
  Stub stub(assoc);
  auto s = SocksTo(stub.port(), "", "", true);
  auto flow = runtime::RunSync(s->ListenPacketContext(Background(), Target("127.0.0.1", 9)));
  ASSERT_TRUE(flow) << flow.error().Text();
  auto pc = *flow;
  auto w = runtime::RunSync(pc->WriteTo(Bytes("hi"), netip::NewUDPAddr(*netip::ParseAddr("127.0.0.1"), 9)));
  ASSERT_FALSE(w.err) << w.err.Text();
  EXPECT_EQ(w.n, 2u);
  char buf[64];
  sockaddr_in from{};
  socklen_t fl = sizeof from;
  pollfd p{relay, POLLIN, 0};
  ASSERT_GT(::poll(&p, 1, 3000), 0);
  const ssize_t n = ::recvfrom(relay, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fl);
  EXPECT_EQ(std::string(buf, static_cast<size_t>(n)), std::string("\x00\x00\x00\x01\x7f\x00\x00\x01\x00\x09hi", 12));

  auto reply = [&](const std::string& d) {
    ::sendto(relay, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&from), fl);
    std::vector<uint8_t> in(64);
    auto r = runtime::RunSync(pc->ReadFrom(in));
    return r.err ? std::string(r.err.Text()) : std::string(reinterpret_cast<char*>(in.data()), r.n) + "@" +
                                                   r.addr->String();
  };
  EXPECT_EQ(reply(std::string("\x00\x00\x00\x01\x0a\x00\x00\x02\x00\x35pong", 14)), "pong@10.0.0.2:53");
  EXPECT_EQ(reply(std::string("\x00\x00\x01\x01\x0a\x00\x00\x02\x00\x35pong", 14)), "discarding fragmented payload");
  EXPECT_EQ(reply(std::string("\x00\x00\x00\x03\x01h\x00\x35pong", 12)), "parse udp addr error");

  stub.Drop();
  (void)pc->SetReadDeadline(clock::Now() + 3s);
  std::vector<uint8_t> in(64);
  auto r = runtime::RunSync(pc->ReadFrom(in));
  EXPECT_TRUE(r.err);
  EXPECT_FALSE(Is(r.err, ErrContextDeadline)) << r.err.Text();
  (void)pc->Close();
  ::close(relay);
}

TEST(Socks5, UDPAssociateRefusals) {
  struct Case {
    std::string reply, error;
  } cases[] = {
      {kOK + std::string("\x05\x07\x00\x01\x00\x00\x00\x00\x00\x00", 10), "client hanshake error: SOCKS error: 7"},
      {kOK + std::string("\x05\x00\x00\x03\x01h\x00\x50", 8), "invalid UDP bind address"},
  };
  for (const auto& c : cases) {
    Stub stub(c.reply);
    auto r = runtime::RunSync(SocksTo(stub.port(), "", "", true)->ListenPacketContext(Background(),
                                                                                      Target("127.0.0.1", 9)));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), c.error);
    EXPECT_TRUE(stub.ClosedByPeer());
  }
}

}  // namespace
}  // namespace core::outbound
