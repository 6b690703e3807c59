// Real DNS servers for cross-process tests: dnsmasq and unbound started on a free
// loopback port with a fixed zone, stopped (and their files removed) when the object
// goes; plus a plain blocking UDP exchange used only to wait for them and to capture
// raw replies.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

#include "tests/support/child.h"
#include "tests/support/shell.h"

namespace dnstest {

// A child process, stopped with SIGTERM and reaped when the object goes.
using Child = core::testsupport::Child;

// One UDP query to 127.0.0.1:port; the reply bytes, or nothing after timeoutMs.
std::optional<std::vector<uint8_t>> UdpExchange(uint16_t port, const std::vector<uint8_t>& query, int timeoutMs);

// A DNS server on 127.0.0.1 serving the names below under "test.":
//   a.test A 192.0.2.1, AAAA 2001:db8::1; m.test MX 10 mail.a.test.;
//   t.test TXT "hello world" "second"; c.test CNAME a.test.; big.test 60 A records.
// unbound also has s.test HTTPS and the SOA of test. (NXDOMAIN carries it).
// fb.test differs: unbound answers A 198.51.100.50, dnsmasq A 203.0.113.50 (so a
// test can tell which of the two answered).
class Server {
 public:
  // kDnsdist: dnsdist in front of a dnsmasq, answering TC to every UDP query.
  enum class Kind { kDnsmasq, kUnbound, kDnsdist };
  // With tls set, unbound also serves DNS over TLS with this certificate and key.
  struct Tls {
    std::string certPem, keyPem;
    // The TLS port serves DNS over HTTPS (HTTP/2, path "/dns-query") instead of DNS over TLS.
    bool https = false;
  };
  explicit Server(Kind kind, std::optional<Tls> tls = std::nullopt);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  bool Ok() const { return ok_; }
  uint16_t Port() const { return port_; }
  uint16_t TlsPort() const { return tlsPort_; }
  // Stops the server and starts it again on the same port.
  bool Restart();

 private:
  bool Start();
  Kind kind_;
  std::string dir_;
  uint16_t port_ = 0;
  uint16_t tlsPort_ = 0;
  bool ok_ = false;
  std::optional<Child> child_;
  std::unique_ptr<Server> backend_;
};

// A port free for both UDP and TCP on 127.0.0.1 (0 when none was found).
uint16_t FreePort();

// Whether a program is on the PATH.
using core::testsupport::Have;
// Runs a shell command and returns its standard output.
inline std::string Capture(const std::string& command) { return core::testsupport::ShOut(command); }

}  // namespace dnstest
