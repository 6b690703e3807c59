// Real peers on loopback: curl speaks SOCKS5 to a small acceptor that builds
// the metadata and hands each connection to the tunnel, which routes it to
// DIRECT (the real socket dialer) and on to a local HTTP server.
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/ip/address.hpp>
#include <cstdio>
#include <string>
#include <cstdint>
#include <thread>

#include "core/adapter/inbound/inbound.h"
#include "core/adapter/outbound/builtin.h"
#include "core/common/network/loopback_testing.h"
#include "core/common/network/pipes.h"
#include "core/common/network/socket.h"
#include "core/common/runtime/runtime.h"
#include "core/transport/socks5/socks5.h"
#include "core/tunnel/statistic/testing.h"
#include "core/tunnel/testing.h"
#include "core/tunnel/tunnel.h"
#include "tests/tunnel/fixture.h"
#include "tests/support/http_server.h"
#include "tests/support/wait.h"

namespace core {
namespace {

using testsupport::HttpServer;

// Open descriptors, not counting the empty splice pipes kept for reuse.
size_t OpenFds() {
  network::DropSparePipes();
  size_t n = 0;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    while (::readdir(d) != nullptr) ++n;
    ::closedir(d);
  }
  return n;
}

using World = tunnel::testing::SocksTunnel;

TEST(TunnelEndToEnd, CurlThroughSocksTunnelAndDirect) {
  std::string body(200000, '\0');
  for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>('a' + i % 26);
  HttpServer http(body);
  World w;
  char tmpl[] = "/tmp/tunnel-interop-XXXXXX";
  std::string dir = ::mkdtemp(tmpl);
  std::string out = dir + "/body";
  std::string cmd = "curl -sS --max-time 20 --socks5 127.0.0.1:" + std::to_string(w.port) + " -o " + out +
                    " http://127.0.0.1:" + std::to_string(http.Port()) + "/";
  auto evs = tunnel::testing::CaptureLog([&] { ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd; });
  std::string got;
  if (FILE* f = std::fopen(out.c_str(), "rb")) {
    char buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) got.append(buf, n);
    std::fclose(f);
  }
  std::remove(out.c_str());
  ::rmdir(dir.c_str());
  EXPECT_TRUE(got == body);
  // Download counts the whole response; upload the request curl sent.
  auto [up, down] = w.manager.Total();
  EXPECT_GT(down, static_cast<int64_t>(body.size()));
  EXPECT_GT(up, 0);
  EXPECT_EQ(w.manager.TotalTraffic(true), std::make_pair(int64_t{0}, int64_t{0}));
  auto info = tunnel::testing::Lines(evs, log::LogLevel::Info);
  ASSERT_EQ(info.size(), 1u);
  std::string want = " --> 127.0.0.1:" + std::to_string(http.Port()) + " doesn't match any rule using DIRECT";
  EXPECT_EQ(info[0].rfind("[TCP] 127.0.0.1:", 0), 0u) << info[0];
  EXPECT_EQ(info[0].substr(info[0].size() - want.size()), want) << info[0];
}

TEST(TunnelEndToEnd, ThousandConnectionsLeaveNoDescriptor) {
  HttpServer http("ok");
  World w;
  // Warm up so that lazily opened descriptors (timer thread, pools) exist.
  auto fetch = [&] {
    int s = network::testing::ConnectLoopback(w.port);
    ASSERT_GE(s, 0);
    uint8_t greet[] = {5, 1, 0};
    ASSERT_EQ(::write(s, greet, 3), 3);
    uint8_t rep[64];
    ASSERT_EQ(::read(s, rep, 2), 2);
    uint16_t p = http.Port();
    uint8_t req[] = {5, 1, 0, 1, 127, 0, 0, 1, static_cast<uint8_t>(p >> 8), static_cast<uint8_t>(p)};
    ASSERT_EQ(::write(s, req, sizeof req), static_cast<ssize_t>(sizeof req));
    ASSERT_EQ(::read(s, rep, 10), 10);
    std::string get = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
    ASSERT_EQ(::write(s, get.data(), get.size()), static_cast<ssize_t>(get.size()));
    std::string resp;
    char buf[1024];
    ssize_t n;
    while ((n = ::read(s, buf, sizeof buf)) > 0) resp.append(buf, static_cast<size_t>(n));
    ::close(s);
    ASSERT_NE(resp.find("\r\n\r\nok"), std::string::npos);
  };
  for (int i = 0; i < 20; ++i) fetch();
  // Closing runs in the connections' tasks: wait (bounded) until they are done.
  auto settle = [&](size_t atMost) {
    ::core::testsupport::WaitUntil([&]() -> bool { return OpenFds() <= atMost && w.manager.Count() == 0; },
                                   std::chrono::milliseconds(20000), std::chrono::milliseconds(10));
    return OpenFds();
  };
  settle(SIZE_MAX);
  size_t before = OpenFds();
  for (int i = 0; i < 1000; ++i) fetch();
  EXPECT_LE(settle(before), before);
  EXPECT_EQ(w.manager.Count(), 0u);
}

}  // namespace
}  // namespace core

