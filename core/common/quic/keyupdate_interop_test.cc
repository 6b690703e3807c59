// A key update that ngtcp2's gtlsclient starts a second after the handshake
// (--key-update=1s: one per connection; 2% simulated loss each way keeps the transfer
// going that long) while it downloads 64 MiB from our server: the body arrives whole and
// in order, and our server went to the next keys. (Our server keeps its own keys here:
// gtlsclient gives up when its update falls while one of ours awaits its first ACK.
// Several updates in 64 MiB run against gtlsserver, and, started by our server, against
// gtlsclient below.)
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>

#include "core/common/quic/endpoint.h"
#include "core/common/quic/testing/h3.h"
#include "core/common/quic/testing/interop.h"
#include "core/component/ca/catest/catest.h"
#include "core/component/ca/tls_config.h"

namespace core::quic {
namespace {
namespace rt = core::runtime;

// gtlsclient (with `flags`, under `timeout` seconds) downloads 64 MiB from our server
// (with `sc`); the body must arrive whole and in order. The key updates the server's
// connection counted.
uint64_t DownloadFromOurServer(const Config& sc, const std::string& flags, int timeout, const std::string& name) {
  constexpr size_t kSize = 64 << 20;
  interoptesting::Peers peers("Quic Key Update Interop Root");
  auto l = Listener::Listen({interoptesting::Udp()}, peers.server, sc);
  EXPECT_TRUE(l.ok());
  if (!l.ok()) return 0;
  std::shared_ptr<Listener> listener = *l;
  std::mutex mu;
  QuicConnPtr accepted;
  rt::Spawn([listener, &mu, &accepted]() -> rt::awaitable<void> {
    for (;;) {
      auto c = co_await listener->Accept(Background());
      if (!c.ok()) co_return;
      {
        std::lock_guard g(mu);
        accepted = *c;
      }
      rt::Spawn(h3testing::Serve(*c, kSize));
    }
  });
  const std::string port = interoptesting::PortOf(listener->Addr());
  std::string dir = catest::TempDir(name);
  std::string out = testsupport::ShOut("timeout " + std::to_string(timeout) + " gtlsclient -q --no-quic-dump --no-http-dump " +
                                       flags + " --exit-on-all-streams-close --download=" + dir + " 127.0.0.1 " + port +
                                       " https://localhost:" + port + "/file 2>&1");
  std::ifstream in(dir + "/file", std::ios::binary);
  std::string body((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(body.size(), kSize) << out;
  bool intact = body.size() == kSize;
  for (size_t i = 0; intact && i < body.size(); ++i) intact = body[i] == h3testing::PatternByte(i);
  EXPECT_TRUE(intact);
  uint64_t updates = 0;
  {
    std::lock_guard g(mu);
    EXPECT_TRUE(accepted);
    if (accepted) updates = accepted->Core().Stats().KeyUpdates;
  }
  listener->Close();
  std::filesystem::remove_all(dir);
  return updates;
}

TEST(QuicKeyUpdateInterop, GtlsclientUpdatesKeysDuring64MiB) {
  if (!testsupport::Have("gtlsclient")) GTEST_SKIP() << "gtlsclient (ngtcp2-client) not installed";
  EXPECT_GE(DownloadFromOurServer({}, "--key-update=1s -r 0.02 -t 0.02", 90, "quic-keyupdate-gtlsclient"), 1u);
}

// Several key updates on one connection with gtlsclient as the peer: our server starts
// one every 4096 packets it sends under a key (gtlsclient starts none here), and
// gtlsclient answers each while it downloads 64 MiB; the body arrives whole and in
// order.
TEST(QuicKeyUpdateInterop, GtlsclientAnswersOurSeveralUpdatesDuring64MiB) {
  if (!testsupport::Have("gtlsclient")) GTEST_SKIP() << "gtlsclient (ngtcp2-client) not installed";
  Config sc;
  sc.KeyUpdateInterval = 4096;
  // 64 MiB is some 48k packets: about a dozen generations.
  EXPECT_GE(DownloadFromOurServer(sc, "", 60, "quic-keyupdates-gtlsclient"), 5u);
}

}  // namespace
}  // namespace core::quic
