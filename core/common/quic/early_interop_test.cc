// Resumption and 0-RTT against ngtcp2's examples on the loopback of a network
// namespace of the test's own, the packets captured by tshark and read with the peer's
// key log: gtlsclient resumes from its session and parameters files into 0-RTT on our
// server (and, with 0-RTT off there, is answered in 1-RTT), and our early dial with a
// stored ticket has its request answered by gtlsserver out of 0-RTT packets.
#include <gtest/gtest.h>

#include <boost/asio/ip/udp.hpp>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "core/common/network/loopback_testing.h"
#include "core/common/network/socket.h"
#include "core/common/quic/early.h"
#include "core/common/quic/endpoint.h"
#include "core/common/quic/testing/h3.h"
#include "core/common/quic/testing/interop.h"
#include "core/common/quic/token.h"
#include "core/common/runtime/runtime.h"
#include "core/component/ca/catest/catest.h"
#include "core/component/ca/cert_pool.h"
#include "core/component/ca/tls_config.h"
#include "core/component/tls/engine/conn.h"
#include "tests/support/child.h"
#include "tests/support/own_netns.h"
#include "tests/support/shell.h"
#include "tests/support/wait.h"

[[maybe_unused]] const auto* const kOwnNetns = core::testsupport::OwnNetworkNamespace();

