// The core's own VMess server ("vmess-config") against v2ray 4.34's client: a
// SOCKS inbound of v2ray with a VMess outbound to the core. curl through it
// reaches nginx (SHA-256 intact) and a SOCKS5 UDP association reaches a UDP
// echo, for every security v2ray offers with the AEAD header and with the
// legacy one (alterId 1); with v2ray's mux on, eight parallel fetches share
// one connection and UDP goes through the mux too. A client with a wrong id
// gets nothing through. A "vmess" entry with "ws-path" serves v2ray's client
// over WebSocket, plain and inside TLS.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/common/netip/netip.h"
#include "core/common/network/testing.h"
#include "core/common/utils/utils.h"
#include "core/component/ca/catest/catest.h"
#include "core/transport/vmesslib/vmess.h"
#include "tests/core/core_process.h"
#include "tests/core/socks_client.h"
#include "tests/core/udp_echo.h"
#include "tests/core/v2ray_fixture.h"
#include "tests/support/child.h"
#include "tests/support/nginx.h"
#include "tests/support/own_netns.h"
#include "tests/support/shell.h"

namespace {

namespace lt = core::network::testing;
using core_process::Home;
using core_process::Link;

// This binary and every peer it starts share a loopback of their own.
[[maybe_unused]] const auto* const kOwnNetns = core::testsupport::OwnNetworkNamespace();

std::string P(uint16_t p) { return std::to_string(p); }

const std::string kUUID = "b831381d-6324-4d53-ad4f-8cda48b30811";

// v2ray's client: SOCKS (with UDP) on socksPort, VMess to the core (over TLS
// trusting caFile when given, over WebSocket at wsPath when given).
std::unique_ptr<core::testsupport::Child> V2rayClient(const Home& home, const std::string& name, uint16_t socksPort,
                                                      uint16_t serverPort, const std::string& id, int alterId,
                                                      const std::string& security, bool mux,
                                                      const std::string& caFile = "", const std::string& wsPath = "") {
  std::string stream;
  if (!caFile.empty() || !wsPath.empty()) {
    stream = R"(,"streamSettings":{"network":")" + std::string(wsPath.empty() ? "tcp" : "ws") + "\"";
    if (!wsPath.empty()) stream += R"(,"wsSettings":{"path":")" + wsPath + "\"}";
    if (!caFile.empty())
      stream += R"(,"security":"tls","tlsSettings":{"serverName":"example.test","certificates":[{"usage":"verify","certificateFile":")" +
                caFile + "\"}]}";
    stream += "}";
  }
  const std::string config = R"({"log":{"loglevel":"warning"},
    "inbounds":[{"listen":"127.0.0.1","port":)" + P(socksPort) +
                             R"(,"protocol":"socks","settings":{"auth":"noauth","udp":true,"ip":"127.0.0.1"}}],
    "outbounds":[{"protocol":"vmess","settings":{"vnext":[{"address":"127.0.0.1","port":)" +
                             P(serverPort) + R"(,"users":[{"id":")" + id + R"(","alterId":)" + std::to_string(alterId) +
                             R"(,"security":")" + security + R"("}]}]},"mux":{"enabled":)" + (mux ? "true" : "false") +
                             R"(,"concurrency":8})" + stream + "}]}";
  const std::string path = (home.path / (name + ".json")).string();
  std::ofstream(path) << config;
  auto c = std::make_unique<core::testsupport::Child>(std::vector<std::string>{"v2ray", "-config", path},
                                                      core::testsupport::ChildOptions{.quiet = true});
  if (!c->WaitListening(socksPort)) return nullptr;
  return c;
}

// A test CA (ca.pem, returned) and its leaf for "example.test" (leaf.pem,
// leaf.key) in the home folder.
std::string WriteTestCA(const Home& home) { return core_process::WriteTestCA(home, "vmess test CA"); }

struct Fixture {
  core::testsupport::Nginx web;
  uint16_t webPort = 0;
  std::string want;
  std::unique_ptr<core_process::UDPEcho> echo;
  void Start() {
    std::string body(4 << 20, '\0');
    for (size_t i = 0; i < body.size(); i++) body[i] = static_cast<char>((i * 2654435761u) >> 11);
    web.WriteFile("big", body);
    webPort = web.NewPort();
    ASSERT_TRUE(web.Start("server { listen 127.0.0.1:" + P(webPort) + "; root " + web.Path("") + "; }\n"));
    want = core::testsupport::ShOut("sha256sum " + web.Path("big") + " | cut -d' ' -f1");
    echo = std::make_unique<core_process::UDPEcho>();
  }
  std::string Fetch(uint16_t socks) {
    return core::testsupport::ShOut("curl -s -m 20 --socks5-hostname 127.0.0.1:" + P(socks) + " http://127.0.0.1:" +
                                    P(webPort) + "/big | sha256sum | cut -d' ' -f1");
  }
};

TEST(VmessServer, V2rayClientThroughVmessConfig) {
  if (!core::testsupport::Nginx::Installed() || !std::filesystem::exists("/usr/bin/v2ray")) {
    GTEST_SKIP() << "nginx or v2ray is not installed";
  }
  Fixture f;
  f.Start();
  const uint16_t mixed = lt::FreeLoopbackPort(), vmessPort = lt::FreeLoopbackPort();
  Home home("vmess-server");
  home.Write("config.yaml", "mixed-port: " + P(mixed) + "\nvmess-config: 'vmess://alice:" + kUUID + "@127.0.0.1:" +
                                P(vmessPort) + "'\nrules:\n  - IN-NAME,DEFAULT-VMESS,DIRECT\n  - MATCH,REJECT\n");
  Link link("v");
  ASSERT_TRUE(link.Start(home.path, mixed));
  ASSERT_TRUE(core_process::PortIs(vmessPort, true)) << link.proc.Err();

  struct Case {
    std::string security;
    int alterId;
  };
  const std::vector<Case> cases = {{"auto", 0},    {"aes-128-gcm", 0}, {"chacha20-poly1305", 0}, {"none", 0},
                                   {"zero", 0},    {"aes-128-gcm", 1}, {"chacha20-poly1305", 1}, {"none", 1},
                                   {"auto", 1}};
  // A dnsmasq on loopback answering one name: a DNS query through the SOCKS5
  // UDP association (the AEAD and the legacy header) gets its record.
  const uint16_t dnsPort = lt::FreeLoopbackPort(SOCK_DGRAM);
  std::optional<core::testsupport::Child> dnsmasq;
  if (core::testsupport::Have("dnsmasq")) {
    dnsmasq.emplace(std::vector<std::string>{"dnsmasq", "-k", "-p", P(dnsPort), "--listen-address=127.0.0.1",
                                             "--bind-interfaces", "--no-resolv", "--no-hosts",
                                             "--pid-file=" + (home.path / "dnsmasq.pid").string(),
                                             "--address=/vmess-dns.test/10.9.8.7"},
                    core::testsupport::ChildOptions{.quiet = true});
  }
  const auto askDns = [&](uint16_t socks) {
    return core::testsupport::ShOut("python3 " UDP_CLIENT_PY " " + P(socks) + " 127.0.0.1 " + P(dnsPort) +
                                    " dns vmess-dns.test 2>&1");
  };
  int n = 0;
  for (const Case& c : cases) {
    const uint16_t socks = lt::FreeLoopbackPort();
    auto client = V2rayClient(home, "c" + std::to_string(n++), socks, vmessPort, kUUID, c.alterId, c.security, false);
    ASSERT_TRUE(client) << c.security;
    const std::string tag = c.security + " alterId " + std::to_string(c.alterId);
    EXPECT_EQ(f.Fetch(socks), f.want) << tag << "\n" << link.proc.Out();
    if (c.security != "zero") {
      const std::string ping = "datagram " + tag;
      EXPECT_EQ(core_process::Socks5UDP(socks, f.echo->port(), ping, 3, 2000), ping) << tag;
    }
    if (dnsmasq && c.security == "aes-128-gcm") {
      EXPECT_EQ(askDns(socks), "127.0.0.1:" + P(dnsPort) + " 10.9.8.7\n") << tag;
    }
  }
  // The inbound is named by default.
  EXPECT_TRUE(core_process::Logged(link, "match InName(DEFAULT-VMESS) using DIRECT")) << link.proc.Out();

  // Mux: eight parallel fetches over one VMess connection, UDP through it too.
  {
    const uint16_t socks = lt::FreeLoopbackPort();
    auto client = V2rayClient(home, "mux", socks, vmessPort, kUUID, 0, "aes-128-gcm", true);
    ASSERT_TRUE(client);
    const size_t from = link.proc.Out().size();
    std::vector<std::future<std::string>> fetches;
    for (int i = 0; i < 8; i++) fetches.push_back(std::async(std::launch::async, [&] { return f.Fetch(socks); }));
    for (auto& fetch : fetches) EXPECT_EQ(fetch.get(), f.want);
    // Every fetch came from the one VMess connection: its source port.
    const std::string out = core_process::LogOnceConnectionsLogged(link, from, f.webPort, 8);
    EXPECT_EQ(core_process::TCPSources(out, f.webPort).size(), 1u) << out;
    const std::string ping = "datagram through the mux";
    EXPECT_EQ(core_process::Socks5UDP(socks, f.echo->port(), ping, 3, 2000), ping);
  }

  // A wrong id: nothing relayed.
  {
    const uint16_t socks = lt::FreeLoopbackPort();
    auto client =
        V2rayClient(home, "bad", socks, vmessPort, "11111111-2222-3333-4444-555555555555", 0, "aes-128-gcm", false);
    ASSERT_TRUE(client);
    EXPECT_NE(f.Fetch(socks), f.want);
  }
  EXPECT_EQ(link.proc.Out().find(kUUID), std::string::npos);
  EXPECT_EQ(link.Close(), 0);
}

// A "vmess" entry of "listeners": its log line, its name and the user's name
// reach the rules, and v2ray's client gets through with mux on (TCP and UDP).
TEST(VmessServer, NamedInbound) {
  if (!core::testsupport::Nginx::Installed() || !std::filesystem::exists("/usr/bin/v2ray")) {
    GTEST_SKIP() << "nginx or v2ray is not installed";
  }
  Fixture f;
  f.Start();
  const uint16_t mixed = lt::FreeLoopbackPort(), vmessPort = lt::FreeLoopbackPort();
  Home home("vmess-named");
  home.Write("config.yaml", "mixed-port: " + P(mixed) +
                                "\nlisteners:\n  - {name: vm-in, type: vmess, listen: 127.0.0.1, port: " + P(vmessPort) +
                                ", users: [{username: bob, uuid: " + kUUID +
                                "}, {username: old, uuid: legacy-user, alterId: 2}]}\n"
                                "rules:\n  - AND,((IN-NAME,vm-in),(IN-USER,bob)),DIRECT\n  - IN-USER,old,DIRECT\n"
                                "  - MATCH,REJECT\n");
  Link link("n");
  ASSERT_TRUE(link.Start(home.path, mixed));
  ASSERT_TRUE(core_process::PortIs(vmessPort, true)) << link.proc.Err();
  // The line is written after the port opens, by the log's own thread.
  EXPECT_TRUE(core_process::Logged(link, "Vmess[vm-in] proxy listening at: 127.0.0.1:" + P(vmessPort)))
      << link.proc.Out();
  for (const bool mux : {false, true}) {
    const uint16_t socks = lt::FreeLoopbackPort();
    auto client = V2rayClient(home, mux ? "mux" : "plain", socks, vmessPort, kUUID, 0, "chacha20-poly1305", mux);
    ASSERT_TRUE(client);
    EXPECT_EQ(f.Fetch(socks), f.want) << mux;
    const std::string ping = std::string("named ") + (mux ? "mux" : "plain");
    EXPECT_EQ(core_process::Socks5UDP(socks, f.echo->port(), ping, 3, 2000), ping);
  }
  // The legacy user, by its text id (a version-5 UUID of the text).
  {
    const uint16_t socks = lt::FreeLoopbackPort();
    auto client = V2rayClient(home, "legacy", socks, vmessPort, core::utils::UUIDMap("legacy-user").String(), 2,
                              "aes-128-gcm", false);
    ASSERT_TRUE(client);
    EXPECT_EQ(f.Fetch(socks), f.want);
  }
  EXPECT_TRUE(core_process::Logged(link, "using DIRECT")) << link.proc.Out();
  EXPECT_EQ(link.proc.Out().find("using REJECT"), std::string::npos) << link.proc.Out();
  EXPECT_EQ(link.Close(), 0);
}

// A "vmess" entry with a certificate of a test CA: v2ray's client over TLS
// (trusting that CA) gets through, mux on; a plain VMess client gets nothing.
TEST(VmessServer, NamedInboundOverTLS) {
  if (!core::testsupport::Nginx::Installed() || !std::filesystem::exists("/usr/bin/v2ray")) {
    GTEST_SKIP() << "nginx or v2ray is not installed";
  }
  Fixture f;
  f.Start();
  Home home("vmess-tls");
  const std::string caFile = WriteTestCA(home);
  const uint16_t mixed = lt::FreeLoopbackPort(), vmessPort = lt::FreeLoopbackPort();
  home.Write("config.yaml", "mixed-port: " + P(mixed) +
                                "\nlisteners:\n  - {name: vm-tls, type: vmess, listen: 127.0.0.1, port: " + P(vmessPort) +
                                ", certificate: " + (home.path / "leaf.pem").string() + ", private-key: " +
                                (home.path / "leaf.key").string() + ", users: [{username: bob, uuid: " + kUUID +
                                "}]}\nrules:\n  - IN-NAME,vm-tls,DIRECT\n  - MATCH,REJECT\n");
  Link link("t");
  ASSERT_TRUE(link.Start(home.path, mixed));
  ASSERT_TRUE(core_process::PortIs(vmessPort, true)) << link.proc.Out();
  for (const bool mux : {false, true}) {
    const uint16_t socks = lt::FreeLoopbackPort();
    auto client = V2rayClient(home, mux ? "tls-mux" : "tls", socks, vmessPort, kUUID, 0, "auto", mux, caFile);
    ASSERT_TRUE(client);
    EXPECT_EQ(f.Fetch(socks), f.want) << mux << link.proc.Out();
    const std::string ping = std::string("tls ") + (mux ? "mux" : "plain");
    EXPECT_EQ(core_process::Socks5UDP(socks, f.echo->port(), ping, 3, 2000), ping);
  }
  {
    const uint16_t socks = lt::FreeLoopbackPort();
    auto client = V2rayClient(home, "plain", socks, vmessPort, kUUID, 0, "auto", false);
    ASSERT_TRUE(client);
    EXPECT_NE(f.Fetch(socks), f.want);
  }
  EXPECT_EQ(link.Close(), 0);
}

// A "vmess" entry with "ws-path": v2ray's client over WebSocket, plain and
// inside TLS (mux on for the latter), gets through; a raw VMess client there
// is answered as HTTP (400) and gets nothing through. The TLS port also
// carries gRPC: h2 is agreed first, with 404 and 500 answers of its own.
TEST(VmessServer, NamedInboundOverWebsocket) {
  if (!core::testsupport::Nginx::Installed() || !std::filesystem::exists("/usr/bin/v2ray")) {
    GTEST_SKIP() << "nginx or v2ray is not installed";
  }
  Fixture f;
  f.Start();
  Home home("vmess-ws");
  const std::string caFile = WriteTestCA(home);
  const uint16_t mixed = lt::FreeLoopbackPort(), plainPort = lt::FreeLoopbackPort(), tlsPort = lt::FreeLoopbackPort();
  home.Write("config.yaml", "mixed-port: " + P(mixed) + "\nlisteners:\n  - {name: vm-ws, type: vmess, listen: 127.0.0.1, port: " +
                                P(plainPort) + ", ws-path: /vm, users: [{username: bob, uuid: " + kUUID +
                                "}]}\n  - {name: vm-wss, type: vmess, listen: 127.0.0.1, port: " + P(tlsPort) +
                                ", ws-path: /vm, grpc-service-name: vm-grpc, certificate: " +
                                (home.path / "leaf.pem").string() + ", private-key: " +
                                (home.path / "leaf.key").string() + ", users: [{username: bob, uuid: " + kUUID +
                                "}]}\nrules:\n  - IN-NAME,vm-ws,DIRECT\n  - IN-NAME,vm-wss,DIRECT\n  - MATCH,REJECT\n");
  Link link("w");
  ASSERT_TRUE(link.Start(home.path, mixed));
  ASSERT_TRUE(core_process::PortIs(plainPort, true)) << link.proc.Out() << link.proc.Err();
  ASSERT_TRUE(core_process::PortIs(tlsPort, true)) << link.proc.Out();
  struct Case {
    std::string name;
    uint16_t port;
    std::string ca;
    bool mux;
  } cases[] = {{"ws", plainPort, "", false}, {"ws+tls mux", tlsPort, caFile, true}};
  for (const Case& c : cases) {
    const uint16_t socks = lt::FreeLoopbackPort();
    auto client = V2rayClient(home, c.name, socks, c.port, kUUID, 0, "auto", c.mux, c.ca, "/vm");
    ASSERT_TRUE(client);
    EXPECT_EQ(f.Fetch(socks), f.want) << c.name << link.proc.Out();
    EXPECT_EQ(core_process::Socks5UDP(socks, f.echo->port(), c.name, 3, 2000), c.name);
  }
  {
    const uint16_t socks = lt::FreeLoopbackPort();
    auto client = V2rayClient(home, "raw", socks, plainPort, kUUID, 0, "auto", false);
    ASSERT_TRUE(client);
    EXPECT_NE(f.Fetch(socks), f.want);
    int fd = lt::ConnectLoopback(plainPort, 5);
    ASSERT_GE(fd, 0);
    const std::string raw(64, '\x16');
    ::send(fd, raw.data(), raw.size(), MSG_NOSIGNAL);
    EXPECT_EQ(core_process::ReadSome(fd, 9).substr(0, 9), "HTTP/1.1 ");
    ::close(fd);
  }
  // ws and gRPC on the TLS port: "h2" is offered before "http/1.1", another
  // path is not found, and the WebSocket path over HTTP/2 is a failed upgrade.
  EXPECT_EQ(core::testsupport::ShOut("echo | timeout 10 openssl s_client -connect 127.0.0.1:" + P(tlsPort) +
                                     " -servername example.test -alpn h2,http/1.1 2>/dev/null | grep -a '^ALPN'"),
            "ALPN protocol: h2\n");
  const std::string url = "https://127.0.0.1:" + P(tlsPort);
  EXPECT_EQ(core::testsupport::ShOut("curl -sk -m 10 --http1.1 -w ' %{http_code}' " + url + "/elsewhere"),
            "404 page not found\n 404");
  EXPECT_EQ(core::testsupport::ShOut("curl -sk -m 10 --http2 -w ' %{http_code}' " + url + "/vm"),
            "invalid connection, maybe HTTP/2\n 500");
  EXPECT_EQ(link.Close(), 0);
}

// Keeps what a VMess client writes, the size of each write apart.
class Recording final : public core::network::Conn {
 public:
  core::network::awaitable<core::network::IOResult> Read(std::span<uint8_t>) override {
    co_return core::network::IOResult{0, core::ErrEOF};
  }
  core::network::awaitable<core::network::IOResult> Write(std::span<const uint8_t> p) override {
    sizes.push_back(p.size());
    bytes.append(reinterpret_cast<const char*>(p.data()), p.size());
    co_return core::network::IOResult{p.size(), core::Error()};
  }
  core::Error Close() override { return core::Error(); }
  core::network::AddrPtr LocalAddr() const override { return nullptr; }
  core::network::AddrPtr RemoteAddr() const override { return nullptr; }
  core::Error SetReadDeadline(core::network::Time) override { return core::Error(); }
  core::Error SetWriteDeadline(core::network::Time) override { return core::Error(); }
  std::string bytes;
  std::vector<size_t> sizes;
};

// The bytes a VMess client sends for payload to 127.0.0.1:port, and where its
// first chunk begins (the header leaves alone, at the dial).
std::pair<std::string, size_t> VmessWire(const std::string& security, uint16_t port, const std::string& payload) {
  core::network::testing::IoThreads io(1);
  auto client = *core::vmess::Client::New(kUUID, security, 0, {});
  auto rec = std::make_shared<Recording>();
  io.Run([&]() -> core::network::awaitable<void> {
    core::network::Socksaddr dest;
    dest.addr = *core::netip::ParseAddr("127.0.0.1");
    dest.port = port;
    auto c = co_await client->DialConn(rec, dest, false);
    co_await (*c)->Write(std::span(reinterpret_cast<const uint8_t*>(payload.data()), payload.size()));
  }());
  return {rec->bytes, rec->sizes.at(0)};
}

// A client whose first chunk reaches the core in two parts, the second after
// the core has dialled: everything reaches the destination. The tunnel cuts its
// look at the first bytes short once the dial is done; with a chunk half read,
// the stream ended there ("i/o timeout") and the client got a reset. Eight
// parallel uploads from the core's own VMess outbound lost one connection this
// way in about one run of six.
TEST(VmessServer, FirstChunkInTwoParts) {
  const uint16_t mixed = lt::FreeLoopbackPort(), vmessPort = lt::FreeLoopbackPort();
  Home home("vmess-two-parts");
  home.Write("config.yaml", "mixed-port: " + P(mixed) + "\nlisteners:\n  - {name: vm-in, type: vmess, listen: 127.0.0.1, port: " +
                                P(vmessPort) + ", users: [{username: bob, uuid: " + kUUID + "}]}\nrules:\n  - MATCH,DIRECT\n");
  Link link("t");
  ASSERT_TRUE(link.Start(home.path, mixed));
  ASSERT_TRUE(core_process::PortIs(vmessPort, true)) << link.proc.Err();
  std::string payload(40000, '\0');
  for (size_t i = 0; i < payload.size(); i++) payload[i] = static_cast<char>((i * 2654435761u) >> 13);
  for (const std::string security : {"aes-128-gcm", "chacha20-poly1305"}) {
    for (const size_t into : {size_t{1}, size_t{100}}) {  // inside the length field, inside the chunk
      const std::string what = security + " cut " + std::to_string(into);
      uint16_t sinkPort = 0;
      int sink = lt::BindLoopback(SOCK_STREAM, &sinkPort);
      ASSERT_GE(sink, 0);
      std::string got;
      std::thread reader([&] {
        int c = ::accept(sink, nullptr, nullptr);
        if (c < 0) return;
        timeval tv{5, 0};
        ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        char b[65536];
        for (;;) {
          const ssize_t n = ::recv(c, b, sizeof b, 0);
          if (n <= 0) break;
          got.append(b, static_cast<size_t>(n));
          if (got.size() >= payload.size()) break;
        }
        ::close(c);
      });
      auto [wire, at] = VmessWire(security, sinkPort, payload);
      at += into;
      int fd = lt::ConnectLoopback(vmessPort, 5);
      ASSERT_GE(fd, 0);
      ::send(fd, wire.data(), at, MSG_NOSIGNAL);
      std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the core dials meanwhile
      const ssize_t rest = ::send(fd, wire.data() + at, wire.size() - at, MSG_NOSIGNAL);
      EXPECT_EQ(rest, static_cast<ssize_t>(wire.size() - at)) << what;
      reader.join();
      ::close(fd);
      ::close(sink);
      EXPECT_EQ(got.size(), payload.size()) << what;
      EXPECT_TRUE(got == payload.substr(0, got.size())) << what;
    }
  }
  EXPECT_EQ(link.Close(), 0);
}

}  // namespace