namespace core {
namespace {

std::string ReadFile(const std::string& path) {
  std::string out;
  if (FILE* f = std::fopen(path.c_str(), "rb")) {
    char buf[1 << 16];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    std::fclose(f);
  }
  return out;
}

// socat serves the far end: it sends 100 MiB of random bytes and stores what
// it receives until our half-close; both directions must arrive byte-exact.
TEST(TunnelEndToEnd, SocatHundredMiBBothWaysWithHalfClose) {
  char tmpl[] = "/tmp/tunnel-socat-XXXXXX";
  std::string dir = ::mkdtemp(tmpl);
  const size_t kSize = 100u << 20;
  std::string s2c = dir + "/s2c.bin", c2s = dir + "/c2s.bin", got = dir + "/got.bin";
  ASSERT_EQ(std::system(("head -c " + std::to_string(kSize) + " /dev/urandom > " + s2c).c_str()), 0);
  ASSERT_EQ(std::system(("head -c " + std::to_string(kSize) + " /dev/urandom > " + c2s).c_str()), 0);
  uint16_t port = network::testing::FreeLoopbackPort();
  std::string cmd = "socat TCP-LISTEN:" + std::to_string(port) + ",bind=127.0.0.1,reuseaddr 'SYSTEM:cat " + s2c +
                    " & cat > " + got + "; wait' & echo $! > " + dir + "/pid";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  // socat accepts one connection only: look for its listening socket
  // without connecting to it.
  std::string listening = "ss -Hltn 'sport = :" + std::to_string(port) + "' | grep -q LISTEN";
  ::core::testsupport::WaitUntil([&]() -> bool { return std::system(listening.c_str()) == 0; },
                                 std::chrono::milliseconds(5000), std::chrono::milliseconds(10));
  World w;
  int s = network::testing::ConnectLoopback(w.port, 60);
  ASSERT_GE(s, 0);
  uint8_t greet[] = {5, 1, 0};
  ASSERT_EQ(::write(s, greet, 3), 3);
  uint8_t rep[16];
  ASSERT_EQ(::read(s, rep, 2), 2);
  uint8_t req[] = {5, 1, 0, 1, 127, 0, 0, 1, static_cast<uint8_t>(port >> 8), static_cast<uint8_t>(port)};
  ASSERT_EQ(::write(s, req, sizeof req), static_cast<ssize_t>(sizeof req));
  ASSERT_EQ(::read(s, rep, 10), 10);
  ASSERT_EQ(rep[1], 0);
  std::string upload = ReadFile(c2s);
  std::thread writer([&] {
    for (size_t off = 0; off < upload.size();) {
      ssize_t n = ::write(s, upload.data() + off, upload.size() - off);
      if (n <= 0) break;
      off += static_cast<size_t>(n);
    }
    ::shutdown(s, SHUT_WR);  // half-close: the download goes on
  });
  std::string download;
  download.reserve(kSize);
  std::vector<char> buf(1 << 20);
  for (;;) {
    ssize_t n = ::read(s, buf.data(), buf.size());
    if (n <= 0) break;
    download.append(buf.data(), static_cast<size_t>(n));
  }
  writer.join();
  ::close(s);
  std::system(("kill $(cat " + dir + "/pid) 2>/dev/null; wait").c_str());
  EXPECT_EQ(download.size(), kSize);
  EXPECT_TRUE(download == ReadFile(s2c));
  // socat has stored the upload once our half-close reached it.
  std::string stored;
  ::core::testsupport::WaitUntil([&]() -> bool { return (stored = ReadFile(got)).size() >= kSize; },
                                 std::chrono::milliseconds(5000), std::chrono::milliseconds(10));
  EXPECT_EQ(stored.size(), kSize);
  EXPECT_TRUE(stored == upload);
  auto [up, down] = w.manager.Total();
  EXPECT_EQ(up, static_cast<int64_t>(kSize));
  EXPECT_EQ(down, static_cast<int64_t>(kSize));
  std::system(("rm -rf " + dir).c_str());
}

}  // namespace
}  // namespace core
