// Real clients sniffed by the dispatcher on loopback: curl's Host header,
// `openssl s_client -servername`, a headless Chromium's ClientHello, and the
// QUIC Initials of ngtcp2's example client.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <vector>

#include "core/common/net/bufio.h"
#include "core/common/network/socket.h"
#include "core/common/runtime/runtime.h"
#include "core/component/sniffer/dispatcher.h"
#include "core/component/sniffer/quic.h"
#include "core/component/sniffer/testing_sender.h"

#include "tests/support/child.h"

namespace core::sniffer {
namespace {

namespace asio = boost::asio;

// Peers run quiet, each in a group of its own that goes whole when the test is done.
class Child : public testsupport::Child {
 public:
  explicit Child(std::vector<std::string> argv) : testsupport::Child(std::move(argv), {true, true}) {}
};

bool Have(const std::string& program) {
  return std::system(("command -v " + program + " >/dev/null 2>&1").c_str()) == 0;
}

Ports Only(uint16_t port) { return Ports{utils::Range<uint16_t>::New(port, port)}; }

// Accepts one connection on a loopback port, started by `client`, and runs the
// dispatcher on it; gives the record it filled.
class TCPFixture {
 public:
  TCPFixture() {
    listener_ = network::TCPListener::Listen(runtime::GetExecutor(), {asio::ip::make_address("127.0.0.1"), 0}).value();
    Config c;
    c.Enable = true;
    c.ParsePureIp = true;
    c.Sniffers[TLS] = SnifferConfig{true, Only(Port())};
    c.Sniffers[HTTP] = SnifferConfig{true, Only(Port())};
    dispatcher_ = NewDispatcher(c).first;
  }
  ~TCPFixture() { (void)listener_->Close(); }
  uint16_t Port() const { return listener_->Port(); }

  // Waits (bounded) for the client's connection and sniffs it.
  constant::MetadataPtr SniffOne(std::chrono::seconds limit = std::chrono::seconds(20)) {
    auto md = std::make_shared<constant::Metadata>();
    md->NetWork = constant::TCP;
    md->DstIP = netip::ParseAddr("127.0.0.1").value();
    md->DstPort = Port();
    auto seen = buffered_;
    auto task = [l = listener_, d = dispatcher_, md, seen]() -> network::awaitable<bool> {
      auto conn = co_await l->Accept();
      if (!conn.ok()) co_return false;
      auto buffered = net::NewBufferedConn(*conn);
      auto sniffed = co_await d->TCPSniff(buffered, md);
      bool changed = sniffed.Replaced;
      *seen = buffered->Buffered();
      (void)buffered->Close();
      co_return changed;
    };
    auto done = runtime::SpawnFuture(runtime::GetExecutor(), task());
    if (done.wait_for(limit) != std::future_status::ready) {
      (void)listener_->Close();  // ends the accept
      done.wait();
      return nullptr;
    }
    return done.get() ? md : nullptr;
  }
  // How many bytes the sniff had read ahead (and left for the relay).
  size_t Buffered() const { return *buffered_; }

