// The HTTP inbound of the real core, with curl as the client and nginx (or a raw
// target) behind DIRECT: who the user of a request is, what a Host value may
// name, and how request heads and upgrade requests are read.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <string>
#include <thread>

#include "core/common/network/loopback_testing.h"
#include "tests/core/core_process.h"
#include "tests/support/nginx.h"
#include "tests/support/shell.h"

namespace http_inbound_test {

using core_process::Home;
using core_process::Link;

std::string Port(uint16_t p) { return std::to_string(p); }

// curl through the HTTP proxy on the mixed port: the body, then what -w prints.
std::string Curl(uint16_t proxy, const std::string& args) {
  return core::testsupport::ShOut("curl -s -m 10 -x http://127.0.0.1:" + Port(proxy) + " " + args + " 2>&1");
}

// Sends bytes to the port and reads until it closes.
std::string Exchange(uint16_t port, const std::string& bytes) {
  int fd = core::network::testing::ConnectLoopback(port, 5);
  if (fd < 0) return "<no connection>";
  ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) out.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return out;
}

std::vector<std::string> Statuses(const std::string& out) {
  std::vector<std::string> s;
  for (size_t at = out.find("HTTP/1.1 "); at != std::string::npos; at = out.find("HTTP/1.1 ", at + 1)) {
    s.push_back(out.substr(at + 9, 3));
  }
  return s;
}

class HTTPInboundOnTheCore : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!core::testsupport::Nginx::Installed()) GTEST_SKIP() << "nginx is not installed";
    webPort_ = web_.NewPort();
    ASSERT_TRUE(web_.Start("server { listen 127.0.0.1:" + Port(webPort_) +
                           "; location / { return 200 \"page $request_uri\\n\"; } }\n"));
  }
  // The core with the given lines after the mixed port; its port.
  uint16_t StartCore(Home& home, const std::string& rest) {
    const uint16_t mixed = core::network::testing::FreeLoopbackPort();
    home.Write("config.yaml", "mixed-port: " + Port(mixed) + "\n" + rest);
    link_ = std::make_unique<Link>("h");
    EXPECT_TRUE(link_->Start(home.path, mixed));
    return mixed;
  }
  std::string Url(const std::string& path) const { return "http://127.0.0.1:" + Port(webPort_) + path; }

  core::testsupport::Nginx web_;
  uint16_t webPort_ = 0;
  std::unique_ptr<Link> link_;
};

// Without users, a Basic name sent by the client is no user: an IN-USER rule for
// it does not match. A Host value with a path is refused, not pasted in front of
// the request's path.
TEST_F(HTTPInboundOnTheCore, ClaimedNamesAndHostValuesDoNotSteerTheRequest) {
  Home home("http-inbound-open");
  const uint16_t mixed = StartCore(home, "rules:\n  - IN-USER,mallory,REJECT\n  - MATCH,DIRECT\n");
  EXPECT_EQ(Curl(mixed, "-w '%{http_code} ' -U mallory:x " + Url("/hp")), "page /hp\n200 ");
  const std::string authority = "127.0.0.1:" + Port(webPort_);
  EXPECT_EQ(Curl(mixed, "-w '%{http_code} ' -H 'Host: " + authority + "/evil' " + Url("/hp")), "400 ");
  EXPECT_EQ(Curl(mixed, "-w '%{http_code} ' -H 'Host: " + authority + "' " + Url("/hp")), "page /hp\n200 ");
  // A head over 64 KiB is answered 431 and goes nowhere.
  EXPECT_EQ(Curl(mixed, "-w '%{http_code} ' -H 'X-Big: " + std::string(70 << 10, 'a') + "' " + Url("/big")),
            "431 ");
  EXPECT_EQ(web_.AccessLog(2).size(), 2u);
  EXPECT_EQ(link_->Close(), 0);
}

