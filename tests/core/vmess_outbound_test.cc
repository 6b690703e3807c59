// The VMess outbound on the real core. Against v2ray 4.34's VMess inbound
// (freedom behind it): curl through the core's mixed ports reaches nginx (the
// body's SHA-256 intact) over tcp, tcp+TLS (a test CA), ws, ws+TLS, v2ray's
// "http" transport (HTTP/2 in TLS) and its TCP "http" header, for the AEAD
// and legacy headers and every security; UDP reaches an echo and dnsmasq as
// plain VMess UDP and as XUDP through v2ray's mux. Against the core's own
// "vmess" listener, for what v2ray 4.34 lacks: gRPC in clear text, inside TLS
// and through nginx's grpc_pass; WebSocket early data; XUDP and packet
// addresses to two destinations from one association; authenticated length.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "core/component/ca/catest/catest.h"
#include "tests/core/core_process.h"
#include "tests/core/outbound_hellos.h"
#include "tests/core/socks_client.h"
#include "tests/core/udp_echo.h"
#include "tests/core/v2ray_fixture.h"
#include "tests/support/child.h"
#include "tests/support/nginx.h"
#include "tests/support/own_netns.h"
#include "tests/support/shell.h"
#include "tests/support/wait.h"

namespace {

namespace lt = core::network::testing;
using core_process::Home;
using core_process::Link;

// This binary and every peer it starts share a loopback of their own.
[[maybe_unused]] const auto* const kOwnNetns = core::testsupport::OwnNetworkNamespace();

std::string P(uint16_t p) { return std::to_string(p); }

const std::string kUUID = "b831381d-6324-4d53-ad4f-8cda48b30811";

bool HavePeers() { return core::testsupport::Nginx::Installed() && std::filesystem::exists("/usr/bin/v2ray"); }

using core_process::DNSQuery;
using core_process::Dnsmasq;
using Fixture = core_process::WebFixture;

// A test CA and its leaf for "example.test" in the home folder: the CA file.
std::string WriteTestCA(const Home& home) { return core_process::WriteTestCA(home, "vmess outbound CA"); }

// One core with a mixed listener per proxy, each routed to its proxy.
using Entry = core_process::ProxyEntry;
std::string CoreConfig(uint16_t mixed, const std::vector<Entry>& entries, const std::string& listeners = "",
                       const std::string& rules = "") {
  return core_process::ProxiesConfig("vmess", kUUID, mixed, entries, listeners, rules);
}

TEST(VmessOutbound, ThroughV2ray) {
  if (!HavePeers()) GTEST_SKIP() << "nginx or v2ray is not installed";
  Fixture f;
  f.Start();
  Dnsmasq dns;
  ASSERT_TRUE(dns.Ready());
  Home home("vmess-outbound-v2ray");
  WriteTestCA(home);
  const std::string cert = (home.path / "leaf.pem").string(), key = (home.path / "leaf.key").string();
  const std::string tls = R"("security": "tls", "tlsSettings": {"certificates": [{"certificateFile": ")" + cert +
                          R"(", "keyFile": ")" + key + R"("}]})";
  // One user with alterId 4 takes both the AEAD and the legacy header.
  struct Inbound {
    std::string stream;
    uint16_t port = lt::FreeLoopbackPort();
  };
  Inbound tcp{R"({"network": "tcp"})"}, tcpTLS{R"({"network": "tcp", )" + tls + "}"},
      ws{R"({"network": "ws", "wsSettings": {"path": "/vm"}})"},
      wsTLS{R"({"network": "ws", "wsSettings": {"path": "/vm"}, )" + tls + "}"},
      h2{R"({"network": "http", "httpSettings": {"host": ["h2.test"], "path": "/h2"}, )" + tls + "}"},
      http{R"({"network": "tcp", "tcpSettings": {"header": {"type": "http", "request": {"path": ["/cam"]}}}})"};
  std::string inbounds;
  for (const Inbound* in : {&tcp, &tcpTLS, &ws, &wsTLS, &h2, &http}) {
    if (!inbounds.empty()) inbounds += ", ";
    inbounds += R"({"listen": "127.0.0.1", "port": )" + P(in->port) +
                R"(, "protocol": "vmess", "settings": {"clients": [{"id": ")" + kUUID +
                R"(", "alterId": 4}]}, "streamSettings": )" + in->stream + "}";
  }
  const std::string conf = (home.path / "v2ray.json").string();
  std::ofstream(conf) << R"({"log": {"loglevel": "warning"}, "inbounds": [)" + inbounds +
                             R"(], "outbounds": [{"protocol": "freedom"}]})";
  core::testsupport::Child v2({"v2ray", "-config", conf}, {.quiet = true});
  ASSERT_TRUE(v2.WaitListening(h2.port));

  auto at = [](const Inbound& in) { return "server: 127.0.0.1, port: " + P(in.port) + ", "; };
  const std::string tlsOpts = "tls: true, servername: example.test, skip-cert-verify: true, ";
  std::vector<Entry> entries = {
      {"tcp-auto", at(tcp) + "alterId: 0, cipher: auto, udp: true"},
      {"tcp-gcm-legacy", at(tcp) + "alterId: 4, cipher: aes-128-gcm"},
      {"tcp-chacha", at(tcp) + "alterId: 0, cipher: chacha20-poly1305"},
      {"tcp-chacha-legacy", at(tcp) + "alterId: 4, cipher: chacha20-poly1305"},
      {"tcp-none", at(tcp) + "alterId: 0, cipher: none"},
      {"tcp-zero-legacy", at(tcp) + "alterId: 4, cipher: zero"},
      {"tcp-xudp", at(tcp) + "alterId: 0, cipher: auto, udp: true, packet-encoding: xudp"},
      {"tls", at(tcpTLS) + tlsOpts + "alterId: 0, cipher: auto, udp: true"},
      {"ws", at(ws) + "alterId: 0, cipher: auto, udp: true, network: ws, ws-opts: {path: /vm}"},
      {"wss", at(wsTLS) + tlsOpts + "alterId: 4, cipher: aes-128-gcm, network: ws, ws-opts: {path: /vm}"},
      {"h2", at(h2) + tlsOpts + "alterId: 0, cipher: auto, udp: true, network: h2, h2-opts: {host: [h2.test], path: /h2}"},
      {"http", at(http) + "alterId: 0, cipher: chacha20-poly1305, network: http, http-opts: {path: [/cam]}"},
  };
  const uint16_t mixed = lt::FreeLoopbackPort();
  home.Write("config.yaml", CoreConfig(mixed, entries));
  Link link("v");
  ASSERT_TRUE(link.Start(home.path, mixed));
  for (const Entry& e : entries) {
    ASSERT_TRUE(core_process::PortIs(e.port, true)) << e.name << link.proc.Err();
    EXPECT_EQ(f.Fetch(e.port), f.want) << e.name << "\n" << link.proc.Err();
  }
  // UDP: plain VMess UDP over each carrier that offers it, and XUDP inside
  // v2ray's mux, to the echo and to dnsmasq.
  const std::string query = DNSQuery("a.test.lan");
  for (const std::string name : {"tcp-auto", "tls", "ws", "h2", "tcp-xudp"}) {
    const Entry& e = *std::find_if(entries.begin(), entries.end(), [&](const Entry& x) { return x.name == name; });
    EXPECT_EQ(core_process::Socks5UDP(e.port, f.echo.port(), "udp " + name, 3, 2000), "udp " + name) << link.proc.Err();
    const std::string answer = core_process::Socks5UDP(e.port, dns.port, query, 3, 2000);
    EXPECT_NE(answer.find(std::string("\x0a\x01\x02\x03", 4)), std::string::npos) << name;
  }
  const std::string logs = link.proc.Out() + link.proc.Err();
  for (const Entry& e : entries) EXPECT_NE(logs.find("using " + e.name), std::string::npos) << e.name;
  EXPECT_EQ(logs.find(kUUID), std::string::npos);
  EXPECT_EQ(link.Close(), 0);
}

