// Our QUIC server against ngtcp2's client (gtlsclient, HTTP/3 over GnuTLS) on
// loopback: a minimal HTTP/3 responder sends a fixed HEADERS frame and N bytes of
// DATA, which must all arrive, also when the client loses 5 % of packets each way, and
// when it starts in a version we do not speak, and when it updates its keys mid-transfer.
#include <gtest/gtest.h>

#include <boost/asio/ip/udp.hpp>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "core/common/network/loopback_testing.h"
#include "core/common/network/socket.h"
#include "core/common/quic/endpoint.h"
#include "core/common/quic/testing/h3.h"
#include "core/common/quic/testing/interop.h"
#include "core/common/runtime/runtime.h"
#include "core/component/ca/catest/catest.h"
#include "core/component/ca/cert_pool.h"
#include "core/component/ca/tls_config.h"
#include "tests/support/child.h"
#include "tests/support/link_emulator.h"
#include "tests/support/shell.h"
#include "tests/support/wait.h"

namespace core::quic {
namespace {
namespace rt = core::runtime;

constexpr size_t kBody = 4 * 1024 * 1024;

TEST(QuicInterop, GtlsclientDownloadsFromOurServer) {
  if (!testsupport::Have("gtlsclient")) GTEST_SKIP() << "gtlsclient (ngtcp2-client) not installed";
  interoptesting::Peers peers("Quic Interop Root");
  auto tls = peers.server;
  // Two listeners: a plain one, and one that validates every address with a Retry.
  std::shared_ptr<Listener> listeners[2];
  std::string ports[2];
  for (int i = 0; i < 2; ++i) {
    auto pc = network::UDPConn::Listen(rt::GetExecutor(), {boost::asio::ip::make_address("127.0.0.1"), 0});
    ASSERT_TRUE(pc.ok());
    Config sc;
    sc.RequireAddressValidation = i == 1;
    auto l = Listener::Listen({*pc}, tls, sc);
    ASSERT_TRUE(l.ok());
    std::shared_ptr<Listener> listener = *l;
    listeners[i] = listener;
    rt::Spawn([listener]() -> rt::awaitable<void> {
      for (;;) {
        auto c = co_await listener->Accept(Background());
        if (!c.ok()) co_return;
        rt::Spawn(h3testing::Serve(*c, kBody));
      }
    });
    ports[i] = listener->Addr()->String();
    ports[i] = ports[i].substr(ports[i].rfind(':') + 1);
  }
  std::string dir = catest::TempDir("quic-interop");
  const char* only = std::getenv("QUIC_INTEROP_LOSS");
  // Then a run that starts in a version we do not speak (our Version Negotiation sends
  // the client back to version 1), one that updates keys mid-transfer, and one through
  // the Retry listener.
  struct Run {
    const char* loss;
    const char* extra;
    bool retry;
  };
  for (const Run& run : {Run{"0", "", false}, Run{"0.05", "", false},
                         Run{"0", " -v 0x1a2a3a4a --preferred-versions=v1", false},
                         Run{"0", " --key-update=5ms", false}, Run{"0", "", true}}) {
    std::string loss = run.loss;
    const std::string& port = ports[run.retry ? 1 : 0];
    if (only && std::string(only) != loss) continue;
    SCOPED_TRACE(loss + run.extra + (run.retry ? " retry" : ""));
    std::filesystem::remove(dir + "/file");
    std::string cmd = std::string(only ? "timeout 40 gtlsclient --no-http-dump" : "timeout 60 gtlsclient -q --no-quic-dump --no-http-dump") + run.extra + " --exit-on-all-streams-close -t " +
                      loss + " -r " + loss + " --download=" + dir + " 127.0.0.1 " + port +
                      " https://localhost:" + port + "/file 2>&1";
    std::string out = testsupport::ShOut(cmd);
    std::error_code ec;
    auto size = std::filesystem::file_size(dir + "/file", ec);
    EXPECT_FALSE(ec) << out;
    EXPECT_EQ(size, kBody) << out;
    std::ifstream in(dir + "/file", std::ios::binary);
    std::string body((std::istreambuf_iterator<char>(in)), {});
    bool intact = body.size() == kBody;
    for (size_t i = 0; intact && i < body.size(); ++i) intact = body[i] == static_cast<char>('a' + i % 26);
    EXPECT_TRUE(intact);
  }
  for (auto& l : listeners) l->Close();
  std::filesystem::remove_all(dir);
}


TEST(QuicInterop, OurClientFetchesFromGtlsserver) {
  if (!testsupport::Have("gtlsserver")) GTEST_SKIP() << "gtlsserver (ngtcp2-server) not installed";
  interoptesting::Peers peers("Quic Interop Root");
  std::string dir = catest::TempDir("quic-gtlsserver");
  peers.WriteLeaf(dir);
  auto cfg = peers.client;
  // Our client updates its keys every 100 packets: gtlsserver answers each update
  // (several over the acknowledgements of 64 MiB).
  Config config;
  config.KeyUpdateInterval = 100;
  // The last run has the server validate addresses with Retry (1 MiB is enough there).
  struct Run {
    const char* loss;
    bool retry;
    uint64_t size;
  };
  for (const Run& run : {Run{"0", false, 67108864}, Run{"0.05", false, 67108864}, Run{"0", true, 1048576}}) {
    std::string loss = run.loss;
    SCOPED_TRACE(loss + (run.retry ? " retry" : ""));
    // Reserved below the ephemeral range, so that nothing takes it before gtlsserver binds.
    std::string port = std::to_string(network::testing::FreeLoopbackPort(SOCK_DGRAM));
    testsupport::ChildOptions quiet;
    quiet.quiet = true;
    std::vector<std::string> args = {"gtlsserver", "-q", "--no-quic-dump", "--no-http-dump",
                                     "--max-dyn-length=100000000", "-t" + loss, "-r" + loss};
    if (run.retry) args.push_back("-V");
    for (std::string a : {std::string("127.0.0.1"), port, dir + "/key.pem", dir + "/cert.pem"}) args.push_back(a);
    testsupport::Child server(args, quiet);
    ASSERT_TRUE(testsupport::WaitUntil(
        [&] { return !network::testing::CanBindLoopback(static_cast<uint16_t>(std::stoi(port)), SOCK_DGRAM); },
        std::chrono::seconds(20)));
    uint64_t body = 0, updates = 0;
    std::string err = rt::RunSync([&]() -> rt::awaitable<std::string> {
      auto pc = network::UDPConn::Listen(rt::GetExecutor(), {boost::asio::ip::make_address("127.0.0.1"), 0});
      if (!pc.ok()) co_return std::string(pc.error().Text());
      auto remote = network::MakeUDPAddr({boost::asio::ip::make_address("127.0.0.1"),
                                          static_cast<uint16_t>(std::stoi(port))});
      auto c = co_await Dial(Background(), *pc, remote, cfg, config);
      if (!c.ok()) co_return std::string(c.error().Text());
      std::string e = co_await h3testing::Get(*c, "/" + std::to_string(run.size), body);
      updates = (*c)->Core().Stats().KeyUpdates;
      (*c)->CloseWithError(0x100, "");  // H3_NO_ERROR
      co_return e;
    }());
    EXPECT_EQ(err, "");
    EXPECT_EQ(body, run.size);
    if (!run.retry) {
      EXPECT_GE(updates, 5u);
    }
  }
  std::filesystem::remove_all(dir);
}

// ---------------------------------------------------------------------------
// Through the link emulator

using interoptesting::Peers;

network::PacketConnPtr LoopbackSocket() {
  auto pc = network::UDPConn::Listen(rt::GetExecutor(), {boost::asio::ip::make_address("127.0.0.1"), 0});
  return pc.ok() ? network::PacketConnPtr(*pc) : nullptr;
}

uint16_t PortNumber(const network::AddrPtr& a) {
  std::string s = a->String();
  return static_cast<uint16_t>(std::stoi(s.substr(s.rfind(':') + 1)));
}

// 10000 datagrams from our client to our server through 1 % loss each way, with
// duplication and reordering: none arrives corrupted or twice, the receive queue
// drops none, and the missing ones are the ones the emulator dropped (each datagram
// fills a packet of its own; the Initials are told apart by size).
TEST(QuicEmulator, DatagramsMissExactlyTheEmulatorsDrops) {
  Peers peers("Quic Emulator Root");
  Config sc;
  sc.EnableDatagrams = true;
  sc.DatagramReceiveQueue = 20000;
  sc.DisablePathMTUDiscovery = true;
  Config cc = sc;
  auto spc = LoopbackSocket();
  ASSERT_TRUE(spc);
  auto l = Listener::Listen({spc}, peers.server, sc);
  ASSERT_TRUE(l.ok());
  testsupport::LinkOptions o;
  o.loss = 0.01;
  o.duplicate = 0.01;
  o.reorder = 0.01;
  o.delay = std::chrono::milliseconds(1);
  o.seed = 11;
  testsupport::LinkEmulator link("127.0.0.1", PortNumber((*l)->Addr()), o);
  constexpr uint32_t kCount = 10000;
  constexpr size_t kSize = 900;
  std::vector<int> seen(kCount, 0);
  uint64_t corrupt = 0, queueDrops = 1;
  ConnectionStats serverStats, clientStats;
  uint64_t inboxDrops = 0;
  std::string err = rt::RunSync([&]() -> rt::awaitable<std::string> {
    auto pc = LoopbackSocket();
    auto remote = network::MakeUDPAddr({boost::asio::ip::make_address("127.0.0.1"), link.Port()});
    auto c = co_await Dial(Background(), pc, remote, peers.client, cc);
    if (!c.ok()) co_return std::string(c.error().Text());
    auto s = co_await (*l)->Accept(Background());
    if (!s.ok()) co_return std::string(s.error().Text());
    QuicConnPtr server = *s;
    for (uint32_t i = 0; i < kCount; ++i) {
      Bytes d(kSize, static_cast<uint8_t>(i * 7));
      std::memcpy(d.data(), &i, 4);
      if (Error e = co_await (*c)->SendDatagram(Background(), d)) co_return std::string(e.Text());
      // The receiver keeps up: what waits in its queue is taken in turn.
      while (server->Core().DatagramReady()) {
        auto r = co_await server->ReceiveDatagram(Background());
        if (!r.ok()) co_return std::string(r.error().Text());
        uint32_t id = 0;
        std::memcpy(&id, r->data(), 4);
        Bytes want(kSize, static_cast<uint8_t>(id * 7));
        std::memcpy(want.data(), &id, 4);
        if (id >= kCount || *r != want) {
          corrupt++;
        } else {
          seen[id]++;
        }
      }
    }
    // The last ones land within a few round trips.
    for (int quiet = 0; quiet < 20;) {
      auto [ctx, cancel] = WithTimeout(Background(), std::chrono::milliseconds(50));
      auto r = co_await server->ReceiveDatagram(ctx);
      cancel();
      if (!r.ok()) {
        quiet++;
        continue;
      }
      uint32_t id = 0;
      std::memcpy(&id, r->data(), 4);
      Bytes want(kSize, static_cast<uint8_t>(id * 7));
      std::memcpy(want.data(), &id, 4);
      if (id >= kCount || *r != want) {
        corrupt++;
      } else {
        seen[id]++;
      }
    }
    queueDrops = server->Core().Stats().DatagramsDropped;
    serverStats = server->Core().Stats();
    inboxDrops = server->InboxDrops();
    clientStats = (*c)->Core().Stats();
    (*c)->CloseWithError(0, "");
    co_return std::string();
  }());
  (*l)->Close();
  ASSERT_EQ(err, "");
  EXPECT_EQ(corrupt, 0u);
  EXPECT_EQ(queueDrops, 0u);
  uint64_t got = 0;
  for (int n : seen) {
    EXPECT_LE(n, 1);
    got += static_cast<uint64_t>(n);
  }
  auto counters = link.Counters();
  uint64_t droppedDatagrams = 0;
  // Datagram packets, some with a Handshake packet in front; never an Initial (1200+).
  for (size_t n : counters.droppedSizes[0]) droppedDatagrams += n > kSize && n < 1200 ? 1 : 0;
  EXPECT_GT(droppedDatagrams, 50u);
  EXPECT_EQ(kCount - got, droppedDatagrams) << "packets dropped by the server: " << serverStats.PacketsDropped
                                            << ", by its inbox: " << inboxDrops;
}

// The path of the bulk runs: 50 ms round trip, 1 % of the datagrams reordered, and the
// loss of the run, each way.
testsupport::LinkOptions BulkPath(double loss, uint64_t seed) {
  testsupport::LinkOptions o;
  o.loss = loss;
  o.reorder = 0.01;
  o.delay = std::chrono::milliseconds(25);
  o.queueBytes = 4 << 20;
  o.seed = seed;
  return o;
}

// The bodies of the bulk runs: some 30 drops at 1 % and 70 at 5 %, each side, so the
// window is cut and regrown dozens of times. (At 5 % and 50 ms a Reno-fair controller
// holds about six datagrams in flight: 16 MiB takes two minutes there.)
// QUIC_EMULATOR_BULK (bytes) sets one size for every run, e.g. 16777216.
uint64_t BulkBody(double loss) {
  if (const char* v = std::getenv("QUIC_EMULATOR_BULK")) return std::strtoull(v, nullptr, 10);
  return loss < 0.03 ? 4 << 20 : 2 << 20;
}

TEST(QuicEmulator, OurClientFetchesFromGtlsserverThroughLossAndDelay) {
  if (!testsupport::Have("gtlsserver")) GTEST_SKIP() << "gtlsserver (ngtcp2-server) not installed";
  Peers peers("Quic Emulator Root");
  std::string dir = catest::TempDir("quic-emu-gtlsserver");
  peers.WriteLeaf(dir);
  // Each loss rate with its own gtlsserver and emulator, side by side (bound by the path).
  auto run = [&](double loss) {
    SCOPED_TRACE(loss);
    const uint64_t size = BulkBody(loss);
    const uint16_t port = network::testing::FreeLoopbackPort(SOCK_DGRAM);
    testsupport::ChildOptions quiet;
    quiet.quiet = true;
    testsupport::Child server({"gtlsserver", "-q", "--no-quic-dump", "--no-http-dump", "--max-dyn-length=100000000",
                               "127.0.0.1", std::to_string(port), dir + "/key.pem", dir + "/cert.pem"},
                              quiet);
    ASSERT_TRUE(testsupport::WaitUntil([&] { return !network::testing::CanBindLoopback(port, SOCK_DGRAM); },
                                       std::chrono::seconds(20)));
    testsupport::LinkEmulator link("127.0.0.1", port, BulkPath(loss, 21));
    uint64_t body = 0;
    std::string err = rt::RunSync([&]() -> rt::awaitable<std::string> {
      auto pc = LoopbackSocket();
      auto remote = network::MakeUDPAddr({boost::asio::ip::make_address("127.0.0.1"), link.Port()});
      Config config;
      auto c = co_await Dial(Background(), pc, remote, peers.client, config);
      if (!c.ok()) co_return std::string(c.error().Text());
      std::string e = co_await h3testing::Get(*c, "/" + std::to_string(size), body);
      (*c)->CloseWithError(0x100, "");
      co_return e;
    }());
    EXPECT_EQ(err, "");
    EXPECT_EQ(body, size);
    auto counters = link.Counters();
    EXPECT_GT(counters.dropped[1], static_cast<uint64_t>(static_cast<double>(size / 1452) * loss / 2));
    EXPECT_GT(counters.reordered[1], 0u);
  };
  std::thread light(run, 0.01);
  run(0.05);
  light.join();
  std::filesystem::remove_all(dir);
}

// gtlsclient against our server through the emulator: intact bodies at each loss.
TEST(QuicEmulator, GtlsclientDownloadsFromOurServerThroughLossAndDelay) {
  if (!testsupport::Have("gtlsclient")) GTEST_SKIP() << "gtlsclient (ngtcp2-client) not installed";
  Peers peers("Quic Emulator Root");
  std::string dir = catest::TempDir("quic-emu-gtlsclient");
  // Each loss rate through its own listener and emulator into its own folder. The runs
  // are bound by the path, not the CPU, so they go side by side.
  auto run = [&](double loss) {
    SCOPED_TRACE(loss);
    const uint64_t size = BulkBody(loss);
    auto spc = LoopbackSocket();
    ASSERT_TRUE(spc);
    auto l = Listener::Listen({spc}, peers.server, Config{});
    ASSERT_TRUE(l.ok());
    std::shared_ptr<Listener> listener = *l;
    rt::Spawn([listener, size]() -> rt::awaitable<void> {
      for (;;) {
        auto c = co_await listener->Accept(Background());
        if (!c.ok()) co_return;
        rt::Spawn(h3testing::Serve(*c, size));
      }
    });
    testsupport::LinkEmulator link("127.0.0.1", PortNumber(listener->Addr()), BulkPath(loss, 31));
    std::string into = dir + "/" + std::to_string(static_cast<int>(loss * 100));
    std::filesystem::create_directories(into);
    std::string port = std::to_string(link.Port());
    std::string out = testsupport::ShOut("timeout 300 gtlsclient -q --no-quic-dump --no-http-dump --exit-on-all-streams-close --download=" +
                                         into + " 127.0.0.1 " + port + " https://localhost:" + port + "/file 2>&1");
    std::ifstream in(into + "/file", std::ios::binary);
    std::string body((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(body.size(), size) << out;
    bool intact = body.size() == size;
    for (size_t i = 0; intact && i < body.size(); ++i) intact = body[i] == static_cast<char>('a' + i % 26);
    EXPECT_TRUE(intact);
    // Many loss events: at least half the drops the loss rate gives the body's packets.
    EXPECT_GT(link.Counters().dropped[1], static_cast<uint64_t>(static_cast<double>(size / 1452) * loss / 2));
    listener->Close();
  };
  std::thread light(run, 0.01);
  run(0.05);
  light.join();
  std::filesystem::remove_all(dir);
}

// gtlsclient against our server while the emulator moves its outgoing socket to a new
// port mid-download, as a NAT that forgot the binding does: our server follows the
// client to the new address (validating it) and the body arrives whole.
TEST(QuicEmulator, GtlsclientDownloadsFromOurServerWhileTheEmulatorRebinds) {
  if (!testsupport::Have("gtlsclient")) GTEST_SKIP() << "gtlsclient (ngtcp2-client) not installed";
  constexpr uint64_t kSize = 4 * 1024 * 1024;
  Peers peers("Quic Emulator Root");
  auto spc = LoopbackSocket();
  ASSERT_TRUE(spc);
  auto l = Listener::Listen({spc}, peers.server, Config{});
  ASSERT_TRUE(l.ok());
  std::shared_ptr<Listener> listener = *l;
  std::mutex mu;
  std::vector<QuicConnPtr> accepted;
  rt::Spawn([listener, &mu, &accepted]() -> rt::awaitable<void> {
    for (;;) {
      auto c = co_await listener->Accept(Background());
      if (!c.ok()) co_return;
      {
        std::lock_guard g(mu);
        accepted.push_back(*c);
      }
      rt::Spawn(h3testing::Serve(*c, kSize));
    }
  });
  std::string dir = catest::TempDir("quic-emu-rebind");
  testsupport::LinkOptions o;
  o.delay = std::chrono::milliseconds(10);
  o.rate = 4 << 20;  // about a second for the body: the move lands mid-transfer
  o.queueBytes = 1 << 20;
  testsupport::LinkEmulator link("127.0.0.1", PortNumber(listener->Addr()), o);
  const uint16_t before = link.OutgoingPort();
  std::string port = std::to_string(link.Port());
  std::string out;
  std::thread client([&] {
    out = testsupport::ShOut("timeout 60 gtlsclient -q --no-quic-dump --no-http-dump --exit-on-all-streams-close --download=" +
                             dir + " 127.0.0.1 " + port + " https://localhost:" + port + "/file 2>&1");
  });
  // The move once the body is flowing.
  for (int i = 0; i < 200 && link.Counters().forwarded[1] < 200; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  link.Rebind();
  client.join();
  EXPECT_NE(link.OutgoingPort(), before);
  std::ifstream in(dir + "/file", std::ios::binary);
  std::string body((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(body.size(), kSize) << out;
  bool intact = body.size() == kSize;
  for (size_t i = 0; intact && i < body.size(); ++i) intact = body[i] == static_cast<char>('a' + i % 26);
  EXPECT_TRUE(intact);
  {
    std::lock_guard g(mu);
    ASSERT_EQ(accepted.size(), 1u);
    EXPECT_GE(accepted[0]->Core().Stats().Migrations, 1u);
    EXPECT_EQ(PortNumber(accepted[0]->RemoteAddr()), link.OutgoingPort());
  }
  listener->Close();
  std::filesystem::remove_all(dir);
}
}  // namespace
}  // namespace core::quic