// After one valid login, a request on the same connection with a wrong password
// is refused, not served and routed as the name it claims.
TEST_F(HTTPInboundOnTheCore, AFailedLoginOnATrustedConnectionIsNotServed) {
  Home home("http-inbound-users");
  const uint16_t mixed = StartCore(home,
                                   "authentication:\n  - \"alice:s3cret\"\n"
                                   "rules:\n  - IN-USER,alice,DIRECT\n  - MATCH,REJECT\n");
  auto request = [&](const std::string& path, const std::string& credentials, bool keepAlive) {
    return "GET " + Url(path) + " HTTP/1.1\r\nHost: 127.0.0.1:" + Port(webPort_) + "\r\n" +
           (keepAlive ? "Proxy-Connection: keep-alive\r\n" : "") + "Proxy-Authorization: Basic " + credentials +
           "\r\n\r\n";
  };
  // alice:s3cret, then alice:wrong.
  const std::string out =
      Exchange(mixed, request("/first", "YWxpY2U6czNjcmV0", true) + request("/second", "YWxpY2U6d3Jvbmc=", false));
  EXPECT_EQ(Statuses(out), (std::vector<std::string>{"200", "403"})) << out;
  EXPECT_EQ(out.find("page /second"), std::string::npos) << out;
  EXPECT_EQ(Curl(mixed, "-w '%{http_code} ' -U alice:s3cret " + Url("/curl")), "page /curl\n200 ");
  EXPECT_EQ(Curl(mixed, "-w '%{http_code} ' -U alice:wrong " + Url("/curl")), "403 ");
  EXPECT_EQ(web_.AccessLog(2).size(), 2u);
  EXPECT_EQ(link_->Close(), 0);
}

// An upgrade request reaches a raw target behind DIRECT at once, its body as the
// client sends it; the target's 101 and what follows come back.
TEST_F(HTTPInboundOnTheCore, UpgradeRequestIsStreamedToTheTarget) {
  int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(server, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(::listen(server, 1), 0);
  timeval wait{15, 0};  // accept gives up too, should the core never dial
  ::setsockopt(server, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  socklen_t len = sizeof sa;
  ::getsockname(server, reinterpret_cast<sockaddr*>(&sa), &len);
  const uint16_t target = ntohs(sa.sin_port);
  std::promise<void> headSeen;
  std::thread serve([&] {
    int c = ::accept(server, nullptr, nullptr);
    if (c < 0) return;
    timeval tv{10, 0};
    ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string got;
    char buf[4096];
    bool signalled = false;
    for (ssize_t n; (n = ::recv(c, buf, sizeof buf, 0)) > 0;) {
      got.append(buf, static_cast<size_t>(n));
      const size_t end = got.find("\r\n\r\n");
      if (end == std::string::npos) continue;
      if (!signalled) headSeen.set_value();
      signalled = true;
      if (got.size() >= end + 4 + 5) break;
    }
    const std::string answer = "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: echo\r\n\r\n" +
                               got.substr(got.size() >= 5 ? got.size() - 5 : 0);
    ::send(c, answer.data(), answer.size(), MSG_NOSIGNAL);
    ::close(c);
  });
  Home home("http-inbound-upgrade");
  const uint16_t mixed = StartCore(home, "rules:\n  - MATCH,DIRECT\n");
  int fd = core::network::testing::ConnectLoopback(mixed, 10);
  ASSERT_GE(fd, 0);
  const std::string authority = "127.0.0.1:" + Port(target);
  const std::string head = "POST http://" + authority + "/chat HTTP/1.1\r\nHost: " + authority +
                           "\r\nConnection: Upgrade\r\nUpgrade: echo\r\nContent-Length: 5\r\n\r\n";
  ::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
  const bool arrived = headSeen.get_future().wait_for(std::chrono::seconds(5)) == std::future_status::ready;
  ::send(fd, "hello", 5, MSG_NOSIGNAL);
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) out.append(buf, static_cast<size_t>(n));
  ::close(fd);
  serve.join();
  ::close(server);
  EXPECT_TRUE(arrived) << "the head waited for the body";
  EXPECT_EQ(out.rfind("HTTP/1.1 101 Switching Protocols\r\n", 0), 0u) << out;
  EXPECT_EQ(out.size() >= 5 ? out.substr(out.size() - 5) : out, "hello") << out;
  EXPECT_EQ(link_->Close(), 0);
}

}  // namespace http_inbound_test
