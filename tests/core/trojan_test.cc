// Trojan on the real core against Debian's trojan 1.16, with nginx as the
// origin (and as trojan's fallback). The outbound: curl through the mixed port
// reaches nginx behind trojan's server over TLS (the body's SHA-256 intact), a
// SOCKS5 UDP association reaches a UDP echo behind it, and an 8193-byte
// datagram arrives as 8192 + 1 bytes; a wrong password gets nginx's 400
// through trojan's fallback, so the key is what lets a request through; a
// browser's hello ("client-fingerprint") gets through too. The core's own server (a "trojan" entry of "listeners"): trojan's client through
// it to nginx and to the echo; a wrong password gets nothing. The WebSocket
// carrier against v2ray 4.34's Trojan inbound over ws+TLS, v2ray's client and
// our outbound to the server's WebSocket and gRPC carriers, and nginx in front
// of the server (WebSocket proxy and grpc_pass) with our outbound through it.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "core/component/ca/catest/catest.h"
#include "tests/core/core_process.h"
#include "tests/core/socks_client.h"
#include "tests/core/udp_echo.h"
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

bool HaveTrojan() { return std::filesystem::exists("/usr/bin/trojan") && core::testsupport::Nginx::Installed(); }

// A trojan 1.16 configuration.
std::string TrojanServerConfig(uint16_t listen, uint16_t fallback, const std::string& password, const std::string& cert,
                               const std::string& key) {
  return R"({"run_type": "server", "local_addr": "127.0.0.1", "local_port": )" + P(listen) +
         R"(, "remote_addr": "127.0.0.1", "remote_port": )" + P(fallback) + R"(, "password": [")" + password +
         R"("], "log_level": 1, "ssl": {"cert": ")" + cert + R"(", "key": ")" + key +
         R"(", "key_password": "", "alpn": ["http/1.1"], "reuse_session": true, "session_ticket": false,
         "prefer_server_cipher": true}, "tcp": {"no_delay": true, "keep_alive": true, "reuse_port": false,
         "fast_open": false}})";
}

std::string TrojanClientConfig(uint16_t socks, uint16_t server, const std::string& password) {
  return R"({"run_type": "client", "local_addr": "127.0.0.1", "local_port": )" + P(socks) +
         R"(, "remote_addr": "127.0.0.1", "remote_port": )" + P(server) + R"(, "password": [")" + password +
         R"("], "log_level": 1, "ssl": {"verify": false, "verify_hostname": false, "cert": "", "sni": "example.test",
         "alpn": ["h2", "http/1.1"], "reuse_session": true, "session_ticket": false}, "tcp": {"no_delay": true,
         "keep_alive": true, "reuse_port": false, "fast_open": false}})";
}

// Sends one datagram to 127.0.0.1:target through a SOCKS5 UDP association and
// returns the sizes of the payloads that come back within 3 s.
std::vector<size_t> Socks5UDPSizes(uint16_t port, uint16_t target, size_t size) {
  std::vector<size_t> sizes;
  int fd = lt::ConnectLoopback(port, 5);
  if (fd < 0) return sizes;
  const unsigned char hello[] = {5, 1, 0};
  ::send(fd, hello, sizeof hello, MSG_NOSIGNAL);
  const unsigned char req[] = {5, 3, 0, 1, 0, 0, 0, 0, 0, 0};
  if (core_process::ReadSome(fd, 2) == std::string("\x05\x00", 2) && ::send(fd, req, sizeof req, MSG_NOSIGNAL) > 0) {
    const std::string reply = core_process::ReadSome(fd, 10);
    if (reply.size() >= 10 && reply[1] == 0 && reply[3] == 1) {
      sockaddr_in relay{};
      relay.sin_family = AF_INET;
      std::memcpy(&relay.sin_addr, reply.data() + 4, 4);
      std::memcpy(&relay.sin_port, reply.data() + 8, 2);
      int u = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      std::string datagram("\x00\x00\x00\x01\x7f\x00\x00\x01", 8);
      datagram.push_back(static_cast<char>(target >> 8));
      datagram.push_back(static_cast<char>(target & 0xff));
      datagram += std::string(size, 'u');
      ::sendto(u, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&relay), sizeof relay);
      for (;;) {
        pollfd pf{u, POLLIN, 0};
        if (::poll(&pf, 1, 3000) <= 0) break;
        std::vector<char> buf(70000);
        const ssize_t n = ::recv(u, buf.data(), buf.size(), 0);
        if (n > 10) sizes.push_back(static_cast<size_t>(n - 10));
      }
      ::close(u);
    }
  }
  ::close(fd);
  return sizes;
}