 private:
  std::shared_ptr<size_t> buffered_ = std::make_shared<size_t>(0);
  std::shared_ptr<network::TCPListener> listener_;
  DispatcherPtr dispatcher_;
};

TEST(SnifferInterop, CurlHostHeader) {
  if (!Have("curl")) GTEST_SKIP() << "curl is not installed";
  TCPFixture f;
  const std::string port = std::to_string(f.Port());
  Child curl({"curl", "-s", "-o", "/dev/null", "--max-time", "10", "--resolve", "curl.example:" + port + ":127.0.0.1",
              "http://curl.example:" + port + "/path"});
  auto md = f.SniffOne();
  ASSERT_NE(md, nullptr);
  EXPECT_EQ(md->Host, "curl.example");
  EXPECT_EQ(md->SniffHost, "curl.example");
}

TEST(SnifferInterop, OpenSSLServerName) {
  if (!Have("openssl")) GTEST_SKIP() << "openssl is not installed";
  TCPFixture f;
  Child client({"sh", "-c",
                "exec openssl s_client -connect 127.0.0.1:" + std::to_string(f.Port()) +
                    " -servername tls.example </dev/null >/dev/null 2>&1"});
  auto md = f.SniffOne();
  ASSERT_NE(md, nullptr);
  EXPECT_EQ(md->Host, "tls.example");
}

std::string ChromiumPath() {
  for (const char* p : {"/usr/bin/chromium", "/usr/bin/chromium-browser"}) {
    if (std::filesystem::exists(p)) return p;
  }
  return {};
}

// Chromium's ClientHello is large (GREASE, a post-quantum key share) and is
// often written in more than one segment, so the longer peek is exercised.
TEST(SnifferInterop, ChromiumClientHello) {
  const std::string chromium = ChromiumPath();
  if (chromium.empty()) GTEST_SKIP() << "chromium is not installed";
  TCPFixture f;
  const std::string profile = ::testing::TempDir() + "sniffer-chromium-" + std::to_string(::getpid());
  std::filesystem::create_directories(profile);
  {
    Child browser({chromium, "--headless=new", "--no-sandbox", "--disable-gpu", "--no-first-run",
                   "--disable-background-networking", "--user-data-dir=" + profile,
                   "--host-resolver-rules=MAP browser.example 127.0.0.1", "--dump-dom",
                   "https://browser.example:" + std::to_string(f.Port()) + "/"});
    auto md = f.SniffOne(std::chrono::seconds(60));
    ASSERT_NE(md, nullptr);
    EXPECT_EQ(md->Host, "browser.example");
    // A post-quantum key share makes the hello well over a kilobyte.
    EXPECT_GT(f.Buffered(), 1200u);
  }
  std::filesystem::remove_all(profile);
}

// The datagrams a client sends to a loopback UDP port within the limit.
std::vector<std::vector<uint8_t>> Collect(asio::ip::udp::socket& s, size_t want, std::chrono::seconds limit) {
  std::vector<std::vector<uint8_t>> out;
  const auto end = std::chrono::steady_clock::now() + limit;
  while (out.size() < want && std::chrono::steady_clock::now() < end) {
    pollfd p{s.native_handle(), POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    std::vector<uint8_t> d(65536);
    const ssize_t n = ::recv(s.native_handle(), d.data(), d.size(), 0);
    if (n <= 0) continue;
    d.resize(static_cast<size_t>(n));
    out.push_back(std::move(d));
  }
  return out;
}

TEST(SnifferInterop, Ngtcp2ClientInitials) {
  if (!Have("gtlsclient")) GTEST_SKIP() << "ngtcp2-client is not installed";
  asio::io_context io;
  asio::ip::udp::socket sock(io, {asio::ip::make_address("127.0.0.1"), 0});
  const uint16_t port = sock.local_endpoint().port();

  Config c;
  c.Enable = true;
  c.ParsePureIp = true;
  c.Sniffers[QUIC] = SnifferConfig{true, Only(port)};
  auto d = NewDispatcher(c).first;

  std::vector<std::vector<uint8_t>> datagrams;
  {
    // "localhost" is a name, so the client sends it as the server name.
    Child client({"gtlsclient", "-q", "--timeout=3s", "localhost", std::to_string(port)});
    datagrams = Collect(sock, 2, std::chrono::seconds(10));
  }
  ASSERT_FALSE(datagrams.empty());

  auto md = std::make_shared<constant::Metadata>();
  md->NetWork = constant::UDP;
  md->DstIP = netip::ParseAddr("127.0.0.1").value();
  md->DstPort = port;
  auto inner = std::make_shared<testing::FakeSender>();
  auto sender = d->UDPSniff(testing::Datagram(datagrams[0], md), inner);
  ASSERT_NE(sender, inner);
  for (const auto& dg : datagrams) runtime::RunSync(sender->Send(testing::Datagram(dg, md)));
  Error err = runtime::RunSync(sender->DoSniff(md));
  EXPECT_TRUE(err.IsNil());
  EXPECT_EQ(md->Host, "localhost");
  EXPECT_EQ(md->SniffHost, "localhost");
  EXPECT_FALSE(md->DstIP.IsValid());
  ASSERT_EQ(inner->sent.size(), datagrams.size());  // every datagram forwarded unchanged
  for (size_t i = 0; i < datagrams.size(); ++i) EXPECT_EQ(inner->sent[i], datagrams[i]);
}

}  // namespace
}  // namespace core::sniffer
