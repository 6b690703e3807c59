// Path-MTU discovery over kernel sockets, in a network namespace of the test's own:
// on loopback the packet size reaches 1452; towards a second namespace over a veth
// pair with MTU 1400 it settles between 1340 and 1372 bytes of UDP payload (1372 is
// what 1400 leaves after the IPv4 and UDP headers), on both ends.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/ip/udp.hpp>
#include <future>
#include <thread>

#include "core/common/network/socket.h"
#include "core/common/quic/endpoint.h"
#include "core/common/runtime/runtime.h"
#include "core/component/ca/catest/catest.h"
#include "core/component/ca/cert_pool.h"
#include "core/component/ca/tls_config.h"
#include "tests/support/own_netns.h"
#include "tests/support/shell.h"

// Measures what packet size each end of a real connection settles on, first over loopback and then
// over a narrower link between two namespaces. The initializer here runs at program start, so the
// namespace is in place before the test creates links or sockets. Each case then opens sockets
// with SocketIn, connects, polls both ends' statistics until they reach the lower bound, waits to
// see that they stay in range, and moves a stream at that size. The second case depends on the
// veth pair built at the start of the test.
[[maybe_unused]] const auto* const kOwnNetns = core::testsupport::OwnNetworkNamespace();

namespace core::quic {
namespace {
namespace rt = core::runtime;
using testsupport::Sh;

// A UDP socket bound to ip:0 inside the named namespace (empty: this one).
network::PacketConnPtr SocketIn(const std::string& ns, const std::string& ip) {
  int fd = -1;
  // setns moves only the calling thread, so a short-lived thread enters the namespace and the
  // caller stays where it is. A socket keeps the namespace it was created in, which is why the
  // bind below can run on the caller's thread. The join makes fd ready to read; it is still -1 if
  // any step failed.
  std::thread([&] {
    if (!ns.empty()) {
      int nsfd = ::open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
      if (nsfd < 0 || ::setns(nsfd, CLONE_NEWNET) != 0) return;
      ::close(nsfd);
    }
    fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  }).join();
  if (fd < 0) return nullptr;
  // The asio socket takes over fd and closes it when destroyed, also when the bind fails.
  boost::asio::ip::udp::socket s(rt::GetExecutor(), boost::asio::ip::udp::v4(), fd);
  boost::system::error_code ec;
  s.bind({boost::asio::ip::make_address(ip), 0}, ec);
  if (ec) return nullptr;
  return std::make_shared<network::UDPConn>(std::move(s));
}

TEST(QuicPathMTU, LoopbackAndAVethOf1400) {
  // Named namespaces are files under /run/netns, visible outside this network namespace, so the
  // process ID keeps concurrent runs apart.
  std::string ns = "q3pmtu" + std::to_string(::getpid());
  ASSERT_TRUE(Sh("ip netns add " + ns));
  ASSERT_TRUE(Sh("ip link add q3v0 mtu 1400 type veth peer name q3v1 mtu 1400 netns " + ns));
  ASSERT_TRUE(Sh("ip addr add 10.77.3.1/24 dev q3v0 && ip link set q3v0 up"));
  ASSERT_TRUE(Sh("ip -n " + ns + " addr add 10.77.3.2/24 dev q3v1 && ip -n " + ns + " link set q3v1 up && ip -n " + ns +
                 " link set lo up"));
  auto root = catest::MakeCA("Quic PMTU Root");
  auto leaf = catest::MakeLeaf(&root, "example.test");
  auto stls = std::make_shared<ca::ServerTLSConfig>();
  stls->Certificates = {leaf.Pair({})};
  stls->NextProtos = {"x"};
  auto ctls = std::make_shared<ca::TLSConfig>();
  ctls->ServerName = "example.test";
  ctls->RootCAs = ca::CertPool::New();
  ctls->RootCAs->AddCert(root.cert);
  ctls->NextProtos = {"x"};
  struct Case {
    const char* name;
    std::string serverNs, serverIP, clientIP;
    int64_t low, high;
  } cases[] = {
      {"loopback", "", "127.0.0.1", "127.0.0.1", 1452, 1452},
      {"veth with MTU 1400", ns, "10.77.3.2", "10.77.3.1", 1340, 1372},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto spc = SocketIn(c.serverNs, c.serverIP);
    ASSERT_TRUE(spc);
    auto l = Listener::Listen({spc}, stls, Config{});
    ASSERT_TRUE(l.ok());
    int64_t sizes[2] = {0, 0};
    // Failures inside travel out as text, since gtest's ASSERT macros use a plain return, which a
    // coroutine does not allow.
    std::string err = rt::RunSync([&]() -> rt::awaitable<std::string> {
      auto pc = SocketIn("", c.clientIP);
      if (!pc) co_return std::string("no client socket");
      Config config;
      auto cl = co_await Dial(Background(), pc, (*l)->Addr(), ctls, config);
      if (!cl.ok()) co_return std::string(cl.error().Text());
      auto sv = co_await (*l)->Accept(Background());
      if (!sv.ok()) co_return std::string(sv.error().Text());
      // The search ends within a few probe timeouts; then a second more in which
      // nothing may change.
      for (int i = 0; i < 100; ++i) {
        sizes[0] = (*cl)->Core().Stats().MaxPacketSize;
        sizes[1] = (*sv)->Core().Stats().MaxPacketSize;
        // Only the lower bound ends the wait, which lasts about ten seconds at most; running out
        // is no error here, as the range checks after the run catch it.
        if (sizes[0] >= c.low && sizes[1] >= c.low) break;
        co_await rt::Sleep(std::chrono::milliseconds(100));
      }
      co_await rt::Sleep(std::chrono::seconds(1));
      sizes[0] = (*cl)->Core().Stats().MaxPacketSize;
      sizes[1] = (*sv)->Core().Stats().MaxPacketSize;
      // A stream still moves at the size found.
      auto st = co_await (*cl)->OpenStreamSync(Background());
      if (!st.ok()) co_return std::string(st.error().Text());
      std::vector<uint8_t> data(256 * 1024, 7);
      // Awaited before anyone reads, so 256 KiB must be small enough for the write to finish
      // without a reader; a larger amount would need a writer running beside the reads.
      auto w = co_await (*st)->Write(data);
      (*st)->CloseWrite();
      auto in = co_await (*sv)->AcceptStream(Background());
      if (!in.ok()) co_return std::string(in.error().Text());
      size_t got = 0;
      std::vector<uint8_t> buf(65536);
      for (;;) {
        auto r = co_await (*in)->Read(buf);
        // Counted before the error is looked at, because a read may return data along with the end
        // of the stream.
        got += r.n;
        if (r.err) break;
      }
      if (w.err || got != data.size()) co_return "stream moved " + std::to_string(got);
      (*cl)->CloseWithError(0, "");
      co_return std::string();
    }());
    (*l)->Close();
    EXPECT_EQ(err, "");
    for (int64_t s : sizes) {
      EXPECT_GE(s, c.low);
      EXPECT_LE(s, c.high);
    }
  }
  // Deleting one end of a veth pair removes the other too.
  Sh("ip link del q3v0");
  Sh("ip netns del " + ns);
}

}  // namespace
}  // namespace core::quic
