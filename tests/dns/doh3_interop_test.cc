// DNS over HTTPS over HTTP/3 against ngtcp2's gtlsserver, which serves a prepared reply
// (id 0) as the file "dns-query" whatever the query string: "h3" alone goes over QUIC
// with no TCP connection at all, and with every version offered and no TLS listener on
// the port the race picks HTTP/3 once the TLS probe fails. Beside it, with dnsdist on the
// same port number over TCP and QUIC slowed 300 ms by a delaying relay, TLS wins: HTTP/2.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <filesystem>
#include <boost/asio/ip/udp.hpp>
#include <thread>

#include "core/common/network/socket.h"
#include "core/common/runtime/runtime.h"
#include "core/component/ca/catest/catest.h"
#include "core/dns/doh.h"
#include "core/log/log.h"
#include "core/common/network/loopback_testing.h"
#include "tests/dns/peers.h"
#include "tests/support/child.h"
#include "tests/support/shell.h"

namespace core::dns {
namespace {
namespace rt = core::runtime;

using dnsmsg::Msg;

// The cases start real servers on loopback ports with freshly made certificates, query them
// through a DoH client and judge the HTTP version by UsingHTTP3 and by the log. CountingDialer
// forwards to a direct dialer and counts TCP dials, which lets a case prove that none was tried.
// DelayingRelay stands between the client and the QUIC server to make QUIC lose. The log
// subscription has to be opened before the first query, since the lines about the chosen version
// are written while that query runs.
class CountingDialer final : public dnsDialer {
 public:
  rt::awaitable<Result<network::ConnPtr>> DialContext(Context ctx, std::string network, std::string address) override {
    // The prefix test also covers tcp4 and tcp6. Counting comes before the dial, so failed
    // attempts are included.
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

std::string FreeUDPPort() {
  // Port 0 lets the system pick a free port. The probe is closed before returning, so that a
  // server can bind the number.
  auto probe = network::UDPConn::Listen(rt::GetExecutor(), {boost::asio::ip::make_address("127.0.0.1"), 0});
  std::string port = (*probe)->LocalAddr()->String();
  (*probe)->Close();
  return port.substr(port.rfind(':') + 1);
}

TEST(DoH3Interop, GtlsserverOverHttp3) {
  if (!testsupport::Have("gtlsserver")) GTEST_SKIP() << "gtlsserver (ngtcp2-server) not installed";
  auto root = catest::MakeCA("DoH3 Interop Root");
  catest::LeafOptions names;
  names.ips = {"127.0.0.1"};
  auto leaf = catest::MakeLeaf(&root, "127.0.0.1", names);
  const std::string dir = catest::TempDir("doh3-gtlsserver");
  catest::WriteFile(dir + "/cert.pem", leaf.CertPEM());
  catest::WriteFile(dir + "/key.pem", leaf.KeyPEM());
  std::filesystem::create_directories(dir + "/htdocs");
  Msg q;
  q.SetQuestion("a.test.", dnsmsg::TypeA);
  // The reply is a fixed file, so its id cannot follow the query's; SetReply copies this 0 into
  // it.
  q.id = 0;
  Msg reply;
  reply.SetReply(q);
  reply.answer.push_back(dnsmsg::NewA("a.test.", 60, *netip::ParseAddr("192.0.2.1")));
  auto packed = reply.Pack();
  catest::WriteFile(dir + "/htdocs/dns-query", std::string(packed->begin(), packed->end()));
  const std::string port = FreeUDPPort();
  testsupport::ChildOptions quiet;
  quiet.quiet = true;
  // gtlsserver takes the private key before the certificate.
  testsupport::Child server({"gtlsserver", "-q", "--no-quic-dump", "--no-http-dump", "-d", dir + "/htdocs",
                             "127.0.0.1", port, dir + "/key.pem", dir + "/cert.pem"},
                            quiet);
  // A UDP server cannot be probed with a connect, so it gets a fixed time to start.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const std::string url = "https://127.0.0.1:" + port + "/dns-query";

  struct Case {
    const char* name;
    bool preferH3;
    Params params;
    const char* line;  // besides "QUIC was faster"
  } cases[] = {
      {"h3 alone", false, {{"h3", "true"}, {"skip-cert-verify", "true"}}, "creating a new http client"},
      {"race, no TLS listener", true, {{"skip-cert-verify", "true"}}, "probing TLS: "},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto dialer = std::make_shared<CountingDialer>();
    // A new client per case, so that the HTTP version chosen in one does not carry over to the
    // next.
    auto c = newDoHClient(url, nullptr, tc.preferH3, tc.params, nullptr, "", dialer);
    ASSERT_TRUE(c.ok());
    auto sub = log::Subscribe();
    Msg query;
    query.SetQuestion("a.test.", dnsmsg::TypeA);
    // Differs from the 0 in the served file, so the checks below show that the client puts the
    // caller's id back into the reply.
    query.id = 4660;
    // The first round includes choosing the HTTP version; the second runs on a client that has
    // already chosen.
    for (int i = 0; i < 2; ++i) {
      auto r = rt::RunSync((*c)->ExchangeContext(Background(), query));
      ASSERT_TRUE(r.ok()) << r.error().String();
      EXPECT_EQ(r->id, 4660);
      ASSERT_EQ(r->answer.size(), 1u);
    }
    // The caller's own message must come through the exchanges with its id unchanged.
    EXPECT_EQ(query.id, 4660);
    EXPECT_TRUE((*c)->UsingHTTP3());
    std::string lines;
    while (auto ev = sub->TryReceive()) lines += ev->Payload + "\n";
    log::UnSubscribe(sub);
    EXPECT_NE(lines.find("[" + url + "] using HTTP/3 for this upstream: QUIC was faster"), std::string::npos) << lines;
    EXPECT_NE(lines.find(tc.line), std::string::npos) << lines;
    // Only this case forbids TCP; the race has to dial it to find that nothing listens.
    if (std::string_view(tc.name) == "h3 alone") EXPECT_EQ(dialer->tcp.load(), 0);
  }
}

// A link emulator for one UDP port (this kernel may have no netem): datagrams to
// `port` reach `to` `delay` later; the answers come back at once.
class DelayingRelay {
 public:
  // The client talks to front_, the server sees back_. Connecting back_ fixes its peer, so it can
  // use plain send and receives from that server alone. The threads start last, once both sockets
  // are set up.
  DelayingRelay(uint16_t port, uint16_t to, std::chrono::milliseconds delay) : delay_(delay) {
    front_ = Bind(port);
    back_ = Bind(0);
    sockaddr_in dst = network::testing::LoopbackAddress(to);
    ::connect(back_, reinterpret_cast<sockaddr*>(&dst), sizeof dst);
    up_ = std::thread([this] { Up(); });
    down_ = std::thread([this] { Down(); });
  }
  // The descriptors are closed only after both threads have ended; closed earlier, their numbers
  // could be reused while a thread still reads from them.
  ~DelayingRelay() {
    stop_ = true;
    ::shutdown(front_, SHUT_RDWR);
    ::shutdown(back_, SHUT_RDWR);
    up_.join();
    down_.join();
    ::close(front_);
    ::close(back_);
  }

 private:
  static int Bind(uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = network::testing::LoopbackAddress(port);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    // A 50 ms receive timeout lets the loops notice stop_, and lets Up send what is due when
    // nothing new arrives. A datagram can therefore leave some 50 ms after its time, at about 350
    // ms for a delay of 300.
    timeval tv{0, 50000};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return fd;
  }
  void Up() {
    // Used by this thread alone, so it needs no lock. The delay is constant, so the entries stay
    // sorted by due time and checking the front is enough.
    std::vector<std::pair<std::chrono::steady_clock::time_point, std::string>> held;
    char buf[65536];
    while (!stop_) {
      sockaddr_in from{};
      socklen_t len = sizeof from;
      ssize_t n = ::recvfrom(front_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n > 0) {
        {
          std::lock_guard lk(mu_);
          // The latest sender is where Down sends the answers, so the relay serves one client
          // socket at a time.
          client_ = from;
          haveClient_ = true;
        }
        held.emplace_back(std::chrono::steady_clock::now() + delay_, std::string(buf, static_cast<size_t>(n)));
      }
      const auto now = std::chrono::steady_clock::now();
      while (!held.empty() && held.front().first <= now) {
        (void)::send(back_, held.front().second.data(), held.front().second.size(), 0);
        held.erase(held.begin());
      }
    }
  }
  void Down() {
    char buf[65536];
    while (!stop_) {
      ssize_t n = ::recv(back_, buf, sizeof buf, 0);
      // Covers the receive timeout as well as errors; the loop simply checks stop_ and tries
      // again.
      if (n <= 0) continue;
      // Up may be writing client_ at this moment, so both sides take the mutex.
      std::lock_guard lk(mu_);
      if (haveClient_) {
        (void)::sendto(front_, buf, static_cast<size_t>(n), 0, reinterpret_cast<sockaddr*>(&client_), sizeof client_);
      }
    }
  }
  std::chrono::milliseconds delay_;
  int front_ = -1, back_ = -1;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  sockaddr_in client_{};
  bool haveClient_ = false;
  std::thread up_, down_;
};

// dnsdist's DoH front on TCP and QUIC (gtlsserver behind the delaying relay) on UDP,
// the same port number; the UDP packets to that port arrive 300 ms late, so TLS wins
// the race and the client speaks HTTP/2 to dnsdist (which asks unbound).
TEST(DoH3Interop, SlowQuicLosesTheRaceToDnsdist) {
  if (!testsupport::Have("gtlsserver") || !testsupport::Have("dnsdist") || !testsupport::Have("unbound")) {
    GTEST_SKIP() << "gtlsserver, dnsdist or unbound not installed";
  }
  // Free for TCP and UDP alike, and three different numbers.
  const std::string port = std::to_string(dnstest::FreePort());
  std::string quicPort;
  // dnsdist takes `port` over TCP and the relay takes it over UDP, so gtlsserver needs another
  // number behind the relay.
  do quicPort = FreeUDPPort();
  while (quicPort == port);
  auto root = catest::MakeCA("DoH3 Race Root");
  catest::LeafOptions names;
  names.ips = {"127.0.0.1"};
  auto leaf = catest::MakeLeaf(&root, "127.0.0.1", names);
  const std::string dir = catest::TempDir("doh3-race");
  catest::WriteFile(dir + "/cert.pem", leaf.CertPEM());
  catest::WriteFile(dir + "/key.pem", leaf.KeyPEM());
  std::filesystem::create_directories(dir + "/htdocs");
  // Should the client choose HTTP/3 after all, this body could not pass for the expected answer.
  catest::WriteFile(dir + "/htdocs/dns-query", "not a DNS message");
  dnstest::Server unbound(dnstest::Server::Kind::kUnbound);
  ASSERT_TRUE(unbound.Ok());
  uint16_t local;
  // dnsdist's plain listener uses both UDP and TCP, so it must avoid the numbers of the DoH front
  // and of gtlsserver.
  do local = dnstest::FreePort();
  while (std::to_string(local) == port || std::to_string(local) == quicPort);
  // Plain DNS on `local`, unbound as the backend, and the DoH front on `port` under the same path
  // as in the URL below.
  catest::WriteFile(dir + "/dnsdist.conf", "setLocal(\"127.0.0.1:" + std::to_string(local) + "\")\n" +
                                               "newServer({address=\"127.0.0.1:" + std::to_string(unbound.Port()) +
                                               "\"})\naddDOHLocal(\"127.0.0.1:" + port + "\", \"" + dir +
                                               "/cert.pem\", \"" + dir + "/key.pem\", \"/dns-query\")\n" +
                                               "setSecurityPollSuffix(\"\")\n");
  testsupport::ChildOptions quiet;
  quiet.quiet = true;
  testsupport::Child dnsdist({"dnsdist", "-C", dir + "/dnsdist.conf", "--supervised", "--disable-syslog"}, quiet);
  testsupport::Child server({"gtlsserver", "-q", "--no-quic-dump", "--no-http-dump", "-d", dir + "/htdocs",
                             "127.0.0.1", quicPort, dir + "/key.pem", dir + "/cert.pem"},
                            quiet);
  // This bind does not clash with dnsdist's DoH front, because UDP and TCP ports are separate.
  DelayingRelay relay(static_cast<uint16_t>(std::stoi(port)), static_cast<uint16_t>(std::stoi(quicPort)),
                      std::chrono::milliseconds(300));
  bool up = false;
  // At most 500 tries 10 ms apart, so about five seconds of waiting.
  for (int i = 0; i < 500 && !up; ++i) {
    up = network::testing::CanConnectLoopback(static_cast<uint16_t>(std::stoi(port)));
    if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(up) << "dnsdist did not listen";
  // An accepted TCP connection says nothing about gtlsserver on UDP, so it gets a little more
  // time.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));

  const std::string url = "https://127.0.0.1:" + port + "/dns-query";
  auto c = newDoHClient(url, nullptr, true, {{"skip-cert-verify", "true"}}, nullptr, "", NewDirectDialer(nullptr));
  ASSERT_TRUE(c.ok());
  auto sub = log::Subscribe();
  Msg query;
  query.SetQuestion("a.test.", dnsmsg::TypeA);
  query.id = 4660;
  auto r = rt::RunSync((*c)->ExchangeContext(Background(), query));
  // Collected before the first assertion, so that a failed exchange prints the log with its error.
  std::string lines;
  while (auto ev = sub->TryReceive()) lines += ev->Payload + "\n";
  log::UnSubscribe(sub);
  ASSERT_TRUE(r.ok()) << r.error().String() << "\n" << lines;
  EXPECT_EQ(r->id, 4660);
  ASSERT_EQ(r->answer.size(), 1u);
  // The answer came from unbound through dnsdist, and the client must have settled on HTTP/2.
  EXPECT_FALSE((*c)->UsingHTTP3());
  EXPECT_NE(lines.find("[" + url + "] using HTTP/2 for this upstream: TLS was faster than QUIC, prefer it"),
            std::string::npos)
      << lines;
}

}  // namespace
}  // namespace core::dns
