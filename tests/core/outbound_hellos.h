// What the VLESS and VMess outbound tests share for the hellos their TLS
// carriers send, through the core to its own listeners: tshark on loopback
// reads the name and the extension types of each hello.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "core/common/network/loopback_testing.h"
#include "core/common/utils/base64.h"
#include "core/component/ca/catest/catest.h"
#include "core/component/ech/ech.h"
#include "tests/core/core_process.h"
#include "tests/core/v2ray_fixture.h"
#include "tests/support/child.h"
#include "tests/support/nginx.h"
#include "tests/support/shell.h"
#include "tests/support/wait.h"

namespace core_process {

// The TLS options the carriers take from the entry, through the core to its own
// listeners of kind type (one port per entry, so tshark on loopback tells their
// hellos apart): "client-fingerprint" shapes the hello on tls, ws and grpc (a
// Chrome hello carries ALPS, 17513 or 17613; a Firefox one record_size_limit,
// 28, and delegated credentials, 34; the plain one none of them and no ECH
// extension), and "ech-opts" sends the real name inside ECH on tls, ws and
// grpc: the outer hello names the public name and carries the extension
// (65037), and the fetch gets through (an ECH client the server turned down
// would have ended the handshake). Every port has ECH keys, so the engine's
// server takes the handshakes, the plain client's too. proxyOptions go into
// every proxy entry (a VMess entry's alterId and cipher).
inline void CheckHellosThroughOurServer(const std::string& type, const std::string& uuid,
                                        const std::string& proxyOptions) {
  namespace lt = core::network::testing;
  auto P = [](uint16_t p) { return std::to_string(p); };
  if (!core::testsupport::Nginx::Installed()) GTEST_SKIP() << "nginx is not installed";
  if (!std::filesystem::exists("/usr/bin/tshark")) GTEST_SKIP() << "tshark is not installed";
  WebFixture f;
  f.Start();
  Home home(type + "-outbound-hellos");
  auto root = core::catest::MakeCA(type + " hellos CA");
  core::catest::LeafOptions lo;
  lo.dnsNames = {"public.test", "secret.test"};
  auto leaf = core::catest::MakeLeaf(&root, type, lo);
  home.Write("cert.pem", leaf.CertPEM());
  home.Write("key.pem", leaf.KeyPEM());
  auto key = core::ech::GenerateECHKey("public.test");
  ASSERT_TRUE(key.ok());
  home.Write("ech.pem", core::ech::MarshalECHKeysPEM({*key}));
  const std::string list = core::utils::EncodeBase64(core::ech::ECHConfigList({*key}));
  struct Row {
    ProxyEntry entry;
    uint16_t server;
    std::string sni;                      // the outer hello's name
    std::vector<std::string> has, lacks;  // extension types ("a|b": either)
  };
  const std::string tls = "tls: true, servername: secret.test, skip-cert-verify: true, " + proxyOptions;
  const std::string ws = ", network: ws, ws-opts: {path: /hs}", grpc = ", network: grpc, grpc-opts: {grpc-service-name: hs-grpc}";
  const std::string ech = "ech-opts: {enable: true, config: " + list + "}";
  // Chrome's and Firefox's hellos carry a GREASE ECH extension of their own.
  std::vector<Row> rows = {
      {{"tls-chrome", tls + "client-fingerprint: chrome"}, 0, "secret.test", {"17513|17613"}, {"28"}},
      {{"ws-firefox", tls + "client-fingerprint: firefox" + ws}, 0, "secret.test", {"28", "34"}, {"17513", "17613"}},
      {{"grpc-chrome", tls + "client-fingerprint: chrome" + grpc}, 0, "secret.test", {"17513|17613"}, {"28"}},
      {{"tls-plain", tls + "udp: false"}, 0, "secret.test", {}, {"17513", "17613", "28", "65037"}},
      {{"tls-ech", tls + ech}, 0, "public.test", {"65037"}, {}},
      {{"ws-ech", tls + ech + ws}, 0, "public.test", {"65037"}, {}},
      {{"grpc-ech", tls + ech + grpc}, 0, "public.test", {"65037"}, {}},
  };
  // The listener's carrier: a port with a WebSocket path or a gRPC service
  // serves HTTP only.
  auto carrier = [](const std::string& proxy) -> std::string {
    if (proxy.find("network: ws") != std::string::npos) return "ws-path: /hs, ";
    if (proxy.find("network: grpc") != std::string::npos) return "grpc-service-name: hs-grpc, ";
    return "";
  };
  std::string listeners, rules, ports;
  for (Row& r : rows) {
    r.server = lt::FreeLoopbackPort();
    r.entry.proxy = "server: 127.0.0.1, port: " + P(r.server) + ", " + r.entry.proxy;
    listeners += "  - {name: hs-" + r.entry.name + ", type: " + type + ", listen: 127.0.0.1, port: " + P(r.server) +
                 ", users: [{username: carol, uuid: " + uuid + "}], " + carrier(r.entry.proxy) +
                 "certificate: cert.pem, private-key: key.pem, ech-key: ech.pem}\n";
    rules += "  - IN-NAME,hs-" + r.entry.name + ",DIRECT\n";
    ports += (ports.empty() ? "tcp dst port " : " or tcp dst port ") + P(r.server);
  }
  std::vector<ProxyEntry> entries;
  for (const Row& r : rows) entries.push_back(r.entry);
  const uint16_t mixed = lt::FreeLoopbackPort();
  home.Write("config.yaml", ProxiesConfig(type, uuid, mixed, entries, listeners, rules));
  Link link("h");
  ASSERT_TRUE(link.Start(home.path, mixed));
  const std::string pcap = (home.path / "hellos.pcap").string(), tlog = (home.path / "tshark.log").string();
  core::testsupport::Child tshark({"tshark", "-n", "-i", "lo", "-f", ports, "-w", pcap}, {.output = tlog});
  auto started = [&] { return core::testsupport::ShOut("cat " + tlog).find("Capture started") != std::string::npos; };
  ASSERT_TRUE(core::testsupport::WaitUntil(started, std::chrono::seconds(20), std::chrono::milliseconds(20)));
  for (const Row& r : rows) {
    ASSERT_TRUE(PortIs(r.entry.port, true)) << r.entry.name << link.proc.Err();
    EXPECT_EQ(f.Fetch(r.entry.port), f.want) << r.entry.name << "\n" << link.proc.Out() << link.proc.Err();
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  tshark.Stop();
  for (const Row& r : rows) {
    // The first hello to the entry's port: its name and extension types.
    const std::string hello = core::testsupport::ShOut(
        "tshark -n -r " + pcap + " -d tcp.port==" + P(r.server) + ",tls -Y 'tcp.dstport==" + P(r.server) +
        " && tls.handshake.type==1' -T fields -E separator=';' -E aggregator=, -e tls.handshake.extensions_server_name"
        " -e tls.handshake.extension.type 2>/dev/null | head -1");
    const size_t slash = hello.find(';');
    ASSERT_NE(slash, std::string::npos) << r.entry.name << ": no hello seen";
    EXPECT_EQ(hello.substr(0, slash), r.sni) << r.entry.name;
    const std::string types = "," + hello.substr(slash + 1, hello.find_last_not_of('\n') - slash) + ",";
    auto carries = [&](const std::string& alternatives) {
      for (size_t at = 0; at <= alternatives.size();) {
        size_t bar = alternatives.find('|', at);
        if (bar == std::string::npos) bar = alternatives.size();
        if (types.find("," + alternatives.substr(at, bar - at) + ",") != std::string::npos) return true;
        at = bar + 1;
      }
      return false;
    };
    for (const std::string& t : r.has) EXPECT_TRUE(carries(t)) << r.entry.name << " lacks " << t << ": " << types;
    for (const std::string& t : r.lacks) EXPECT_EQ(types.find("," + t + ","), std::string::npos) << r.entry.name << " has " << t << ": " << types;
  }
  const std::string logs = link.proc.Out() + link.proc.Err();
  EXPECT_EQ(logs.find(uuid), std::string::npos);
  EXPECT_EQ(link.Close(), 0);
}

}  // namespace core_process