struct Fixture {
  core::testsupport::Nginx web;
  uint16_t webPort = 0;
  std::string want;
  std::string dir = core::catest::TempDir("trojan-test");
  std::string cert = dir + "/cert.pem", key = dir + "/key.pem";

  bool Start() {
    std::string body(4 << 20, '\0');
    for (size_t i = 0; i < body.size(); i++) body[i] = static_cast<char>((i * 2654435761u) >> 11);
    web.WriteFile("big", body);
    webPort = web.NewPort();
    if (!web.Start("server { listen 127.0.0.1:" + P(webPort) + "; root " + web.Path("") + "; }\n")) return false;
    want = core::testsupport::ShOut("sha256sum " + web.Path("big") + " | cut -d' ' -f1");
    auto leaf = core::catest::MakeLeaf(nullptr, "example.test");
    core::catest::WriteFile(cert, leaf.CertPEM());
    core::catest::WriteFile(key, leaf.KeyPEM());
    return true;
  }
  std::string Fetch(uint16_t socks) const {
    return core::testsupport::ShOut("curl -s -m 20 --socks5-hostname 127.0.0.1:" + P(socks) + " http://127.0.0.1:" +
                                    P(webPort) + "/big | sha256sum | cut -d' ' -f1");
  }
};

TEST(TrojanOutbound, ThroughTrojanServer) {
  if (!HaveTrojan()) GTEST_SKIP() << "trojan or nginx is not installed";
  Fixture f;
  ASSERT_TRUE(f.Start());
  core_process::UDPEcho echo;
  const uint16_t trojanPort = lt::FreeLoopbackPort();
  const std::string conf = f.dir + "/server.json";
  core::catest::WriteFile(conf, TrojanServerConfig(trojanPort, f.webPort, "tr0jan-pw", f.cert, f.key));
  core::testsupport::Child server({"trojan", "-c", conf}, {.quiet = true});
  ASSERT_TRUE(server.WaitListening(trojanPort));

  const uint16_t mixed = lt::FreeLoopbackPort(), viaChrome = lt::FreeLoopbackPort();
  Home home("trojan-outbound");
  home.Write("config.yaml",
             "mixed-port: " + P(mixed) + "\nlisteners:\n  - {name: via-chrome, type: mixed, listen: 127.0.0.1, port: " +
                 P(viaChrome) + "}\nproxies:\n" +
                 "  - {name: tj, type: trojan, server: 127.0.0.1, port: " + P(trojanPort) +
                 ", password: tr0jan-pw, sni: example.test, skip-cert-verify: true, udp: true}\n" +
                 "  - {name: tj-chrome, type: trojan, server: 127.0.0.1, port: " + P(trojanPort) +
                 ", password: tr0jan-pw, sni: example.test, skip-cert-verify: true, udp: true, client-fingerprint: chrome}\n" +
                 "  - {name: tj-bad, type: trojan, server: 127.0.0.1, port: " + P(trojanPort) +
                 ", password: wrong-pw, sni: example.test, skip-cert-verify: true}\n" +
                 "rules:\n  - IN-NAME,via-chrome,tj-chrome\n  - DST-PORT," + P(f.webPort) + ",tj\n  - DST-PORT," + P(echo.port()) +
                 ",tj\n  - MATCH,tj-bad\n");
  Link link("t");
  ASSERT_TRUE(link.Start(home.path, mixed));

  EXPECT_EQ(f.Fetch(mixed), f.want) << link.proc.Err();
  EXPECT_EQ(core::testsupport::ShOut("curl -s -m 20 -x http://127.0.0.1:" + P(mixed) + " http://127.0.0.1:" +
                                     P(f.webPort) + "/big | sha256sum | cut -d' ' -f1"),
            f.want);
  EXPECT_EQ(core_process::Socks5UDP(mixed, echo.port(), "trojan datagram", 3, 2000), "trojan datagram");
  EXPECT_EQ(Socks5UDPSizes(mixed, echo.port(), 8193), (std::vector<size_t>{8192, 1}));
  // A browser's hello ("client-fingerprint") to trojan's server.
  ASSERT_TRUE(core_process::PortIs(viaChrome, true)) << link.proc.Err();
  EXPECT_EQ(f.Fetch(viaChrome), f.want) << link.proc.Err();
  EXPECT_EQ(core_process::Socks5UDP(viaChrome, echo.port(), "chrome datagram", 3, 2000), "chrome datagram");
  EXPECT_TRUE(core_process::Logged(link, "using tj-chrome"));
  // The wrong key: trojan hands the whole stream to its fallback, nginx, which
  // answers the key line with 400.
  const uint16_t other = lt::FreeLoopbackPort();
  EXPECT_EQ(core::testsupport::ShOut("curl -s -m 10 -o /dev/null -w '%{http_code}' --socks5-hostname 127.0.0.1:" +
                                     P(mixed) + " http://127.0.0.1:" + P(other) + "/"),
            "400");
  const std::string logs = link.proc.Out() + link.proc.Err();
  EXPECT_EQ(logs.find("tr0jan-pw"), std::string::npos);
  EXPECT_EQ(link.Close(), 0);
}