// The core's own "vmess" listeners: one in TLS with the WebSocket and gRPC
// carriers, one plain (gRPC in clear text, and behind nginx's TLS with
// grpc_pass), reached by the core's own outbound.
TEST(VmessOutbound, ThroughOurServer) {
  if (!HavePeers()) GTEST_SKIP() << "nginx or v2ray is not installed";
  Fixture f;
  f.Start();
  Home home("vmess-outbound-ours");
  WriteTestCA(home);
  const std::string cert = (home.path / "leaf.pem").string(), key = (home.path / "leaf.key").string();
  const uint16_t tlsPort = lt::FreeLoopbackPort(), plainPort = lt::FreeLoopbackPort(), rawPort = lt::FreeLoopbackPort();
  core::testsupport::Nginx front;
  const uint16_t nginxPort = front.NewPort();
  ASSERT_TRUE(front.Start("  server { listen 127.0.0.1:" + P(nginxPort) + " ssl http2;\n    ssl_certificate " + cert +
                          ";\n    ssl_certificate_key " + key + ";\n    location /vm-grpc/Tun { grpc_pass grpc://127.0.0.1:" +
                          P(plainPort) + "; client_max_body_size 0; }\n  }\n"));
  const std::string users = "users: [{username: carol, uuid: " + kUUID + "}]";
  const std::string listeners =
      "  - {name: vm-tls, type: vmess, listen: 127.0.0.1, port: " + P(tlsPort) + ", " + users +
      ", ws-path: /vm, grpc-service-name: vm-grpc, certificate: " + cert + ", private-key: " + key + "}\n" +
      "  - {name: vm-plain, type: vmess, listen: 127.0.0.1, port: " + P(plainPort) + ", " + users +
      ", ws-path: /vm, grpc-service-name: vm-grpc}\n" +
      "  - {name: vm-raw, type: vmess, listen: 127.0.0.1, port: " + P(rawPort) + ", " + users + "}\n";
  const std::string tlsOpts = "tls: true, servername: example.test, skip-cert-verify: true, ";
  auto at = [](uint16_t port) { return "server: 127.0.0.1, port: " + P(port) + ", "; };
  const std::string grpc = "network: grpc, grpc-opts: {grpc-service-name: vm-grpc}";
  std::vector<Entry> entries = {
      {"grpc-h2c", at(plainPort) + "alterId: 0, cipher: auto, udp: true, " + grpc},
      {"grpc-tls", at(tlsPort) + tlsOpts + "alterId: 0, cipher: chacha20-poly1305, udp: true, xudp: true, " + grpc},
      {"grpc-nginx", at(nginxPort) + tlsOpts + "alterId: 0, cipher: aes-128-gcm, udp: true, " + grpc},
      {"ws-early", at(plainPort) + "alterId: 0, cipher: auto, udp: true, xudp: true, network: ws, "
                                   "ws-opts: {path: /vm, max-early-data: 2048, early-data-header-name: Sec-WebSocket-Protocol}"},
      {"wss-packetaddr", at(tlsPort) + tlsOpts + "alterId: 0, cipher: auto, udp: true, packet-encoding: packetaddr, "
                                                 "authenticated-length: true, network: ws, ws-opts: {path: /vm}"},
      {"tcp-authlen", at(rawPort) + "alterId: 0, cipher: aes-128-gcm, udp: true, authenticated-length: true, "
                                      "global-padding: true"},
  };
  const uint16_t mixed = lt::FreeLoopbackPort();
  home.Write("config.yaml",
             CoreConfig(mixed, entries, listeners, "  - IN-NAME,vm-tls,DIRECT\n  - IN-NAME,vm-plain,DIRECT\n  - IN-NAME,vm-raw,DIRECT\n"));
  Link link("o");
  ASSERT_TRUE(link.Start(home.path, mixed));
  ASSERT_TRUE(core_process::PortIs(tlsPort, true)) << link.proc.Out() << link.proc.Err();
  for (const Entry& e : entries) {
    ASSERT_TRUE(core_process::PortIs(e.port, true)) << e.name << link.proc.Err();
    EXPECT_EQ(f.Fetch(e.port), f.want) << e.name << "\n" << link.proc.Out() << link.proc.Err();
    EXPECT_EQ(core_process::Socks5UDP(e.port, f.echo.port(), "udp " + e.name, 3, 2000), "udp " + e.name) << e.name;
  }
  // XUDP and packet addresses carry one association's datagrams to two
  // destinations, each answer from its own source.
  for (const std::string name : {"ws-early", "wss-packetaddr", "grpc-tls"}) {
    const Entry& e = *std::find_if(entries.begin(), entries.end(), [&](const Entry& x) { return x.name == name; });
    auto got = core_process::Socks5UDPTo(e.port, {{f.echo.port(), "one"}, {f.echo2.port(), "two"}});
    EXPECT_EQ(got, (std::map<uint16_t, std::string>{{f.echo.port(), "one"}, {f.echo2.port(), "two"}})) << name;
  }
  const std::string logs = link.proc.Out() + link.proc.Err();
  for (const std::string name : {"grpc-h2c", "grpc-tls", "grpc-nginx"}) {
    EXPECT_NE(logs.find("using " + name), std::string::npos) << logs;
  }
  EXPECT_EQ(logs.find(kUUID), std::string::npos);
  EXPECT_EQ(link.Close(), 0);
}


// The hellos of the TLS carriers, with "client-fingerprint" and "ech-opts",
// through the core to its own "vmess" listeners.
TEST(VmessOutbound, FingerprintsAndECHThroughOurServer) {
  core_process::CheckHellosThroughOurServer("vmess", kUUID, "alterId: 0, cipher: auto, ");
}

}  // namespace
