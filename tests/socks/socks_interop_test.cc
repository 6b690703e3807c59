// Real peers on loopback: curl through our test server, and our client
// handshake against microsocks and dante.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "core/common/network/socket.h"
#include "core/common/network/loopback_testing.h"
#include "core/common/network/testing.h"
#include "core/transport/socks5/socks5.h"
#include "tests/support/child.h"

namespace {
namespace asio = boost::asio;
namespace fs = std::filesystem;
using core::network::awaitable;
using core::network::ConnPtr;
using core::network::IOResult;
using core::network::testing::IoThreads;

uint16_t FreePort(int type = SOCK_STREAM) { return core::network::testing::FreeLoopbackPort(type); }

using core::testsupport::Child;

// One MiB in which byte i is 'A' + (i * 31) % 53, so i = 0 gives 'A', i = 2 gives 'J' (62 % 53 =
// 9) and no byte goes past 'u'. The pattern repeats every 53 bytes, which fits no power-of-two
// block, so a block that is lost or moved on the way shows up in the comparison.
std::string MakeBody() {
  std::string b(1 << 20, '\0');
  for (size_t i = 0; i < b.size(); i++) b[i] = static_cast<char>('A' + (i * 31) % 53);
  return b;
}

// A one-page HTTP server on 127.0.0.1.
class HttpServer {
 public:
  HttpServer() : body_(MakeBody()) {
    fd_ = core::network::testing::BindLoopback(SOCK_STREAM, &port_, 64);
    thread_ = std::thread([this] { Run(); });
  }
  ~HttpServer() {
    // The shutdown makes an accept that is blocked in Run fail, which ends the loop; without it
    // the join would wait for a connection that never comes.
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  uint16_t Port() const { return port_; }
  const std::string& Body() const { return body_; }

 private:
  void Run() {
    while (!stop_) {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) break;
      std::thread([this, c] {
        std::string req;
        char buf[4096];
        // The end of the header can be split over two reads, so the search runs over all that has
        // arrived. If the peer stops sending early, the response goes out anyway.
        while (req.find("\r\n\r\n") == std::string::npos) {
          ssize_t n = ::read(c, buf, sizeof buf);
          if (n <= 0) break;
          req.append(buf, n);
        }
        std::string resp = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body_.size()) +
                           "\r\nConnection: close\r\n\r\n" + body_;
        size_t off = 0;
        while (off < resp.size()) {
          ssize_t n = ::write(c, resp.data() + off, resp.size() - off);
          if (n <= 0) break;
          off += n;
        }
        ::close(c);
      }).detach();
    }
  }
  std::string body_;
  int fd_;
  uint16_t port_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

std::string Slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

fs::path TempDir() {
  char tmpl[] = "/tmp/socks-interop-XXXXXX";
  return fs::path(::mkdtemp(tmpl));
}

// curl resolves the host itself for --socks5 and --socks4 and sends an address; with
// --socks5-hostname and --socks4a it sends the name, and the test server resolves it. The
// localhost cases therefore cover the name forms of the requests.
TEST(CurlThroughTestServer, EveryFlavour) {
  HttpServer http;
  uint16_t port = FreePort();
  Child server({SOCKS_TEST_SERVER, std::to_string(port)});
  ASSERT_TRUE(server.WaitListening(port));
  fs::path dir = TempDir();
  std::string proxy = "127.0.0.1:" + std::to_string(port);
  struct Case {
    std::string flags;
    std::string host;
  } cases[] = {
      {"--socks5 " + proxy, "127.0.0.1"},
      {"--socks5-hostname " + proxy, "localhost"},
      {"--socks5 " + proxy + " -U user:pass", "127.0.0.1"},
      {"--socks5-hostname " + proxy + " -U user:pass", "localhost"},
      {"--socks4 " + proxy, "127.0.0.1"},
      {"--socks4a " + proxy, "localhost"},
  };
  int i = 0;
  for (const auto& c : cases) {
    fs::path out = dir / ("body" + std::to_string(i++));
    std::string cmd = "curl -sS --max-time 20 " + c.flags + " -o " + out.string() + " http://" + c.host + ":" +
                      std::to_string(http.Port()) + "/";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    // Compared inside EXPECT_TRUE, so a mismatch prints the command and not two bodies of a
    // megabyte.
    EXPECT_TRUE(Slurp(out) == http.Body()) << cmd;
  }
  fs::remove_all(dir);
}

// Our client handshake, then an HTTP request through the proxy.
awaitable<std::string> FetchThrough(uint16_t proxyPort, uint16_t httpPort, std::optional<core::socks5::User> user) {
  auto ex = co_await asio::this_coro::executor;
  auto c = co_await core::network::DialTCP(ex, {asio::ip::make_address("127.0.0.1"), proxyPort});
  if (!c) co_return "dial: " + std::string(c.error().Text());
  ConnPtr conn = *c;
  auto hs = co_await core::socks5::ClientHandshake(
      conn, core::socks5::ParseAddr("127.0.0.1:" + std::to_string(httpPort)), core::socks5::CmdConnect, user);
  if (hs.err) co_return "handshake: " + std::string(hs.err.Text());
  std::string req = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
  co_await conn->Write(std::span(reinterpret_cast<const uint8_t*>(req.data()), req.size()));
  std::string resp;
  std::vector<uint8_t> buf(65536);
  for (;;) {
    // The end of the stream, which the HTTP server's close brings about, arrives as an error too,
    // so an error of either kind ends the loop. The bytes are added before the check, which keeps
    // those that come along with it.
    IOResult r = co_await conn->Read(buf);
    resp.append(reinterpret_cast<char*>(buf.data()), r.n);
    if (r.err) break;
  }
  conn->Close();
  // The body starts 4 characters on, after the blank line that ends the header. A response without
  // that line is returned whole.
  auto pos = resp.find("\r\n\r\n");
  co_return pos == std::string::npos ? resp : resp.substr(pos + 4);
}

TEST(ClientHandshakeAgainstMicrosocks, WithAndWithoutAuth) {
  HttpServer http;
  IoThreads io;
  {
    uint16_t port = FreePort();
    Child ms({"microsocks", "-i", "127.0.0.1", "-p", std::to_string(port)});
    ASSERT_TRUE(ms.WaitListening(port));
    EXPECT_TRUE(io.Run(FetchThrough(port, http.Port(), std::nullopt)) == http.Body());
  }
  {
    uint16_t port = FreePort();
    Child ms({"microsocks", "-i", "127.0.0.1", "-p", std::to_string(port), "-u", "alice", "-P", "s3cret"});
    ASSERT_TRUE(ms.WaitListening(port));
    EXPECT_TRUE(io.Run(FetchThrough(port, http.Port(), core::socks5::User{"alice", "s3cret"})) == http.Body());
    // The expected texts are the client's own error wording behind the prefix from FetchThrough; a
    // change to either must be made here too.
    EXPECT_EQ(io.Run(FetchThrough(port, http.Port(), core::socks5::User{"alice", "wrong"})),
              "handshake: rejected username/password");
    EXPECT_EQ(io.Run(FetchThrough(port, http.Port(), std::nullopt)), "handshake: SOCKS need auth");
  }
}

// UDP ASSOCIATE: one datagram to a local echo through the proxy and back.
awaitable<std::string> UdpEcho(uint16_t proxyPort, uint16_t echoPort, core::socks5::User user) {
  auto ex = co_await asio::this_coro::executor;
  auto c = co_await core::network::DialTCP(ex, {asio::ip::make_address("127.0.0.1"), proxyPort});
  if (!c) co_return "dial";
  // A UDP association lasts only as long as the TCP connection that asked for it, so control stays
  // open until the reply is decoded.
  ConnPtr control = *c;
  // Bound before the handshake, because the request names the address the datagrams will come
  // from.
  auto udp = core::network::UDPConn::Listen(ex, {asio::ip::make_address("127.0.0.1"), 0});
  auto local = core::socks5::ParseAddrToSocksAddr((*udp)->LocalAddr().get());
  auto hs = co_await core::socks5::ClientHandshake(control, local, core::socks5::CmdUDPAssociate, user);
  if (hs.err) co_return "handshake: " + std::string(hs.err.Text());
  // The datagram goes to this address of the proxy and not to the echo; the echo's address travels
  // in the header that EncodeUDPPacket puts before the payload.
  auto relay = hs.bound.UDPAddr();
  if (!relay) co_return "bound address " + hs.bound.String();
  std::string payload = "ping through dante";
  auto pkt = core::socks5::EncodeUDPPacket(core::socks5::ParseAddr("127.0.0.1:" + std::to_string(echoPort)).Bytes(),
                                           std::span(reinterpret_cast<const uint8_t*>(payload.data()), payload.size()));
  co_await (*udp)->WriteTo(*pkt, relay);
  (*udp)->SetReadDeadline(core::clock::Now() + std::chrono::seconds(10));
  std::vector<uint8_t> buf(2048);
  // With the deadline above, a lost datagram ends as a "read: " text after ten seconds instead of
  // a hang.
  auto r = co_await (*udp)->ReadFrom(buf);
  if (r.err) co_return "read: " + std::string(r.err.Text());
  auto dec = core::socks5::DecodeUDPPacket(std::span(buf.data(), r.n));
  if (dec.err) co_return "decode: " + std::string(dec.err.Text());
  // The sender named in the reply's header, so the result also shows whose answer the proxy passed
  // on.
  std::string from = core::socks5::AddrString(dec.addr);
  control->Close();
  (*udp)->Close();
  co_return from + " " + std::string(dec.payload.begin(), dec.payload.end());
}

// A system account for dante's username method, for this run only: a name
// of its own (tests run in parallel), a random password, no shell, no home,
// expired for every login that checks expiry; removed on every way out.
class TestAccount {
 public:
  TestAccount() : name_("socksio" + std::to_string(::getpid())) {
    std::ifstream rnd("/dev/urandom", std::ios::binary);
    unsigned char b[12];
    rnd.read(reinterpret_cast<char*>(b), sizeof b);
    static const char* hex = "0123456789abcdef";
    // Two hex digits for each byte, so 0xa7 gives "a7" and 12 bytes give 24 characters. They are
    // digits and letters only, so the password cannot break the quoting of the echo command below.
    for (unsigned char c : b) password_ += {hex[c >> 4], hex[c & 15]};
    ok_ = std::system(("useradd -M -s /usr/sbin/nologin -e 1970-01-02 " + name_).c_str()) == 0;
    // Kept apart from ok_: when useradd works and chpasswd fails, ok_ turns false, but the account
    // exists and the destructor must still delete it.
    created_ = ok_;
    if (ok_) ok_ = std::system(("echo '" + name_ + ":" + password_ + "' | chpasswd").c_str()) == 0;
  }
  ~TestAccount() {
    // If useradd failed, for instance because the name was taken, nothing is deleted, so an
    // account made by someone else stays.
    if (created_) std::system(("userdel " + name_ + " >/dev/null 2>&1").c_str());
  }
  bool ok() const { return ok_; }
  const std::string& name() const { return name_; }
  const std::string& password() const { return password_; }