namespace core::quic {
namespace {
namespace rt = core::runtime;
using interoptesting::Capture;
using interoptesting::PortOf;
using interoptesting::Udp;

// The 0-RTT packets' destination ports and frame types as tshark decrypts them.
std::map<std::string, std::string> ZeroRttFrames(const Capture& cap, const std::string& keylog) {
  std::map<std::string, std::string> out;
  std::istringstream lines(cap.Fields(keylog, "quic.long.packet_type == 1", "-e udp.dstport -e quic.frame_type"));
  std::string port, types;
  while (lines >> port) {
    std::getline(lines, types);
    out[port] += types + ",";
  }
  return out;
}

bool HasStreamFrame(const std::string& types) {
  std::istringstream in(types);
  std::string t;
  while (std::getline(in, t, ',')) {
    t.erase(0, t.find_first_not_of(" \t"));
    if (!t.empty() && std::stoi(t, nullptr, 0) >= 8 && std::stoi(t, nullptr, 0) <= 15) return true;
  }
  return false;
}

struct Accepted {
  std::mutex mu;
  std::vector<QuicConnPtr> conns;
  QuicConnPtr Last() {
    std::lock_guard g(mu);
    return conns.empty() ? nullptr : conns.back();
  }
  size_t Size() {
    std::lock_guard g(mu);
    return conns.size();
  }
};

constexpr size_t kEarlyBody = 256 * 1024;

// gtlsclient keeps its session and the server's parameters in files; the second run
// resumes from them and sends its request in 0-RTT, which our server takes. Against a
// listener with 0-RTT off the same files still bring an answer: the 0-RTT packets are
// dropped and the request comes again in 1-RTT.
TEST(QuicEarlyInterop, GtlsclientResumesIntoOurZeroRTT) {
  if (!testsupport::Have("gtlsclient")) GTEST_SKIP() << "gtlsclient (ngtcp2-client) not installed";
  interoptesting::Peers peers("Quic Early Interop Root");
  auto tls = peers.server;
  std::shared_ptr<Listener> listeners[2];
  Accepted accepted[2];
  std::string ports[2];
  for (int i = 0; i < 2; ++i) {
    Config sc;
    sc.Allow0RTT = i == 0;
    auto l = Listener::Listen({Udp()}, tls, sc);
    ASSERT_TRUE(l.ok());
    listeners[i] = *l;
    ports[i] = PortOf((*l)->Addr());
    rt::Spawn([listener = *l, acc = &accepted[i]]() -> rt::awaitable<void> {
      for (;;) {
        auto c = co_await listener->Accept(Background());
        if (!c.ok()) co_return;
        {
          std::lock_guard g(acc->mu);
          acc->conns.push_back(*c);
        }
        rt::Spawn(h3testing::Serve(*c, kEarlyBody));
      }
    });
  }
  std::string dir = catest::TempDir("quic-early-gtlsclient");
  Capture cap(dir + "/early.pcap", {ports[0], ports[1]});
  struct Run {
    int listener;
    bool zeroRtt;  // our server took 0-RTT data
  };
  for (const Run& run : {Run{0, false}, Run{0, true}, Run{1, false}}) {
    const std::string& port = ports[run.listener];
    SCOPED_TRACE(std::string(run.listener == 0 ? "0-RTT on" : "0-RTT off") + (run.zeroRtt ? ", resumed" : ""));
    size_t before = accepted[run.listener].Size();
    std::filesystem::remove(dir + "/file");
    std::string out = testsupport::ShOut("SSLKEYLOGFILE=" + dir + "/keys timeout 30 gtlsclient -q --no-quic-dump --no-http-dump "
                                         "--exit-on-all-streams-close --session-file=" + dir + "/session --tp-file=" + dir +
                                         "/tp --download=" + dir + " 127.0.0.1 " + port + " https://localhost:" + port +
                                         "/file 2>&1");
    std::error_code ec;
    EXPECT_EQ(std::filesystem::file_size(dir + "/file", ec), kEarlyBody) << out;
    ASSERT_EQ(accepted[run.listener].Size(), before + 1);
    QuicConnPtr c = accepted[run.listener].Last();
    EXPECT_EQ(c->Used0RTT(), run.zeroRtt);
    EXPECT_EQ(c->Core().Stats().EarlyPackets > 0, run.zeroRtt);
  }
  cap.Stop();
  for (auto& l : listeners) l->Close();
  if (cap.Running()) {
    // On the wire: 0-RTT packets carried the request to both listeners (the second run's
    // and the third's), decrypted with gtlsclient's key log.
    auto frames = ZeroRttFrames(cap, dir + "/keys");
    EXPECT_TRUE(HasStreamFrame(frames[ports[0]])) << frames[ports[0]];
    EXPECT_TRUE(HasStreamFrame(frames[ports[1]])) << frames[ports[1]];
  }
  std::filesystem::remove_all(dir);
}

// Our client resumes from a ticket of gtlsserver and sends its request in 0-RTT
// packets; gtlsserver answers it.
TEST(QuicEarlyInterop, OurEarlyDialIsAnsweredByGtlsserver) {
  if (!testsupport::Have("gtlsserver")) GTEST_SKIP() << "gtlsserver (ngtcp2-server) not installed";
  interoptesting::Peers peers("Quic Early Interop Root");
  std::string dir = catest::TempDir("quic-early-gtlsserver");
  peers.WriteLeaf(dir);
  auto cfg = peers.client;
  // Reserved below the ephemeral range, so that nothing takes it before gtlsserver binds.
  const std::string port = std::to_string(network::testing::FreeLoopbackPort(SOCK_DGRAM));
  Capture cap(dir + "/early.pcap", {port});
  testsupport::Child server({"env", "SSLKEYLOGFILE=" + dir + "/keys", "gtlsserver", "-q", "--no-quic-dump",
                             "--no-http-dump", "127.0.0.1", port, dir + "/key.pem", dir + "/cert.pem"},
                            {.quiet = true});
  ASSERT_TRUE(testsupport::WaitUntil(
      [&] { return !network::testing::CanBindLoopback(static_cast<uint16_t>(std::stoi(port)), SOCK_DGRAM); },
      std::chrono::seconds(20)));
  Config config;
  config.SessionCache = NewSessionCache();
  auto remote = network::MakeUDPAddr({boost::asio::ip::make_address("127.0.0.1"), static_cast<uint16_t>(std::stoi(port))});
  std::string clientPort;
  for (bool early : {false, true}) {
    SCOPED_TRACE(early ? "early" : "first");
    uint64_t body = 0;
    bool used = false;
    uint64_t earlyPackets = 0;
    std::string err = rt::RunSync([&]() -> rt::awaitable<std::string> {
      network::PacketConnPtr pc = Udp();
      if (early) clientPort = PortOf(pc->LocalAddr());
      Result<QuicConnPtr> c = Error::New("not dialled");
      if (early) {
        c = co_await DialEarly(Background(), pc, remote, cfg, config);
      } else {
        c = co_await Dial(Background(), pc, remote, cfg, config);
      }
      if (!c.ok()) co_return std::string(c.error().Text());
      std::string e = co_await h3testing::Get(*c, "/4096", body);
      if (Error hs = co_await (*c)->HandshakeComplete(Background())) co_return std::string(hs.Text());
      // The ticket comes after the handshake: the first connection waits for it.
      for (int i = 0; i < 100 && !config.SessionCache->Get("localhost", clock::Now()); ++i) {
        co_await rt::Sleep(std::chrono::milliseconds(20));
      }
      used = (*c)->Used0RTT();
      earlyPackets = (*c)->Core().Stats().EarlyPackets;
      (*c)->CloseWithError(0x100, "");  // H3_NO_ERROR
      co_return e;
    }());
    EXPECT_EQ(err, "");
    EXPECT_EQ(body, 4096u);
    EXPECT_EQ(used, early);
    EXPECT_EQ(earlyPackets > 0, early);
    ASSERT_TRUE(config.SessionCache->Get("localhost", clock::Now()).has_value());
  }
  cap.Stop();
  server.Stop();
  if (cap.Running()) {
    auto frames = ZeroRttFrames(cap, dir + "/keys");
    EXPECT_TRUE(HasStreamFrame(frames[port])) << "0-RTT frames to the server: " << frames[port];
  }
  std::filesystem::remove_all(dir);
}

// NEW_TOKEN with our listener's Retry on: gtlsclient's connection goes through a Retry
// and keeps the token our server sends after the handshake in its token file. (This
// gtlsclient cannot read its token files back, its own server's tokens included, so the
// next connection's part is shown by our client, against gtlsserver below and against
// our listener in token_test.)
TEST(QuicEarlyInterop, GtlsclientKeepsOurNewToken) {
  if (!testsupport::Have("gtlsclient")) GTEST_SKIP() << "gtlsclient (ngtcp2-client) not installed";
  interoptesting::Peers peers("Quic Token Interop Root");
  auto tls = peers.server;
  Config sc;
  sc.RequireAddressValidation = true;
  auto l = Listener::Listen({Udp()}, tls, sc);
  ASSERT_TRUE(l.ok());
  std::shared_ptr<Listener> listener = *l;
  rt::Spawn([listener]() -> rt::awaitable<void> {
    for (;;) {
      auto c = co_await listener->Accept(Background());
      if (!c.ok()) co_return;
      rt::Spawn(h3testing::Serve(*c, kEarlyBody));
    }
  });
  const std::string port = PortOf(listener->Addr());
  std::string dir = catest::TempDir("quic-token-gtlsclient");
  std::string out = testsupport::ShOut("timeout 30 gtlsclient -q --no-quic-dump --no-http-dump --exit-on-all-streams-close "
                                       "--token-file=" + dir + "/token --download=" + dir + " 127.0.0.1 " + port +
                                       " https://localhost:" + port + "/file 2>&1");
  std::error_code ec;
  EXPECT_EQ(std::filesystem::file_size(dir + "/file", ec), kEarlyBody) << out;
  EXPECT_EQ(listener->RetriesSent(), 1u);
  // The PEM body is our token: the NEW_TOKEN mark and 36 sealed bytes.
  std::string hex = testsupport::ShOut("grep -v -- ----- " + dir + "/token | base64 -d | od -An -tx1 | tr -d ' \\n'");
  EXPECT_EQ(hex.size(), 74u) << hex;
  EXPECT_EQ(hex.substr(0, 2), "4e") << hex;
  listener->Close();
  std::filesystem::remove_all(dir);
}

// gtlsserver -V validates addresses: our first connection follows its Retry and keeps
// the NEW_TOKEN it sends; the next connection's Initial carries it and gets no Retry.
TEST(QuicEarlyInterop, GtlsserverNewTokenSparesOurRetry) {
  if (!testsupport::Have("gtlsserver")) GTEST_SKIP() << "gtlsserver (ngtcp2-server) not installed";
  interoptesting::Peers peers("Quic Token Interop Root");
  std::string dir = catest::TempDir("quic-token-gtlsserver");
  peers.WriteLeaf(dir);
  auto cfg = peers.client;
  // Reserved below the ephemeral range, so that nothing takes it before gtlsserver binds.
  const std::string port = std::to_string(network::testing::FreeLoopbackPort(SOCK_DGRAM));
  testsupport::Child server({"gtlsserver", "-q", "--no-quic-dump", "--no-http-dump", "-V", "127.0.0.1", port,
                             dir + "/key.pem", dir + "/cert.pem"},
                            {.quiet = true});
  ASSERT_TRUE(testsupport::WaitUntil(
      [&] { return !network::testing::CanBindLoopback(static_cast<uint16_t>(std::stoi(port)), SOCK_DGRAM); },
      std::chrono::seconds(20)));
  Config config;
  config.Tokens = NewTokenStore(1, 10);
  auto remote = network::MakeUDPAddr({boost::asio::ip::make_address("127.0.0.1"), static_cast<uint16_t>(std::stoi(port))});
  for (uint64_t retries : {1u, 0u}) {
    SCOPED_TRACE(retries);
    uint64_t body = 0, got = 0;
    std::string err = rt::RunSync([&]() -> rt::awaitable<std::string> {
      auto c = co_await Dial(Background(), Udp(), remote, cfg, config);
      if (!c.ok()) co_return std::string(c.error().Text());
      std::string e = co_await h3testing::Get(*c, "/1000", body);
      for (int i = 0; i < 100 && config.Tokens->Size("localhost") == 0; ++i) {
        co_await rt::Sleep(std::chrono::milliseconds(20));
      }
      got = (*c)->Core().Stats().Retries;
      (*c)->CloseWithError(0x100, "");
      co_return e;
    }());
    EXPECT_EQ(err, "");
    EXPECT_EQ(body, 1000u);
    EXPECT_EQ(got, retries);
    EXPECT_EQ(config.Tokens->Size("localhost"), 1u);
  }
  server.Stop();
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace core::quic