// The WebSocket carrier inside TLS, against v2ray's Trojan inbound over
// ws+TLS: curl through the core reaches nginx behind it, and UDP the echo (a
// path without its leading "/" gets one).
TEST(TrojanOutbound, WebSocketToV2ray) {
  if (!HaveTrojan() || !std::filesystem::exists("/usr/bin/v2ray")) GTEST_SKIP() << "v2ray or nginx is not installed";
  Fixture f;
  ASSERT_TRUE(f.Start());
  core_process::UDPEcho echo;
  const uint16_t v2Port = lt::FreeLoopbackPort();
  const std::string conf = f.dir + "/v2ray.json";
  core::catest::WriteFile(conf, R"({"log": {"loglevel": "warning"}, "inbounds": [{"listen": "127.0.0.1", "port": )" +
                                    P(v2Port) + R"(, "protocol": "trojan", "settings": {"clients": [{"password": "ws-pw"}]},
      "streamSettings": {"network": "ws", "security": "tls", "wsSettings": {"path": "/tj"},
      "tlsSettings": {"certificates": [{"certificateFile": ")" + f.cert + R"(", "keyFile": ")" + f.key +
                                    R"("}]}}}], "outbounds": [{"protocol": "freedom"}]})");
  core::testsupport::Child v2({"v2ray", "-config", conf}, {.quiet = true});
  ASSERT_TRUE(v2.WaitListening(v2Port));
  const uint16_t mixed = lt::FreeLoopbackPort();
  Home home("trojan-ws");
  home.Write("config.yaml", "mixed-port: " + P(mixed) + "\nproxies:\n" +
                                "  - {name: tjws, type: trojan, server: 127.0.0.1, port: " + P(v2Port) +
                                ", password: ws-pw, sni: example.test, skip-cert-verify: true, udp: true, network: ws, "
                                "ws-opts: {path: tj}}\n" +
                                "rules:\n  - MATCH,tjws\n");
  Link link("w");
  ASSERT_TRUE(link.Start(home.path, mixed));
  EXPECT_EQ(f.Fetch(mixed), f.want) << link.proc.Err();
  EXPECT_EQ(core_process::Socks5UDP(mixed, echo.port(), "ws datagram", 3, 2000), "ws datagram");
  EXPECT_EQ(link.Close(), 0);
}

