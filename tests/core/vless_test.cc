// VLESS on the real core against v2ray 4.34, both ways. Our outbound to
// v2ray's VLESS inbound (freedom behind it): curl through the core's mixed
// ports reaches nginx (the body's SHA-256 intact) over tcp, TLS (a test CA),
// ws, ws+TLS and v2ray's "http" transport (HTTP/2 in TLS); UDP goes by the
// default XUDP through v2ray's mux to an echo and to dnsmasq. v2ray's VLESS
// outbound to the core's "vless" listeners over tcp (allow-insecure), TLS and
// ws: TCP, and UDP with and without v2ray's mux (commands 2 and 3); eight
// parallel fetches share one mux connection; a wrong id gets nothing
// through. Our two halves, for what v2ray 4.34 lacks: gRPC (clear text and
// in TLS), packet addresses, and XUDP to two destinations from one
// association.
#include <gtest/gtest.h>
#include <openssl/rand.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/common/utils/base64.h"
#include "core/component/ca/catest/catest.h"
#include "core/transport/vless/encryption/handshake.h"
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
std::string WriteTestCA(const Home& home) { return core_process::WriteTestCA(home, "vless CA"); }

// One core with a mixed listener per proxy, each routed to its proxy.
using Entry = core_process::ProxyEntry;
std::string CoreConfig(uint16_t mixed, const std::vector<Entry>& entries, const std::string& listeners = "",
                       const std::string& rules = "", const std::string& settings = "") {
  return core_process::ProxiesConfig("vless", kUUID, mixed, entries, listeners, rules, settings);
}

