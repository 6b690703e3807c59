// Our client half against v2ray 4.34's VMess server (freedom behind it): TCP
// to a socat echo and UDP to an echo of the test, in every security, with the
// AEAD header and the legacy one, global padding, and v2ray's mux (a TCP
// session and XUDP to one destination, whose replies carry no address).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/common/netip/netip.h"
#include "core/common/network/loopback_testing.h"
#include "core/common/network/socket.h"
#include "core/common/network/testing.h"
#include "core/transport/vmesslib/vmess.h"
#include "tests/support/child.h"
#include "tests/support/own_netns.h"
#include "tests/support/shell.h"

namespace core::vmess {
namespace {

using network::Socksaddr;
using network::testing::IoThreads;
namespace lt = network::testing;

// This binary and every peer it starts share a loopback of their own.
[[maybe_unused]] const auto* const kOwnNetns = core::testsupport::OwnNetworkNamespace();

// The server's config lists this id with alterId 0 and the client is built with 0, which selects
// the AEAD header.
const std::string kAEAD = "b831381d-6324-4d53-ad4f-8cda48b30811";
// Listed with alterId 4 in the server's config. The client must be given the same count, and being
// nonzero it selects the legacy header.
const std::string kLegacy = "9d5a2b4e-1c7f-4e2a-8b3d-0f6e5c4a3b21";

// A UDP echo on loopback.
class UDPEcho {
 public:
  // Binds to port 0, so the kernel picks a free port, and getsockname then reads it back for
  // port(). The thread starts last because it uses fd_.
  UDPEcho() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in sa = lt::LoopbackAddress(0);
    socklen_t len = sizeof sa;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), len);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
    // A receive gives up after 200 ms, so the loop gets to look at stop_ again. Without the
    // timeout an idle recvfrom would keep the destructor's join waiting.
    timeval tv{0, 200000};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    t_ = std::thread([this] {
      char buf[65536];
      while (!stop_) {
        sockaddr_in from{};
        socklen_t fl = sizeof from;
        const ssize_t n = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fl);
        // Timeouts and errors give -1 and are skipped, as is an empty datagram.
        if (n > 0) ::sendto(fd_, buf, static_cast<size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), fl);
      }
    });
  }
  // The order matters: the flag ends the loop, join waits for the last receive to return, and only
  // then is the descriptor the thread was using closed.
  ~UDPEcho() {
    stop_ = true;
    t_.join();
    ::close(fd_);
  }
  uint16_t port() const { return port_; }

 private:
  int fd_;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread t_;
};

network::awaitable<network::ConnPtr> DialServer(uint16_t port) {
  auto ex = co_await boost::asio::this_coro::executor;
  auto c = co_await network::DialTCP(ex, {boost::asio::ip::make_address("127.0.0.1"), port});
  co_return network::ConnPtr(*c);
}

// Sends the payload and collects the echo: a stream is read until as many bytes came back as went
// out, a packet connection just once. A failed write gives an empty string and a failed read gives
// what had arrived, so the caller's comparison reports both. The payload is taken by value to stay
// alive in the coroutine frame while the write is suspended.
network::awaitable<std::string> Exchange(network::ConnPtr c, std::string payload, bool packet) {
  if ((co_await c->Write(std::span(reinterpret_cast<const uint8_t*>(payload.data()), payload.size()))).err) co_return "";
  // One deadline covers the whole loop, not five seconds for each read.
  c->SetReadDeadline(clock::Now() + std::chrono::seconds(5));
  std::string got;
  // Larger than any UDP datagram, so a single read can take a whole one.
  std::vector<uint8_t> buf(70000);
  while (got.size() < payload.size()) {
    auto r = co_await c->Read(buf);
    // Appended before the error is looked at, so bytes delivered together with an error still
    // count.
    got.append(reinterpret_cast<const char*>(buf.data()), r.n);
    if (r.err || packet) break;
  }
  co_return got;
}