 private:
  std::string name_, password_;
  bool ok_ = false, created_ = false;
};

void RunAgainstDante(const std::string& userName, const std::string& password);

bool AccountExists(const std::string& name) { return std::system(("id " + name + " >/dev/null 2>&1").c_str()) == 0; }

TEST(ClientHandshakeAgainstDante, UsernameMethodAndUdpAssociate) {
  if (::getuid() != 0) GTEST_SKIP() << "dante's username method checks a system user; needs root";
  std::string accountName;
  {
    // The block ends the account's life before the check below. A failed ASSERT in RunAgainstDante
    // returns from that function only, so the check still runs.
    TestAccount account;
    accountName = account.name();
    ASSERT_TRUE(account.ok()) << "could not create " << account.name();
    RunAgainstDante(account.name(), account.password());
  }
  EXPECT_FALSE(AccountExists(accountName)) << "the test account was left behind";
}

void RunAgainstDante(const std::string& userName, const std::string& password) {
  HttpServer http;
  // A UDP echo on loopback.
  int echo = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in ea{};
  ea.sin_family = AF_INET;
  ea.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(echo, reinterpret_cast<sockaddr*>(&ea), sizeof ea);
  socklen_t elen = sizeof ea;
  ::getsockname(echo, reinterpret_cast<sockaddr*>(&ea), &elen);
  uint16_t echoPort = ntohs(ea.sin_port);
  std::thread echoThread([echo] {
    char buf[2048];
    sockaddr_in from{};
    socklen_t fl = sizeof from;
    ssize_t n = ::recvfrom(echo, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fl);
    if (n > 0) ::sendto(echo, buf, n, 0, reinterpret_cast<sockaddr*>(&from), fl);
  });

  fs::path dir = TempDir();
  uint16_t port = FreePort();
  // The stream is a temporary, so the file is flushed and closed at the end of this statement,
  // before danted reads it. The username method checks system accounts, hence the one the caller
  // made; udpreply lets the echo's answer back to the client.
  std::ofstream(dir / "danted.conf") << "logoutput: " << (dir / "danted.log").string() << "\n"
                                     << "internal: 127.0.0.1 port = " << port << "\n"
                                     << "external: 127.0.0.1\n"
                                     << "socksmethod: username\n"
                                     << "clientmethod: none\n"
                                     << "user.privileged: root\n"
                                     << "user.unprivileged: nobody\n"
                                     << "client pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }\n"
                                     << "socks pass { from: 127.0.0.0/8 to: 0.0.0.0/0 "
                                        "command: connect udpassociate udpreply }\n";
  {
    // Without -D danted stays in the foreground, so the child's process ID is the server's own.
    // The block stops it before its directory is removed.
    Child dante({"/usr/sbin/danted", "-f", (dir / "danted.conf").string(), "-p", (dir / "danted.pid").string()});
    ASSERT_TRUE(dante.WaitListening(port)) << Slurp(dir / "danted.log");
    IoThreads io;
    core::socks5::User user{userName, password};
    EXPECT_TRUE(io.Run(FetchThrough(port, http.Port(), user)) == http.Body()) << Slurp(dir / "danted.log");
    EXPECT_EQ(io.Run(FetchThrough(port, http.Port(), core::socks5::User{userName, "nope"})),
              "handshake: rejected username/password");
    EXPECT_EQ(io.Run(UdpEcho(port, echoPort, user)), "127.0.0.1:" + std::to_string(echoPort) + " ping through dante")
        << Slurp(dir / "danted.log");
  }
  ::shutdown(echo, SHUT_RDWR);
  ::close(echo);
  echoThread.join();
  fs::remove_all(dir);
}

}  // namespace