TEST(VlessOutbound, ThroughV2ray) {
  if (!HavePeers()) GTEST_SKIP() << "nginx or v2ray is not installed";
  Fixture f;
  f.Start();
  Dnsmasq dns;
  ASSERT_TRUE(dns.Ready());
  Home home("vless-outbound-v2ray");
  WriteTestCA(home);
  const std::string cert = (home.path / "leaf.pem").string(), key = (home.path / "leaf.key").string();
  const std::string tls = R"("security": "tls", "tlsSettings": {"certificates": [{"certificateFile": ")" + cert +
                          R"(", "keyFile": ")" + key + R"("}]})";
  struct Inbound {
    std::string stream;
    uint16_t port = lt::FreeLoopbackPort();
  };
  Inbound tcp{R"({"network": "tcp"})"}, tcpTLS{R"({"network": "tcp", )" + tls + "}"},
      ws{R"({"network": "ws", "wsSettings": {"path": "/vl"}})"},
      wsTLS{R"({"network": "ws", "wsSettings": {"path": "/vl"}, )" + tls + "}"},
      h2{R"({"network": "http", "httpSettings": {"host": ["h2.test"], "path": "/h2"}, )" + tls + "}"};
  std::string inbounds;
  for (const Inbound* in : {&tcp, &tcpTLS, &ws, &wsTLS, &h2}) {
    if (!inbounds.empty()) inbounds += ", ";
    inbounds += R"({"listen": "127.0.0.1", "port": )" + P(in->port) +
                R"(, "protocol": "vless", "settings": {"clients": [{"id": ")" + kUUID +
                R"("}], "decryption": "none"}, "streamSettings": )" + in->stream + "}";
  }
  const std::string conf = (home.path / "v2ray.json").string();
  std::ofstream(conf) << R"({"log": {"loglevel": "warning"}, "inbounds": [)" + inbounds +
                             R"(], "outbounds": [{"protocol": "freedom"}]})";
  core::testsupport::Child v2({"v2ray", "-config", conf}, {.quiet = true});
  ASSERT_TRUE(v2.WaitListening(h2.port));

  auto at = [](const Inbound& in) { return "server: 127.0.0.1, port: " + P(in.port) + ", udp: true, "; };
  const std::string tlsOpts = "tls: true, servername: example.test, skip-cert-verify: true";
  std::vector<Entry> entries = {
      {"tcp", at(tcp) + "network: tcp"},
      {"tls", at(tcpTLS) + tlsOpts},
      {"ws", at(ws) + "network: ws, ws-opts: {path: /vl}"},
      {"wss", at(wsTLS) + tlsOpts + ", network: ws, ws-opts: {path: /vl}"},
      {"h2", at(h2) + tlsOpts + ", network: h2, h2-opts: {host: [h2.test], path: /h2}"},
  };
  const uint16_t mixed = lt::FreeLoopbackPort();
  home.Write("config.yaml", CoreConfig(mixed, entries));
  Link link("v");
  ASSERT_TRUE(link.Start(home.path, mixed));
  for (const Entry& e : entries) {
    ASSERT_TRUE(core_process::PortIs(e.port, true)) << e.name << link.proc.Err();
    EXPECT_EQ(f.Fetch(e.port), f.want) << e.name << "\n" << link.proc.Err();
  }
  // UDP by XUDP (the default) inside v2ray's mux, to the echo and to dnsmasq.
  const std::string query = DNSQuery("a.test.lan");
  for (const std::string name : {"tcp", "tls", "wss"}) {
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

// v2ray's client: SOCKS (with UDP) on socksPort, VLESS to the core (over TLS
// trusting caFile when given, over WebSocket at wsPath when given).
std::unique_ptr<core::testsupport::Child> V2rayClient(const Home& home, const std::string& name, uint16_t socksPort,
                                                      uint16_t serverPort, const std::string& id, bool mux,
                                                      const std::string& caFile = "", const std::string& wsPath = "") {
  std::string stream = R"(,"streamSettings":{"network":")" + std::string(wsPath.empty() ? "tcp" : "ws") + "\"";
  if (!wsPath.empty()) stream += R"(,"wsSettings":{"path":")" + wsPath + "\"}";
  if (!caFile.empty()) {
    stream += R"(,"security":"tls","tlsSettings":{"serverName":"example.test","certificates":[{"usage":"verify","certificateFile":")" +
              caFile + "\"}]}";
  }
  stream += "}";
  const std::string config = R"({"log":{"loglevel":"warning"},
    "inbounds":[{"listen":"127.0.0.1","port":)" + P(socksPort) +
                             R"(,"protocol":"socks","settings":{"auth":"noauth","udp":true,"ip":"127.0.0.1"}}],
    "outbounds":[{"protocol":"vless","settings":{"vnext":[{"address":"127.0.0.1","port":)" +
                             P(serverPort) + R"(,"users":[{"id":")" + id + R"(","encryption":"none"}]}]},"mux":{"enabled":)" +
                             (mux ? "true" : "false") + R"(,"concurrency":8})" + stream + "}]}";
  const std::string path = (home.path / (name + ".json")).string();
  std::ofstream(path) << config;
  auto c = std::make_unique<core::testsupport::Child>(std::vector<std::string>{"v2ray", "-config", path},
                                                      core::testsupport::ChildOptions{.quiet = true});
  if (!c->WaitListening(socksPort)) return nullptr;
  return c;
}

TEST(VlessServer, V2rayClientThroughVlessListeners) {
  if (!HavePeers()) GTEST_SKIP() << "nginx or v2ray is not installed";
  Fixture f;
  f.Start();
  Home home("vless-server");
  const std::string caFile = WriteTestCA(home);
  const std::string cert = (home.path / "leaf.pem").string(), key = (home.path / "leaf.key").string();
  const uint16_t mixed = lt::FreeLoopbackPort(), plainPort = lt::FreeLoopbackPort(), tlsPort = lt::FreeLoopbackPort(),
                 wsPort = lt::FreeLoopbackPort();
  const std::string users = "users: [{username: dora, uuid: " + kUUID + "}]";
  home.Write("config.yaml",
             "mixed-port: " + P(mixed) + "\nlisteners:\n" +
                 "  - {name: vl-plain, type: vless, listen: 127.0.0.1, port: " + P(plainPort) + ", " + users +
                 ", allow-insecure: true}\n" +
                 "  - {name: vl-tls, type: vless, listen: 127.0.0.1, port: " + P(tlsPort) + ", " + users +
                 ", certificate: " + cert + ", private-key: " + key + "}\n" +
                 "  - {name: vl-ws, type: vless, listen: 127.0.0.1, port: " + P(wsPort) + ", " + users +
                 ", ws-path: /vl, allow-insecure: true}\n" +
                 "rules:\n  - IN-USER,dora,DIRECT\n  - MATCH,REJECT\n");
  Link link("s");
  ASSERT_TRUE(link.Start(home.path, mixed));
  for (uint16_t port : {plainPort, tlsPort, wsPort}) ASSERT_TRUE(core_process::PortIs(port, true)) << link.proc.Err();
  // Each line is written after its port opens, by the log's own thread.
  for (const std::string name : {"vl-plain", "vl-tls", "vl-ws"}) {
    EXPECT_TRUE(core_process::Logged(link, "Vless[" + name + "] proxy listening at: 127.0.0.1:")) << link.proc.Out();
  }

  struct Case {
    std::string name;
    uint16_t port;
    std::string ca, ws;
  } cases[] = {{"tcp", plainPort, "", ""}, {"tls", tlsPort, caFile, ""}, {"ws", wsPort, "", "/vl"}};
  for (const Case& c : cases) {
    for (const bool mux : {false, true}) {
      const std::string tag = c.name + (mux ? " mux" : "");
      const uint16_t socks = lt::FreeLoopbackPort();
      auto client = V2rayClient(home, c.name + (mux ? "-mux" : ""), socks, c.port, kUUID, mux, c.ca, c.ws);
      ASSERT_TRUE(client) << tag;
      EXPECT_EQ(f.Fetch(socks), f.want) << tag << "\n" << link.proc.Out();
      const std::string ping = "datagram " + tag;
      EXPECT_EQ(core_process::Socks5UDP(socks, f.echo.port(), ping, 3, 2000), ping) << tag;
    }
  }

  // Mux: eight parallel fetches over one VLESS connection.
  {
    const uint16_t socks = lt::FreeLoopbackPort();
    auto client = V2rayClient(home, "eight", socks, tlsPort, kUUID, true, caFile);
    ASSERT_TRUE(client);
    const size_t from = link.proc.Out().size();
    std::vector<std::future<std::string>> fetches;
    for (int i = 0; i < 8; i++) fetches.push_back(std::async(std::launch::async, [&] { return f.Fetch(socks); }));
    for (auto& fetch : fetches) EXPECT_EQ(fetch.get(), f.want);
    const std::string out = core_process::LogOnceConnectionsLogged(link, from, f.webPort, 8);
    EXPECT_EQ(core_process::TCPSources(out, f.webPort).size(), 1u) << out;
  }

  // A wrong id: nothing relayed.
  {
    const uint16_t socks = lt::FreeLoopbackPort();
    auto client = V2rayClient(home, "bad", socks, plainPort, "11111111-2222-3333-4444-555555555555", false);
    ASSERT_TRUE(client);
    EXPECT_NE(f.Fetch(socks), f.want);
  }
  EXPECT_EQ(link.proc.Out().find(kUUID), std::string::npos);
  EXPECT_EQ(link.Close(), 0);
}

// The core's own "vless" listeners (one in TLS with the WebSocket and gRPC
// carriers, one plain with gRPC), reached by the core's own outbound.
TEST(VlessOutbound, ThroughOurServer) {
  if (!HavePeers()) GTEST_SKIP() << "nginx or v2ray is not installed";
  Fixture f;
  f.Start();
  Home home("vless-outbound-ours");
  WriteTestCA(home);
  const std::string cert = (home.path / "leaf.pem").string(), key = (home.path / "leaf.key").string();
  const uint16_t tlsPort = lt::FreeLoopbackPort(), plainPort = lt::FreeLoopbackPort();
  const std::string users = "users: [{username: erin, uuid: " + kUUID + "}]";
  const std::string listeners =
      "  - {name: vl-tls, type: vless, listen: 127.0.0.1, port: " + P(tlsPort) + ", " + users +
      ", ws-path: /vl, grpc-service-name: vl-grpc, certificate: " + cert + ", private-key: " + key + "}\n" +
      "  - {name: vl-plain, type: vless, listen: 127.0.0.1, port: " + P(plainPort) + ", " + users +
      ", grpc-service-name: vl-grpc, allow-insecure: true}\n";
  const std::string tlsOpts = "tls: true, servername: example.test, skip-cert-verify: true, ";
  auto at = [](uint16_t port) { return "server: 127.0.0.1, port: " + P(port) + ", udp: true, "; };
  const std::string grpc = "network: grpc, grpc-opts: {grpc-service-name: vl-grpc}";
  std::vector<Entry> entries = {
      {"grpc-h2c", at(plainPort) + grpc},
      {"grpc-tls", at(tlsPort) + tlsOpts + grpc},
      {"grpc-packetaddr", at(plainPort) + "packet-encoding: packetaddr, " + grpc},
      {"wss-packetaddr", at(tlsPort) + tlsOpts + "packet-addr: true, network: ws, ws-opts: {path: /vl}"},
      {"wss-xudp", at(tlsPort) + tlsOpts + "network: ws, ws-opts: {path: /vl}"},
  };
  const uint16_t mixed = lt::FreeLoopbackPort();
  home.Write("config.yaml",
             CoreConfig(mixed, entries, listeners, "  - IN-NAME,vl-tls,DIRECT\n  - IN-NAME,vl-plain,DIRECT\n"));
  Link link("o");
  ASSERT_TRUE(link.Start(home.path, mixed));
  ASSERT_TRUE(core_process::PortIs(tlsPort, true)) << link.proc.Out() << link.proc.Err();
  for (const Entry& e : entries) {
    ASSERT_TRUE(core_process::PortIs(e.port, true)) << e.name << link.proc.Err();
    EXPECT_EQ(f.Fetch(e.port), f.want) << e.name << "\n" << link.proc.Out() << link.proc.Err();
    // XUDP (full cone) and packet addresses carry one association's datagrams
    // to two destinations, each answer from its own source.
    auto got = core_process::Socks5UDPTo(e.port, {{f.echo.port(), "one " + e.name}, {f.echo2.port(), "two " + e.name}});
    EXPECT_EQ(got, (std::map<uint16_t, std::string>{{f.echo.port(), "one " + e.name}, {f.echo2.port(), "two " + e.name}}))
        << e.name;
  }
  const std::string logs = link.proc.Out() + link.proc.Err();
  for (const Entry& e : entries) EXPECT_NE(logs.find("using " + e.name), std::string::npos) << e.name;
  EXPECT_EQ(logs.find(kUUID), std::string::npos);
  EXPECT_EQ(link.Close(), 0);
}

std::string B64URL(const std::vector<uint8_t>& b) {
  return core::utils::EncodeRawURLBase64({reinterpret_cast<const char*>(b.data()), b.size()});
}

// The hellos of the TLS carriers, with "client-fingerprint" and "ech-opts",
// through the core to its own "vless" listeners.
TEST(VlessOutbound, FingerprintsAndECHThroughOurServer) {
  core_process::CheckHellosThroughOurServer("vless", kUUID, "");
}

// VLESS encryption and the Vision flow between our two halves on the real core: curl
// through the mixed ports reaches nginx over plain HTTP and over HTTPS (TLS 1.3 inside,
// which Vision lets travel raw), 10 MiB twice each (the later dials on the encryption ticket).
// A capture shows the raw records: tshark reads the inner answer with curl's key log, and
// the records that carry it are on the outer connection as nginx sent them.
TEST(VlessOutbound, EncryptionAndVisionThroughOurServer) {
  if (!core::testsupport::Nginx::Installed()) GTEST_SKIP() << "nginx is not installed";
  Fixture f;  // started here with a TLS 1.3 server beside the plain one
  Home home("vless-encryption-vision");
  WriteTestCA(home);
  const std::string cert = (home.path / "leaf.pem").string(), key = (home.path / "leaf.key").string();
  std::string body(10 << 20, '\0');  // 10 MiB
  for (size_t i = 0; i < body.size(); i++) body[i] = static_cast<char>((i * 2654435761u) >> 11);
  f.web.WriteFile("big", body);
  f.webPort = f.web.NewPort();
  const uint16_t httpsPort = f.web.NewPort();
  f.want = core::testsupport::ShOut("sha256sum " + f.web.Path("big") + " | cut -d' ' -f1");
  ASSERT_TRUE(f.web.Start("server { listen 127.0.0.1:" + P(f.webPort) + "; root " + f.web.Path("") + "; }\n" +
                          "server { listen 127.0.0.1:" + P(httpsPort) + " ssl; ssl_protocols TLSv1.3; ssl_certificate " +
                          cert + "; ssl_certificate_key " + key + "; root " + f.web.Path("") + "; }\n"));
  std::vector<uint8_t> priv(32);
  RAND_bytes(priv.data(), 32);
  auto x = core::vless::encryption::X25519Key::FromPrivate(priv);
  ASSERT_TRUE(x);
  const std::string sk = B64URL(priv), pk = B64URL(std::vector<uint8_t>(x->Public().begin(), x->Public().end()));
  const uint16_t encPort = lt::FreeLoopbackPort(), visionPort = lt::FreeLoopbackPort(), tlsPort = lt::FreeLoopbackPort();
  const std::string vision = "users: [{username: erin, uuid: " + kUUID + ", flow: xtls-rprx-vision}]";
  const std::string listeners =
      "  - {name: vl-enc, type: vless, listen: 127.0.0.1, port: " + P(encPort) + ", users: [{username: erin, uuid: " +
      kUUID + "}], decryption: mlkem768x25519plus.random.600." + sk + "}\n" +
      "  - {name: vl-vision-enc, type: vless, listen: 127.0.0.1, port: " + P(visionPort) + ", " + vision +
      ", decryption: mlkem768x25519plus.native.600." + sk + "}\n" +
      "  - {name: vl-vision-tls, type: vless, listen: 127.0.0.1, port: " + P(tlsPort) + ", " + vision +
      ", certificate: " + cert + ", private-key: " + key + "}\n";
  auto at = [](uint16_t port) { return "server: 127.0.0.1, port: " + P(port) + ", "; };
  std::vector<Entry> entries = {
      {"enc-random", at(encPort) + "encryption: mlkem768x25519plus.random.0rtt." + pk},
      {"vision-enc", at(visionPort) + "flow: xtls-rprx-vision, encryption: mlkem768x25519plus.native.0rtt." + pk},
      {"vision-tls", at(tlsPort) + "flow: xtls-rprx-vision, tls: true, servername: example.test, skip-cert-verify: true"},
  };
  const uint16_t mixed = lt::FreeLoopbackPort();
  home.Write("config.yaml",
             CoreConfig(mixed, entries, listeners,
                        "  - IN-NAME,vl-enc,DIRECT\n  - IN-NAME,vl-vision-enc,DIRECT\n  - IN-NAME,vl-vision-tls,DIRECT\n",
                        "log-level: debug\n"));
  Link link("e");
  ASSERT_TRUE(link.Start(home.path, mixed));
  for (const Entry& e : entries) {
    ASSERT_TRUE(core_process::PortIs(e.port, true)) << e.name << link.proc.Err();
    for (int round = 0; round < 2; round++) {
      // The second round of the encrypted entry on the wire: 0-RTT, so the client's
      // first segment carries the hello and the request, before the server sends a byte.
      std::unique_ptr<core::testsupport::Child> tshark;
      const std::string pcap = (home.path / "zero.pcap").string(), tlog = (home.path / "tshark.log").string();
      if (round == 1 && e.name == "enc-random" && std::filesystem::exists("/usr/bin/tshark")) {
        tshark = std::make_unique<core::testsupport::Child>(
            std::vector<std::string>{"tshark", "-n", "-i", "lo", "-f", "tcp port " + P(encPort), "-w", pcap},
            core::testsupport::ChildOptions{.output = tlog});
        auto started = [&] { return core::testsupport::ShOut("cat " + tlog).find("Capture started") != std::string::npos; };
        EXPECT_TRUE(core::testsupport::WaitUntil(started, std::chrono::seconds(20), std::chrono::milliseconds(20)));
      }
      if (tshark) {
        EXPECT_EQ(f.Fetch(e.port), f.want);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        tshark->Stop();
        // Payload segments in order: the stream, who sent it, its length.
        const std::string seen = core::testsupport::ShOut("tshark -n -r " + pcap + " -Y 'tcp.len>0' -T fields -E separator=, " +
                                                          "-e tcp.stream -e tcp.dstport -e tcp.len 2>/dev/null");
        std::istringstream lines(seen);
        std::string line, firstStream;
        std::getline(lines, line);
        ASSERT_FALSE(line.empty()) << "nothing captured";
        const size_t a = line.find(','), b = line.find(',', a + 1);
        EXPECT_EQ(line.substr(a + 1, b - a - 1), P(encPort)) << "the client speaks first: " << seen;
        const size_t len = std::stoul(line.substr(b + 1));
        EXPECT_GT(len, 66u + 32 + 5 + 16 + 20) << "hello and a record in the first segment: " << seen;
        EXPECT_LT(len, 1266u + 32) << "no full hello: " << seen;
        continue;
      }
      EXPECT_EQ(f.Fetch(e.port), f.want) << e.name << " http, round " << round << "\n" << link.proc.Out() << link.proc.Err();
      const std::string https = core::testsupport::ShOut("curl -sk --tlsv1.3 -m 20 --socks5-hostname 127.0.0.1:" + P(e.port) +
                                                         " https://127.0.0.1:" + P(httpsPort) + "/big | sha256sum | cut -d' ' -f1");
      EXPECT_EQ(https, f.want) << e.name << " https, round " << round << "\n" << link.proc.Out() << link.proc.Err();
    }
  }
  if (std::filesystem::exists("/usr/bin/tshark")) {
    // On the wire, Vision over TLS: curl's key log lets tshark read the inner answer on
    // nginx's connection, and the records that carry it cross the outer connection as
    // nginx sent them, byte for byte (sealed again by the outer TLS they could not match).
    const Entry& e = entries[2];
    std::string mid(256 << 10, '\0');
    for (size_t i = 0; i < mid.size(); i++) mid[i] = static_cast<char>('a' + (i * 2654435761u >> 7) % 26);
    f.web.WriteFile("mid", mid);
    const std::string pcap = (home.path / "vision.pcap").string(), tlog = (home.path / "vision-tshark.log").string();
    const std::string keys = (home.path / "curl.keys").string();
    const std::string ports = "tcp port " + P(tlsPort) + " or tcp port " + P(httpsPort);
    core::testsupport::Child tshark({"tshark", "-n", "-i", "lo", "-f", ports, "-w", pcap},
                                    core::testsupport::ChildOptions{.output = tlog});
    auto started = [&] { return core::testsupport::ShOut("cat " + tlog).find("Capture started") != std::string::npos; };
    ASSERT_TRUE(core::testsupport::WaitUntil(started, std::chrono::seconds(20), std::chrono::milliseconds(20)));
    const std::string got = core::testsupport::ShOut("SSLKEYLOGFILE=" + keys + " curl -sk --tlsv1.3 --http1.1 -m 20 " +
                                                     "--socks5-hostname 127.0.0.1:" + P(e.port) + " https://127.0.0.1:" +
                                                     P(httpsPort) + "/mid");
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    tshark.Stop();
    EXPECT_TRUE(got == mid) << "the answer arrives whole: " << got.size() << " bytes";
    const std::string tls =
        "tshark -n -r " + pcap + " -d tcp.port==" + P(tlsPort) + ",tls -d tcp.port==" + P(httpsPort) + ",tls ";
    // The inner answer, read with curl's keys alone.
    const std::string answer = core::testsupport::ShOut(tls + "-o tls.keylog_file:" + keys + " -Y 'http.response' " +
                                                        "-T fields -e http.response.code -e http.content_length 2>/dev/null");
    EXPECT_EQ(answer, "200\t" + std::to_string(mid.size()) + "\n");
    // The records each side sent from its port, one a line.
    auto records = [&](uint16_t from) {
      std::istringstream in(core::testsupport::ShOut(tls + "-Y 'tcp.srcport==" + P(from) + " && tls.app_data' " +
                                                     "-T fields -E aggregator=/s -e tls.app_data 2>/dev/null"));
      std::vector<std::string> out;
      for (std::string line; std::getline(in, line);) {
        std::istringstream parts(line);
        for (std::string r; parts >> r;) out.push_back(r);
      }
      return out;
    };
    const std::vector<std::string> inner = records(httpsPort), outer = records(tlsPort);
    const std::set<std::string> fromNginx(inner.begin(), inner.end());
    // From the switch on, the outer connection carries nginx's records and nothing else,
    // in order; the ones before (the inner handshake among them) went padded inside the
    // outer TLS. 256 KiB take 16 full records.
    auto first = std::find_if(outer.begin(), outer.end(), [&](const std::string& r) { return fromNginx.count(r) > 0; });
    const std::vector<std::string> after(first, outer.end());
    EXPECT_GE(after.size(), 16u) << inner.size() << " records from nginx, " << outer.size() << " on the outer one";
    EXPECT_LT(after.size(), inner.size());
    EXPECT_TRUE(after.size() <= inner.size() && std::equal(after.rbegin(), after.rend(), inner.rbegin()));
  }
  const std::string logs = link.proc.Out() + link.proc.Err();
  for (const Entry& e : entries) EXPECT_NE(logs.find("using " + e.name), std::string::npos) << e.name;
  EXPECT_EQ(logs.find(kUUID), std::string::npos);
  EXPECT_EQ(logs.find(sk), std::string::npos) << "no key in the logs";
  // Inside HTTPS the inner TLS 1.3 records went raw in both directions.
  EXPECT_NE(logs.find("XTLS Vision found TLS 1.3, packetLength="), std::string::npos);
  EXPECT_NE(logs.find("XTLS Vision direct write start"), std::string::npos);
  EXPECT_NE(logs.find("XTLS Vision direct read start"), std::string::npos);
  EXPECT_EQ(link.Close(), 0);
}

// Vision where nothing may go direct, on the real core: an inner TLS 1.2 server and an
// inner TLS 1.3 one limited to TLS_AES_128_CCM_8_SHA256 end padding with command 1 (the
// bytes stay in the outer TLS and arrive intact), and a Vision proxy to a listener with
// neither TLS nor encryption is refused.
TEST(VlessOutbound, VisionWithoutDirect) {
  if (!core::testsupport::Nginx::Installed()) GTEST_SKIP() << "nginx is not installed";
  Fixture f;
  Home home("vless-vision-end");
  WriteTestCA(home);
  const std::string cert = (home.path / "leaf.pem").string(), key = (home.path / "leaf.key").string();
  std::string body(1 << 20, '\0');
  for (size_t i = 0; i < body.size(); i++) body[i] = static_cast<char>((i * 2654435761u) >> 13);
  f.web.WriteFile("big", body);
  const uint16_t tls12 = f.web.NewPort(), ccm8 = f.web.NewPort();
  f.want = core::testsupport::ShOut("sha256sum " + f.web.Path("big") + " | cut -d' ' -f1");
  const std::string tlsFiles = "ssl_certificate " + cert + "; ssl_certificate_key " + key + "; root " + f.web.Path("") + ";";
  ASSERT_TRUE(f.web.Start("server { listen 127.0.0.1:" + P(tls12) + " ssl; ssl_protocols TLSv1.2; " + tlsFiles + " }\n" +
                          "server { listen 127.0.0.1:" + P(ccm8) + " ssl; ssl_protocols TLSv1.3; " +
                          "ssl_conf_command Ciphersuites TLS_AES_128_CCM_8_SHA256; " + tlsFiles + " }\n"));
  const uint16_t tlsPort = lt::FreeLoopbackPort(), plainPort = lt::FreeLoopbackPort();
  const std::string vision = "users: [{username: erin, uuid: " + kUUID + ", flow: xtls-rprx-vision}]";
  const std::string listeners =
      "  - {name: vl-tls, type: vless, listen: 127.0.0.1, port: " + P(tlsPort) + ", " + vision + ", certificate: " + cert +
      ", private-key: " + key + "}\n" + "  - {name: vl-plain, type: vless, listen: 127.0.0.1, port: " + P(plainPort) +
      ", " + vision + ", allow-insecure: true}\n";
  std::vector<Entry> entries = {
      {"vision-tls", "server: 127.0.0.1, port: " + P(tlsPort) +
                         ", flow: xtls-rprx-vision, tls: true, servername: example.test, skip-cert-verify: true"},
      {"vision-plain", "server: 127.0.0.1, port: " + P(plainPort) + ", flow: xtls-rprx-vision"},
  };
  const uint16_t mixed = lt::FreeLoopbackPort();
  home.Write("config.yaml", CoreConfig(mixed, entries, listeners, "  - IN-NAME,vl-tls,DIRECT\n  - IN-NAME,vl-plain,DIRECT\n",
                                       "log-level: debug\n"));
  Link link("v");
  ASSERT_TRUE(link.Start(home.path, mixed));
  const Entry& t = entries[0];
  ASSERT_TRUE(core_process::PortIs(t.port, true)) << link.proc.Err();
  auto fetch = [&](uint16_t via, uint16_t port, const std::string& opts) {
    return core::testsupport::ShOut("curl -sk " + opts + " -m 20 --socks5-hostname 127.0.0.1:" + P(via) +
                                    " https://127.0.0.1:" + P(port) + "/big | sha256sum | cut -d' ' -f1");
  };
  EXPECT_EQ(fetch(t.port, tls12, "--tls-max 1.2"), f.want) << link.proc.Out() << link.proc.Err();
  EXPECT_EQ(fetch(t.port, ccm8, "--tlsv1.3 --tls13-ciphers TLS_AES_128_CCM_8_SHA256"), f.want)
      << link.proc.Out() << link.proc.Err();
  EXPECT_NE(fetch(entries[1].port, tls12, "--tls-max 1.2"), f.want);
  const std::string logs = link.proc.Out() + link.proc.Err();
  EXPECT_NE(logs.find("XTLS Vision found TLS 1.2, packetLength="), std::string::npos) << logs;
  EXPECT_NE(logs.find("CipherSuite=TLS_AES_128_CCM_8_SHA256"), std::string::npos) << logs;
  EXPECT_NE(logs.find("XTLS Vision write padding: command=1,"), std::string::npos);
  EXPECT_EQ(logs.find("XTLS Vision direct"), std::string::npos) << "nothing goes direct";
  EXPECT_EQ(logs.find("command=2"), std::string::npos);
  EXPECT_NE(logs.find("vision: not a valid supported TLS connection: "), std::string::npos);
  EXPECT_NE(logs.find("failed to use vision, maybe "), std::string::npos) << logs;
  EXPECT_EQ(link.Close(), 0);
}

}  // namespace
