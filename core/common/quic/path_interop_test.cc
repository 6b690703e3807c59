// Address changes against ngtcp2's gtlsclient on the namespace's loopback: the client
// moves to another local address 150 ms into an upload, with path validation of its
// own (--change-local-addr) or as a NAT rebinding would (--nat-rebinding); our server
// follows it, the upload and the answer complete, and the capture, read with the
// client's key log, shows the PATH_CHALLENGE and PATH_RESPONSE frames of the move. (An
// upload: a rebound gtlsclient that only downloads ignores what reaches its old socket
// and has nothing to send from the new one, so no server could learn of the move.)
#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <sstream>

#include "core/common/quic/endpoint.h"
#include "core/common/quic/testing/h3.h"
#include "core/common/quic/testing/interop.h"
#include "core/component/ca/catest/catest.h"
#include "core/component/ca/tls_config.h"

namespace core::quic {
namespace {
namespace rt = core::runtime;

// Source and destination ports of the packets with frames of `type`.
std::vector<std::pair<std::string, std::string>> FramePorts(const interoptesting::Capture& cap,
                                                            const std::string& keylog, int type) {
  std::vector<std::pair<std::string, std::string>> out;
  std::istringstream lines(
      cap.Fields(keylog, "quic.frame_type == " + std::to_string(type), "-e udp.srcport -e udp.dstport"));
  std::string src, dst;
  while (lines >> src >> dst) out.emplace_back(src, dst);
  return out;
}

TEST(QuicPathInterop, GtlsclientMovesMidUpload) {
  if (!testsupport::Have("gtlsclient")) GTEST_SKIP() << "gtlsclient (ngtcp2-client) not installed";
  constexpr size_t kSize = 1 << 20, kUpload = 32 << 20;
  // tshark must see each datagram alone: a segmented send reaches a loopback capture as
  // one large datagram, which it does not split into its QUIC packets (and without the
  // server's NEW_CONNECTION_ID frames it cannot read the client's packets on the new path).
  ::setenv("QUIC_GO_DISABLE_GSO", "true", 1);
  struct GsoBack {
    ~GsoBack() { ::unsetenv("QUIC_GO_DISABLE_GSO"); }
  } gsoBack;
  interoptesting::Peers peers("Quic Path Interop Root");
  auto tls = peers.server;
  auto l = Listener::Listen({interoptesting::Udp()}, tls, {});
  ASSERT_TRUE(l.ok());
  std::shared_ptr<Listener> listener = *l;
  std::mutex mu;
  std::vector<QuicConnPtr> accepted;
  std::atomic<size_t> requested{0};
  rt::Spawn([listener, &mu, &accepted, &requested]() -> rt::awaitable<void> {
    for (;;) {
      auto c = co_await listener->Accept(Background());
      if (!c.ok()) co_return;
      {
        std::lock_guard g(mu);
        accepted.push_back(*c);
      }
      rt::Spawn(h3testing::Serve(*c, kSize, [&requested](const Bytes& request) { requested = request.size(); }));
    }
  });
  const std::string port = interoptesting::PortOf(listener->Addr());
  std::string dir = catest::TempDir("quic-path-gtlsclient");
  catest::WriteFile(dir + "/upload", std::string(kUpload, 'u'));
  for (const char* how : {"", " --nat-rebinding"}) {
    SCOPED_TRACE(std::string("--change-local-addr=150ms") + how);
    std::filesystem::remove(dir + "/file");
    std::filesystem::remove(dir + "/keys");
    std::filesystem::remove(dir + "/path.pcap");  // Capture waits for the file to appear
    interoptesting::Capture cap(dir + "/path.pcap", {port});
    std::string out = testsupport::ShOut("SSLKEYLOGFILE=" + dir + "/keys timeout 60 gtlsclient -q --no-quic-dump --no-http-dump -d " + dir + "/upload "
                                         "--exit-on-all-streams-close --change-local-addr=150ms" + std::string(how) +
                                         " --download=" + dir + " 127.0.0.1 " + port + " https://localhost:" + port +
                                         "/file 2>&1");
    cap.Stop();
    std::error_code ec;
    EXPECT_EQ(std::filesystem::file_size(dir + "/file", ec), kSize) << out;
    EXPECT_GT(requested.load(), kUpload);  // the body in DATA frames, after the HEADERS
    QuicConnPtr c;
    {
      std::lock_guard g(mu);
      ASSERT_FALSE(accepted.empty());
      c = accepted.back();
    }
    EXPECT_GE(c->Core().Stats().Migrations, 1u);
    if (!cap.Running()) continue;
    // Our server's challenge on the new path, and the client's answer to it; a client
    // that validates the path itself challenges too, and our server answers.
    auto challenges = FramePorts(cap, dir + "/keys", 0x1a), responses = FramePorts(cap, dir + "/keys", 0x1b);
    auto from = [&](const std::vector<std::pair<std::string, std::string>>& v, bool server) {
      return std::count_if(v.begin(), v.end(), [&](const auto& p) { return (server ? p.first : p.second) == port; });
    };
    EXPECT_GE(from(challenges, true), 1) << out;
    EXPECT_GE(from(responses, false), 1) << out;
    if (std::string(how).empty()) {
      EXPECT_GE(from(challenges, false), 1);
      EXPECT_GE(from(responses, true), 1);
    }
  }
  listener->Close();
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace core::quic
