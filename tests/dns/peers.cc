#include "tests/dns/peers.h"

#include "core/common/network/loopback_testing.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

namespace dnstest {
namespace fs = std::filesystem;

std::optional<std::vector<uint8_t>> UdpExchange(uint16_t port, const std::vector<uint8_t>& query, int timeoutMs) {
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) return std::nullopt;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::optional<std::vector<uint8_t>> out;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::send(fd, query.data(), query.size(), 0) == static_cast<ssize_t>(query.size())) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, timeoutMs) == 1) {
      std::vector<uint8_t> buf(65535);
      ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
      if (n > 0) {
        buf.resize(static_cast<size_t>(n));
        out = std::move(buf);
      }
    }
  }
  ::close(fd);
  return out;
}

uint16_t FreePort() {
  // Free for both UDP and TCP, and outside the ephemeral range.
  return core::network::testing::FreeLoopbackPort();
}

namespace {

// A minimal query for a.test A, used to see whether the server answers.
std::vector<uint8_t> Probe() {
  return {0x42, 0x42, 1, 0, 0, 1, 0, 0, 0, 0, 0, 0, 1, 'a', 4, 't', 'e', 's', 't', 0, 0, 1, 0, 1};
}

void Write(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

}  // namespace

Server::Server(Kind kind, std::optional<Tls> tls) : kind_(kind) {
  char tmpl[] = "/tmp/dnstest.XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return;
  dir_ = tmpl;
  port_ = FreePort();
  std::string p = std::to_string(port_);
  std::string big;
  if (kind_ == Kind::kDnsdist) {
    backend_ = std::make_unique<Server>(Kind::kDnsmasq);
    if (!backend_->Ok()) return;
    Write(dir_ + "/dnsdist.conf", "setLocal(\"127.0.0.1:" + p + "\")\nnewServer({address=\"127.0.0.1:" +
                                      std::to_string(backend_->Port()) +
                                      "\"})\naddAction(AllRule(), TCAction())\nsetSecurityPollSuffix(\"\")\n");
  } else if (kind_ == Kind::kDnsmasq) {
    for (int i = 1; i <= 60; ++i) big += "address=/big.test/198.51.100." + std::to_string(i) + "\n";
    Write(dir_ + "/dnsmasq.conf",
          "port=" + p +
              "\nlisten-address=127.0.0.1\nbind-interfaces\nno-resolv\nno-hosts\nno-negcache\n"
              "address=/a.test/192.0.2.1\naddress=/a.test/2001:db8::1\naddress=/fb.test/203.0.113.50\n"
              "host-record=c-target.test,192.0.2.3\ncname=c.test,c-target.test\n"
              "mx-host=m.test,mail.a.test,10\n"
              "txt-record=t.test,\"hello world\",\"second\"\n" +
              big);
  } else {
    std::string tlsConf;
    if (tls) {
      do tlsPort_ = FreePort();
      while (tlsPort_ == port_);
      Write(dir_ + "/cert.pem", tls->certPem);
      Write(dir_ + "/key.pem", tls->keyPem);
      tlsConf = "  interface: 127.0.0.1@" + std::to_string(tlsPort_) + (tls->https ? "\n  https-port: " : "\n  tls-port: ") + std::to_string(tlsPort_) +
                "\n  tls-service-pem: \"" + dir_ + "/cert.pem\"\n  tls-service-key: \"" + dir_ + "/key.pem\"\n";
    }
    for (int i = 1; i <= 60; ++i) big += "  local-data: \"big.test. 60 IN A 198.51.100." + std::to_string(i) + "\"\n";
    Write(dir_ + "/unbound.conf",
          "server:\n  interface: 127.0.0.1@" + p + "\n" + tlsConf + "  port: " + p +
              "\n  do-daemonize: no\n  chroot: \"\"\n  username: \"\"\n  directory: \"" + dir_ +
              "\"\n  pidfile: \"\"\n  use-syslog: no\n  logfile: \"" + dir_ +
              "/unbound.log\"\n  verbosity: 0\n  module-config: \"iterator\"\n  num-threads: 1\n"
              // Room for the parallel-query tests' connections: with fewer than half
              // of its TCP slots free, unbound cuts the wait for a query to 200 ms,
              // which a TLS handshake on a loaded machine can outlast.
              "  incoming-num-tcp: 100\n"
              // Nothing outside test. is ever looked up elsewhere.
              "  local-zone: \".\" refuse\n  do-not-query-address: 0.0.0.0/0\n  do-not-query-address: ::/0\n"
              "  local-zone: \"test.\" static\n"
              "  local-data: \"test. 3600 IN SOA ns.test. host.test. 1 2 3 4 900\"\n"
              "  local-data: \"a.test. 300 IN A 192.0.2.1\"\n"
              "  local-data: \"a.test. 300 IN AAAA 2001:db8::1\"\n"
              "  local-data: \"c.test. 300 IN CNAME a.test.\"\n"
              "  local-data: \"fb.test. 300 IN A 198.51.100.50\"\n"
              "  local-data: \"m.test. 300 IN MX 10 mail.a.test.\"\n"
              "  local-data: \"t.test. 300 IN TXT \\\"hello world\\\" \\\"second\\\"\"\n"
              "  local-data: \"s.test. 300 IN HTTPS 1 . alpn=h2,h3 ipv4hint=192.0.2.7 "
              "ech=AAMBAgM= ipv6hint=2001:db8::7\"\n" +
              big);
  }
  ok_ = Start();
}

Server::~Server() {
  child_.reset();
  if (!dir_.empty()) {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
}

bool Server::Start() {
  if (port_ == 0) return false;
  if (kind_ == Kind::kDnsdist) {
    child_.emplace(std::vector<std::string>{"dnsdist", "-C", dir_ + "/dnsdist.conf", "--supervised", "--disable-syslog"});
  } else if (kind_ == Kind::kDnsmasq) {
    child_.emplace(std::vector<std::string>{"dnsmasq", "-k", "-C", dir_ + "/dnsmasq.conf", "--pid-file=" + dir_ + "/pid",
                                            "--log-facility=" + dir_ + "/dnsmasq.log"});
  } else {
    child_.emplace(std::vector<std::string>{"unbound", "-d", "-c", dir_ + "/unbound.conf"});
  }
  // Starting up: poll until it answers (bounded to 10 s).
  for (int i = 0; i < 200; ++i) {
    if (UdpExchange(port_, Probe(), 50)) return true;
    // A refused probe returns at once: pace the next one.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

namespace {

// Whether 127.0.0.1:port can be bound again for UDP and for TCP (address reuse
// on, as the servers set it, so a TIME_WAIT left by the old server is no hindrance).
bool Bindable(uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  for (int type : {SOCK_DGRAM, SOCK_STREAM}) {
    const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    const bool ok = ::bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    if (!ok) return false;
  }
  return true;
}

}  // namespace

bool Server::Restart() {
  child_.reset();
  // The stopped server's helper processes (dnsmasq serves each TCP connection
  // in a forked child holding the listening sockets) may linger a moment after
  // it: wait, bounded to 10 s, until the port is free before starting again.
  for (int i = 0; i < 1000 && !Bindable(port_); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ok_ = Start();
  return ok_;
}

}  // namespace dnstest
