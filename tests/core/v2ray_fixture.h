// What the tests of VLESS and VMess against v2ray share: nginx serving a
// 2 MiB body fetched with curl through a SOCKS5 port, UDP echoes, dnsmasq
// answering test.lan, a test CA with a leaf for "example.test", and the
// source ends of the relayed fetches in the core's log.
#pragma once

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "core/common/network/loopback_testing.h"
#include "core/component/ca/catest/catest.h"
#include "tests/core/core_process.h"
#include "tests/core/udp_echo.h"
#include "tests/support/child.h"
#include "tests/support/nginx.h"
#include "tests/support/shell.h"
#include "tests/support/wait.h"

namespace core_process {

// A DNS query for an A record of name (id 0x5151).
inline std::string DNSQuery(const std::string& name) {
  std::string q("\x51\x51\x01\x00\x00\x01\x00\x00\x00\x00\x00\x00", 12);
  size_t start = 0;
  while (start <= name.size()) {
    size_t dot = name.find('.', start);
    if (dot == std::string::npos) dot = name.size();
    q.push_back(static_cast<char>(dot - start));
    q += name.substr(start, dot - start);
    start = dot + 1;
  }
  q += std::string("\x00\x00\x01\x00\x01", 5);
  return q;
}

// dnsmasq on a free UDP port of 127.0.0.1, answering 10.1.2.3 for test.lan.
struct Dnsmasq {
  uint16_t port = core::network::testing::FreeLoopbackPort(SOCK_DGRAM);
  core::testsupport::Child child{{"dnsmasq", "-k", "--no-resolv", "--no-hosts", "--bind-interfaces",
                                  "--listen-address=127.0.0.1", "--port=" + std::to_string(port), "--user=root",
                                  "--address=/test.lan/10.1.2.3", "--log-facility=-"},
                                 {.quiet = true}};
  bool Ready() { return child.WaitListening(port); }
};

// nginx serving "big" (2 MiB), its SHA-256 (want), and two UDP echoes.
struct WebFixture {
  core::testsupport::Nginx web;
  uint16_t webPort = 0;
  std::string want;
  UDPEcho echo, echo2;
  void Start() {
    std::string body(2 << 20, '\0');
    for (size_t i = 0; i < body.size(); i++) body[i] = static_cast<char>((i * 2654435761u) >> 11);
    web.WriteFile("big", body);
    webPort = web.NewPort();
    ASSERT_TRUE(web.Start("server { listen 127.0.0.1:" + std::to_string(webPort) + "; root " + web.Path("") + "; }\n"));
    want = core::testsupport::ShOut("sha256sum " + web.Path("big") + " | cut -d' ' -f1");
  }
  // The SHA-256 of "big" fetched through the SOCKS5 port.
  std::string Fetch(uint16_t port) {
    return core::testsupport::ShOut("curl -s -m 20 --socks5-hostname 127.0.0.1:" + std::to_string(port) +
                                    " http://127.0.0.1:" + std::to_string(webPort) + "/big | sha256sum | cut -d' ' -f1");
  }
};

// One proxy of the core, with a mixed listener of its own routed to it.
struct ProxyEntry {
  std::string name;
  std::string proxy;  // the flow-map body after name, type and uuid
  uint16_t port = core::network::testing::FreeLoopbackPort();
};

// The core's configuration: the mixed port, then settings (top-level lines), the
// entries' mixed listeners and listeners, the entries as proxies of type with uuid,
// and rules ahead of each entry's IN-NAME rule; the rest is rejected.
inline std::string ProxiesConfig(const std::string& type, const std::string& uuid, uint16_t mixed,
                                 const std::vector<ProxyEntry>& entries, const std::string& listeners = "",
                                 const std::string& rules = "", const std::string& settings = "") {
  std::string proxies, ins, rs;
  for (const ProxyEntry& e : entries) {
    proxies += "  - {name: " + e.name + ", type: " + type + ", uuid: " + uuid + ", " + e.proxy + "}\n";
    ins += "  - {name: in-" + e.name + ", type: mixed, listen: 127.0.0.1, port: " + std::to_string(e.port) + "}\n";
    rs += "  - IN-NAME,in-" + e.name + "," + e.name + "\n";
  }
  return "mixed-port: " + std::to_string(mixed) + "\n" + settings + "listeners:\n" + ins + listeners + "proxies:\n" +
         proxies + "rules:\n" + rules + rs + "  - MATCH,REJECT\n";
}

// A test CA named caName (ca.pem, returned) and its leaf for "example.test"
// (leaf.pem, leaf.key) in the home folder.
inline std::string WriteTestCA(const Home& home, const std::string& caName) {
  const auto ca = core::catest::MakeCA(caName);
  const auto leaf = core::catest::MakeLeaf(&ca, "example.test");
  const std::string caFile = (home.path / "ca.pem").string();
  core::catest::WriteFile(caFile, ca.CertPEM());
  core::catest::WriteFile((home.path / "leaf.pem").string(), leaf.CertPEM());
  core::catest::WriteFile((home.path / "leaf.key").string(), leaf.KeyPEM());
  return caFile;
}

// The "[TCP] <source>" of every connection to 127.0.0.1:webPort in the core's
// log out: one entry when every fetch came over one proxy connection. With lines,
// also the number of such lines.
inline std::set<std::string> TCPSources(const std::string& out, uint16_t webPort, size_t* lines = nullptr) {
  std::set<std::string> sources;
  const std::string to = " --> 127.0.0.1:" + std::to_string(webPort);
  if (lines != nullptr) *lines = 0;
  for (size_t at = out.find("[TCP] "); at != std::string::npos; at = out.find("[TCP] ", at + 1)) {
    const size_t end = out.find(to, at);
    if (end == std::string::npos || out.find('\n', at) < end) continue;
    sources.insert(out.substr(at, end - at));
    if (lines != nullptr) ++*lines;
  }
  return sources;
}

// The core's log from offset `from` on, once it tells of `n` connections to
// 127.0.0.1:webPort (or as it is after 5 s): the log's own thread writes each line
// some time after the connection it tells of, so a fetch may end before its line is out.
inline std::string LogOnceConnectionsLogged(const Link& link, size_t from, uint16_t webPort, size_t n) {
  std::string out;
  core::testsupport::WaitUntil(
      [&] {
        out = link.proc.Out();
        out = from < out.size() ? out.substr(from) : std::string();
        size_t lines = 0;
        TCPSources(out, webPort, &lines);
        return lines >= n;
      },
      std::chrono::seconds(5), std::chrono::milliseconds(20));
  return out;
}

}  // namespace core_process