TEST(VmessInterop, OurClientToV2rayServer) {
  if (!std::filesystem::exists("/usr/bin/v2ray") || !std::filesystem::exists("/usr/bin/socat")) {
    GTEST_SKIP() << "v2ray or socat is not installed";
  }
  const uint16_t port = lt::FreeLoopbackPort(), echoPort = lt::FreeLoopbackPort();
  const std::string dir = std::filesystem::temp_directory_path() / ("vmess-interop-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  // The temporary stream is closed at the end of this statement, so the config is complete on disk
  // before the server starts.
  std::ofstream(dir + "/server.json") << R"({"log":{"loglevel":"warning"},
    "inbounds":[{"listen":"127.0.0.1","port":)" + std::to_string(port) +
                                             R"(,"protocol":"vmess","settings":{"clients":[{"id":")" + kAEAD +
                                             R"(","alterId":0},{"id":")" + kLegacy + R"(","alterId":4}]}}],
    "outbounds":[{"protocol":"freedom"}]})";
  testsupport::Child server({"v2ray", "-config", dir + "/server.json"}, {.quiet = true});
  ASSERT_TRUE(server.WaitListening(port));
  // With fork, socat runs a new cat for each connection; every case below opens its own, and so do
  // the mux and the capture.
  testsupport::Child echo({"socat", "TCP-LISTEN:" + std::to_string(echoPort) + ",bind=127.0.0.1,reuseaddr,fork",
                           "EXEC:cat"},
                          {.quiet = true});
  ASSERT_TRUE(echo.WaitListening(echoPort));
  UDPEcho udp;
  IoThreads io;
  std::string payload(200000, '\0');
  // The bytes run 0, 43, 87, 131 and so on, repeating only after 768, so a lost or swapped piece
  // shows unless it shifts the data by a multiple of 768.
  for (size_t i = 0; i < payload.size(); i++) payload[i] = static_cast<char>(i * 131 / 3);
  const Socksaddr tcpDest{*netip::ParseAddr("127.0.0.1"), {}, echoPort};
  const Socksaddr udpDest{*netip::ParseAddr("127.0.0.1"), {}, udp.port()};

  struct Case {
    std::string security;
    bool legacy;
    bool padding;
  };
  // Padding is switched on only in rows with the two AEAD ciphers, under both header forms.
  const std::vector<Case> cases = {
      {"auto", false, false},        {"aes-128-gcm", false, true}, {"chacha20-poly1305", false, true},
      {"none", false, false},        {"zero", false, false},       {"aes-128-cfb", false, false},
      {"aes-128-gcm", true, false},  {"chacha20-poly1305", true, true}, {"none", true, false},
      {"zero", true, false},         {"aes-128-cfb", true, false},
  };
  for (const Case& c : cases) {
    const std::string tag = c.security + (c.legacy ? " legacy" : " aead") + (c.padding ? " padding" : "");
    auto client = Client::New(c.legacy ? kLegacy : kAEAD, c.security, c.legacy ? 4 : 0,
                              ClientOptions{.globalPadding = c.padding});
    ASSERT_TRUE(client) << tag;
    // The closure holding the captured references lives until the end of this full expression, so
    // it outlasts the coroutine, whose result Run returns.
    const std::string tcp = io.Run([&]() -> network::awaitable<std::string> {
      auto carrier = co_await DialServer(port);
      auto conn = co_await (*client)->DialConn(carrier, tcpDest);
      std::string got = co_await Exchange(*conn, payload, false);
      (*conn)->Close();
      co_return got;
    }());
    // Compared inside EXPECT_TRUE so that a failure prints the size received rather than 200000
    // bytes of binary.
    EXPECT_TRUE(tcp == payload) << tag << " got " << tcp.size();
    // "zero" has no chunk stream, and a datagram's bounds are those of its chunk, so it is tried
    // over TCP alone.
    if (c.security == "zero") continue;
    // The tag makes each case's datagram different, so an echo belonging to another case cannot
    // pass.
    const std::string ping = "datagram " + tag;
    const std::string got = io.Run([&]() -> network::awaitable<std::string> {
      auto carrier = co_await DialServer(port);
      auto conn = co_await (*client)->DialPacketConn(carrier, udpDest);
      std::string r = co_await Exchange(*conn, ping, true);
      (*conn)->Close();
      co_return r;
    }());
    EXPECT_EQ(got, ping) << tag;
  }

  // v2ray's mux: one TCP session, and XUDP (session 0 with a global id) to
  // one destination; its replies come without an address and are the target's.
  auto client = *Client::New(kAEAD, "aes-128-gcm", 0);
  const std::vector<std::string> got = io.Run([&]() -> network::awaitable<std::vector<std::string>> {
    auto carrier = co_await DialServer(port);
    auto stream = co_await client->DialMux(carrier);
    MuxClient mux(*stream);
    std::vector<std::string> out;
    auto c = co_await mux.DialConn(tcpDest);
    out.push_back(co_await Exchange(*c, "over the mux", false));
    std::array<uint8_t, 8> globalID{8, 7, 6, 5, 4, 3, 2, 1};
    auto pc = co_await mux.DialPacket(udpDest, true, globalID);
    buf::Buffer b = buf::NewSize(100);
    b.Write(std::vector<uint8_t>{'x', 'u', 'd', 'p'});
    Socksaddr to = udpDest;
    co_await (*pc)->WritePacket(std::move(b), to);
    buf::Buffer r = buf::NewSize(100);
    auto rr = co_await (*pc)->ReadPacket(r);
    // The address is joined to the payload so that one comparison checks both: the reply must be
    // attributed to the dialled target.
    out.push_back(rr.destination.String() + " " + std::string(reinterpret_cast<char*>(r.Bytes().data()), r.Len()));
    mux.Close();
    co_return out;
  }());
  EXPECT_EQ(got, (std::vector<std::string>{"over the mux", "127.0.0.1:" + std::to_string(udp.port()) + " xudp"}));

  // The early form on the wire, as tshark captures it on loopback: the first
  // segment to the server holds the header and the first 300-byte payload's
  // chunk; in the immediate form it holds the header alone. v2ray echoes both.
  if (std::filesystem::exists("/usr/bin/tshark")) {
    const std::string pcap = dir + "/early.pcap";
    // The filter keeps only segments going to the server, so the source port alone tells the
    // client's connections apart.
    testsupport::Child capture({"tshark", "-i", "lo", "-f", "tcp dst port " + std::to_string(port), "-w", pcap},
                               {.quiet = true});
    // Waits up to 200 × 50 ms, ten seconds, for the capture file to have content; a connection
    // dialled earlier could be missed.
    for (int i = 0; i < 200 && !(std::filesystem::exists(pcap) && std::filesystem::file_size(pcap) > 0); i++) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const std::string hello(300, 'e');
    std::map<uint16_t, bool> earlyBySource;
    for (bool early : {true, false}) {
      const std::string echoed = io.Run([&]() -> network::awaitable<std::string> {
        auto carrier = co_await DialServer(port);
        earlyBySource[static_cast<uint16_t>(std::stoi(carrier->LocalAddr()->String().substr(
            carrier->LocalAddr()->String().rfind(':') + 1)))] = early;
        auto conn = co_await client->DialConn(carrier, tcpDest, early);
        std::string r = co_await Exchange(*conn, hello, false);
        (*conn)->Close();
        co_return r;
      }());
      EXPECT_EQ(echoed, hello) << early;
    }
    // Gives tshark time to pick up the last segments before it is stopped.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    capture.Stop();
    // "source length" for every segment with data, in capture order.
    std::istringstream lines(testsupport::ShOut("tshark -r " + pcap + " -Y 'tcp.len > 0' -T fields -e tcp.srcport -e tcp.len"));
    std::map<uint16_t, std::vector<size_t>> segments;
    uint16_t src = 0;
    size_t len = 0;
    while (lines >> src >> len) segments[src].push_back(len);
    ASSERT_EQ(segments.size(), 2u);
    for (const auto& [source, sizes] : segments) {
      // Checked before the lookup below, since operator[] would add an unknown port as false and
      // judge it as the immediate form.
      ASSERT_TRUE(earlyBySource.count(source)) << source;
      ASSERT_FALSE(sizes.empty());
      if (earlyBySource[source]) {
        EXPECT_GT(sizes[0], hello.size() + 42) << "early form: header and payload in one segment";
      } else {
        EXPECT_LT(sizes[0], hello.size()) << "immediate form: the header alone";
        // Guards the access to sizes[1], the segment that carries the payload.
        ASSERT_GE(sizes.size(), 2u);
        // Strictly more than 300 bytes, because the chunk adds its length field and authentication
        // tag to the payload.
        EXPECT_GT(sizes[1], hello.size());
      }
    }
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace core::vmess