// The server's WebSocket and gRPC carriers ("ws-path", "grpc-service-name") on
// one TLS port: v2ray 4.34's Trojan client over ws+TLS through it reaches nginx
// (a wrong password gets nothing), and so does the core's own outbound to its
// own listener, over ws and over gRPC (a second mixed port takes that one).
// The port's HTTP answers: h2 agreed first, 404 elsewhere, 500 for an upgrade
// over HTTP/2.
TEST(TrojanServer, WebsocketFromV2rayAndOurOutbound) {
  if (!HaveTrojan() || !std::filesystem::exists("/usr/bin/v2ray")) GTEST_SKIP() << "v2ray or nginx is not installed";
  Fixture f;
  ASSERT_TRUE(f.Start());
  core_process::UDPEcho echo;
  const uint16_t mixed = lt::FreeLoopbackPort(), ours = lt::FreeLoopbackPort(), viaGrpc = lt::FreeLoopbackPort();
  Home home("trojan-server-ws");
  home.Write("cert.pem", core::testsupport::ShOut("cat " + f.cert) + "\n");
  home.Write("key.pem", core::testsupport::ShOut("cat " + f.key) + "\n");
  home.Write("config.yaml", "mixed-port: " + P(mixed) + "\nlisteners:\n  - {name: tr-ws, type: trojan, listen: 127.0.0.1, port: " +
                                P(ours) + ", users: [{username: u1, password: ws-pw}], certificate: cert.pem" +
                                ", private-key: key.pem, ws-path: /tj, grpc-service-name: tj-grpc}\n" +
                                "  - {name: via-grpc, type: mixed, listen: 127.0.0.1, port: " + P(viaGrpc) + "}\nproxies:\n" +
                                "  - {name: self, type: trojan, server: 127.0.0.1, port: " + P(ours) +
                                ", password: ws-pw, sni: example.test, skip-cert-verify: true, udp: true, network: ws, "
                                "ws-opts: {path: /tj}}\n"
                                "  - {name: self-grpc, type: trojan, server: 127.0.0.1, port: " + P(ours) +
                                ", password: ws-pw, sni: example.test, skip-cert-verify: true, udp: true, network: grpc, "
                                "grpc-opts: {grpc-service-name: tj-grpc}}\n"
                                "rules:\n  - IN-NAME,tr-ws,DIRECT\n  - IN-NAME,via-grpc,self-grpc\n  - MATCH,self\n");
  Link link("v");
  ASSERT_TRUE(link.Start(home.path, mixed));
  ASSERT_TRUE(core_process::PortIs(ours, true)) << link.proc.Out() << link.proc.Err();
  EXPECT_EQ(f.Fetch(mixed), f.want) << link.proc.Err();
  EXPECT_EQ(core_process::Socks5UDP(mixed, echo.port(), "ws to ourselves", 3, 2000), "ws to ourselves");
  ASSERT_TRUE(core_process::PortIs(viaGrpc, true)) << link.proc.Out() << link.proc.Err();
  EXPECT_EQ(f.Fetch(viaGrpc), f.want) << link.proc.Err();
  EXPECT_EQ(core_process::Socks5UDP(viaGrpc, echo.port(), "grpc to ourselves", 3, 2000), "grpc to ourselves");
  const std::string logs = link.proc.Out() + link.proc.Err();
  EXPECT_NE(logs.find("using self-grpc"), std::string::npos) << logs;
  // The front's own answers on that port: ALPN offers h2 first, another path
  // is not found, and the WebSocket path asked over HTTP/2 is a failed upgrade.
  const std::string url = "https://127.0.0.1:" + P(ours);
  EXPECT_EQ(core::testsupport::ShOut("echo | timeout 10 openssl s_client -connect 127.0.0.1:" + P(ours) +
                                     " -servername example.test -alpn h2,http/1.1 2>/dev/null | grep -a '^ALPN'"),
            "ALPN protocol: h2\n");
  EXPECT_EQ(core::testsupport::ShOut("curl -sk -m 10 --http1.1 -w ' %{http_code}' " + url + "/elsewhere"),
            "404 page not found\n 404");
  EXPECT_EQ(core::testsupport::ShOut("curl -sk -m 10 --http2 -w ' %{http_code}' " + url + "/tj"),
            "invalid connection, maybe HTTP/2\n 500");
  for (const std::string password : {"ws-pw", "wrong-pw"}) {
    const uint16_t socks = lt::FreeLoopbackPort();
    const std::string conf = f.dir + "/v2ray-" + password + ".json";
    core::catest::WriteFile(conf, R"({"log": {"loglevel": "warning"}, "inbounds": [{"listen": "127.0.0.1", "port": )" +
                                      P(socks) + R"(, "protocol": "socks", "settings": {"auth": "noauth", "udp": true, "ip": "127.0.0.1"}}],
      "outbounds": [{"protocol": "trojan", "settings": {"servers": [{"address": "127.0.0.1", "port": )" + P(ours) +
                                      R"(, "password": ")" + password + R"("}]},
      "streamSettings": {"network": "ws", "security": "tls", "wsSettings": {"path": "/tj"},
      "tlsSettings": {"serverName": "example.test", "allowInsecure": true}}}]})");
    core::testsupport::Child v2({"v2ray", "-config", conf}, {.quiet = true});
    ASSERT_TRUE(v2.WaitListening(socks));
    if (password == "ws-pw") {
      EXPECT_EQ(f.Fetch(socks), f.want) << link.proc.Err();
      EXPECT_EQ(core_process::Socks5UDP(socks, echo.port(), "v2ray over ws", 3, 2000), "v2ray over ws");
    } else {
      EXPECT_NE(f.Fetch(socks), f.want);
    }
  }
  EXPECT_EQ(link.Close(), 0);
}

// nginx in front of the server's plain port (allow-insecure): TLS ends at
// nginx, which proxies the WebSocket upgrade and passes gRPC (grpc_pass) to our
// clear-text HTTP/2 front; our outbound gets through both.
TEST(TrojanServer, BehindNginx) {
  if (!HaveTrojan()) GTEST_SKIP() << "trojan or nginx is not installed";
  Fixture f;
  ASSERT_TRUE(f.Start());
  const uint16_t ours = lt::FreeLoopbackPort(), mixed = lt::FreeLoopbackPort(), viaGrpc = lt::FreeLoopbackPort();
  core::testsupport::Nginx front;
  const uint16_t nginxPort = front.NewPort();
  ASSERT_TRUE(front.Start("  server { listen 127.0.0.1:" + P(nginxPort) + " ssl http2;\n    ssl_certificate " + f.cert +
                          ";\n    ssl_certificate_key " + f.key + ";\n    location /tj { proxy_pass http://127.0.0.1:" +
                          P(ours) + "; proxy_http_version 1.1; proxy_set_header Upgrade $http_upgrade;"
                          " proxy_set_header Connection \"upgrade\"; proxy_buffering off; }\n"
                          "    location /tj-grpc/Tun { grpc_pass grpc://127.0.0.1:" + P(ours) +
                          "; client_max_body_size 0; }\n  }\n"));
  Home home("trojan-behind-nginx");
  home.Write("config.yaml", "mixed-port: " + P(mixed) + "\nlisteners:\n  - {name: tr-plain, type: trojan, listen: 127.0.0.1, port: " +
                                P(ours) + ", users: [{username: u1, password: nx-pw}], allow-insecure: true" +
                                ", ws-path: /tj, grpc-service-name: tj-grpc}\n" +
                                "  - {name: via-grpc, type: mixed, listen: 127.0.0.1, port: " + P(viaGrpc) + "}\nproxies:\n" +
                                "  - {name: nx-ws, type: trojan, server: 127.0.0.1, port: " + P(nginxPort) +
                                ", password: nx-pw, sni: example.test, skip-cert-verify: true, network: ws, ws-opts: {path: /tj}}\n"
                                "  - {name: nx-grpc, type: trojan, server: 127.0.0.1, port: " + P(nginxPort) +
                                ", password: nx-pw, sni: example.test, skip-cert-verify: true, network: grpc, "
                                "grpc-opts: {grpc-service-name: tj-grpc}}\n"
                                "rules:\n  - IN-NAME,tr-plain,DIRECT\n  - IN-NAME,via-grpc,nx-grpc\n  - MATCH,nx-ws\n");
  Link link("x");
  ASSERT_TRUE(link.Start(home.path, mixed));
  ASSERT_TRUE(core_process::PortIs(ours, true)) << link.proc.Out() << link.proc.Err();
  EXPECT_EQ(f.Fetch(mixed), f.want) << link.proc.Err();
  ASSERT_TRUE(core_process::PortIs(viaGrpc, true)) << link.proc.Out();
  EXPECT_EQ(f.Fetch(viaGrpc), f.want) << link.proc.Err();
  const std::string logs = link.proc.Out() + link.proc.Err();
  EXPECT_NE(logs.find("using nx-grpc"), std::string::npos) << logs;
  EXPECT_NE(logs.find("using nx-ws"), std::string::npos) << logs;
  EXPECT_EQ(link.Close(), 0);
}

TEST(TrojanServer, TrojanClientThroughTheCore) {
  if (!HaveTrojan()) GTEST_SKIP() << "trojan or nginx is not installed";
  Fixture f;
  ASSERT_TRUE(f.Start());
  core_process::UDPEcho echo;
  const uint16_t mixed = lt::FreeLoopbackPort(), ours = lt::FreeLoopbackPort();
  Home home("trojan-server");
  // Key files are read from the home folder only.
  home.Write("cert.pem", core::testsupport::ShOut("cat " + f.cert) + "\n");
  home.Write("key.pem", core::testsupport::ShOut("cat " + f.key) + "\n");
  home.Write("config.yaml", "mixed-port: " + P(mixed) + "\nlisteners:\n  - {name: tr-in, type: trojan, listen: 127.0.0.1, port: " +
                                P(ours) + ", users: [{username: u1, password: s3cret-pw}], certificate: cert.pem" +
                                ", private-key: key.pem}\nrules:\n  - IN-USER,u1,DIRECT\n  - MATCH,REJECT\n");
  Link link("s");
  ASSERT_TRUE(link.Start(home.path, mixed));
  ASSERT_TRUE(core_process::PortIs(ours, true)) << link.proc.Out() << link.proc.Err();

  for (const std::string password : {"s3cret-pw", "wrong-pw"}) {
    const uint16_t socks = lt::FreeLoopbackPort();
    const std::string conf = f.dir + "/client-" + password + ".json";
    core::catest::WriteFile(conf, TrojanClientConfig(socks, ours, password));
    core::testsupport::Child client({"trojan", "-c", conf}, {.quiet = true});
    ASSERT_TRUE(client.WaitListening(socks));
    const std::string got = f.Fetch(socks);
    const std::string answer = core_process::Socks5UDP(socks, echo.port(), "udp via trojan", 3, 2000);
    if (password == "s3cret-pw") {
      EXPECT_EQ(got, f.want) << link.proc.Err();
      EXPECT_EQ(answer, "udp via trojan");
    } else {
      EXPECT_NE(got, f.want);
      EXPECT_EQ(answer, "");
    }
  }
  const std::string logs = link.proc.Out() + link.proc.Err();
  EXPECT_NE(logs.find("Trojan[tr-in] proxy listening at: 127.0.0.1:" + P(ours)), std::string::npos) << logs;
  EXPECT_NE(logs.find("using DIRECT"), std::string::npos) << logs;
  EXPECT_EQ(logs.find("s3cret-pw"), std::string::npos);
  EXPECT_EQ(link.Close(), 0);
}

}  // namespace
