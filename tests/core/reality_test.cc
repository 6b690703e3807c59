// REALITY through the real core: a Trojan, two VMess (one with gRPC), a VLESS and an HTTP listener with
// "reality-config" in front of openssl s_server (the site). The core's own Trojan,
// VMess (also over gRPC) and VLESS outbounds (VLESS also with the Vision flow) with "reality-opts" and a
// browser fingerprint are verified and
// carry curl to nginx; curl and openssl s_client at the REALITY ports meet the site. The
// fallback goes DIRECT by "proxy" (by the rules it would take the REALITY outbound
// back to the listener).
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <string>

#include "core/common/network/loopback_testing.h"
#include "core/common/utils/base64.h"
#include "core/component/ca/catest/catest.h"
#include "tests/core/core_process.h"
#include "tests/support/nginx.h"
#include "tests/support/shell.h"

namespace reality_core_test {

using core_process::Home;
using core_process::Link;
namespace lt = core::network::testing;

// The core talks to itself in this test: one process holds both the REALITY listeners and the
// outbounds that dial them. A curl request enters at a plain mixed port, a rule sends it to an
// outbound, the outbound reaches a REALITY listener, and another rule sends what comes out of it
// DIRECT to nginx. Afterwards ordinary TLS clients connect to the same REALITY ports and have to
// find the site behind them. The site and the key pair must exist before the configuration is
// written, because it contains the site's port and both keys.
std::string P(uint16_t p) { return std::to_string(p); }
// Base64url without padding, for exactly 32 bytes at p. 32 bytes encode to 44 characters of which
// the last is '=', so 43 are kept; then '+' becomes '-' and '/' becomes '_'.
std::string RawUrl(const uint8_t* p) {
  std::string b = core::utils::EncodeBase64(std::string(reinterpret_cast<const char*>(p), 32)).substr(0, 43);
  for (char& c : b) c = c == '+' ? '-' : c == '/' ? '_' : c;
  return b;
}

TEST(RealityOnTheCore, OurClientIsVerifiedAndOthersMeetTheSite) {
  core::testsupport::Nginx web;
  if (!core::testsupport::Nginx::Installed()) GTEST_SKIP() << "nginx is not installed";
  const uint16_t webPort = web.NewPort();
  ASSERT_TRUE(web.Start("server { listen 127.0.0.1:" + P(webPort) + "; location / { return 200 \"page $request_uri\\n\"; } }\n"));
  Home home("reality-core");
  auto root = core::catest::MakeCA("REALITY site CA");
  // The subject given to the leaf is what the last check looks for, and its DNS name has to agree
  // with server-names, the outbounds' server name and the name curl asks for.
  core::catest::LeafOptions o;
  o.dnsNames = {"www.example.test"};
  auto leaf = core::catest::MakeLeaf(&root, "the real site", o);
  const std::string dir = home.path.string();
  home.Write("leaf.pem", leaf.CertPEM());
  home.Write("leaf.key", leaf.KeyPEM());
  home.Write("ca.pem", root.CertPEM());
  // With -www s_server answers a request with a status page that contains its own name, which the
  // page check relies on. It loads the certificate and key files at start, so they are written
  // first.
  core::catest::SServer site({"-www", "-cert", dir + "/leaf.pem", "-key", dir + "/leaf.key"});
  ASSERT_TRUE(site.Ok());

  EVP_PKEY* k = nullptr;
  EVP_PKEY_CTX* c = EVP_PKEY_CTX_new_id(EVP_PKEY_X25519, nullptr);
  EVP_PKEY_keygen_init(c);
  EVP_PKEY_keygen(c, &k);
  EVP_PKEY_CTX_free(c);
  uint8_t priv[32], pub[32];
  // On input this is the buffer size, on output the key length. Both X25519 keys are 32 bytes, so
  // it is still right for the second call.
  size_t n = 32;
  EVP_PKEY_get_raw_private_key(k, priv, &n);
  EVP_PKEY_get_raw_public_key(k, pub, &n);
  // The raw copies in priv and pub are all that is needed from here on.
  EVP_PKEY_free(k);

  const uint16_t mixed = lt::FreeLoopbackPort(), trojan = lt::FreeLoopbackPort(), http = lt::FreeLoopbackPort();
  // The via ports are plain mixed listeners, one entrance for each outbound under test; the trojan
  // outbound uses the main mixed port instead.
  const uint16_t vmess = lt::FreeLoopbackPort(), viaVmess = lt::FreeLoopbackPort();
  const uint16_t vmessGrpc = lt::FreeLoopbackPort(), viaVmessGrpc = lt::FreeLoopbackPort();
  const uint16_t vless = lt::FreeLoopbackPort(), viaVless = lt::FreeLoopbackPort(), viaVision = lt::FreeLoopbackPort();
  // The VLESS listener has two users on one port. A second UUID tells them apart, and only this
  // one has the Vision flow.
  const std::string visionUuid = "0b1c9c55-7d4e-4c4f-9f1e-5a2b3c4d5e6f";
  const std::string uuid = "b831381d-6324-4d53-ad4f-8cda48b30811";
  // All five REALITY listeners share this text, so one public key and one short id serve every
  // outbound. The short id is quoted because YAML would otherwise read 1234 as a number.
  const std::string reality = "reality-config: {dest: '127.0.0.1:" + P(site.Port()) + "', private-key: " + RawUrl(priv) +
                              ", short-id: ['1234'], server-names: [www.example.test], proxy: DIRECT}";
  // The first matching rule wins. What leaves a REALITY listener has to match its DIRECT rule, or
  // it would reach MATCH,self and be sent into the trojan listener again, in a loop. The main
  // mixed port has no IN-NAME rule, so its traffic falls through to MATCH,self. The gRPC service
  // name must be the same in listener and outbound. http-real has no outbound of its own and is
  // there for the site check only.
  home.Write("config.yaml",
             "mixed-port: " + P(mixed) + "\nlisteners:\n"
             "  - {name: tr-real, type: trojan, listen: 127.0.0.1, port: " + P(trojan) +
             ", users: [{username: u1, password: pw}], " + reality + "}\n"
             "  - {name: http-real, type: http, listen: 127.0.0.1, port: " + P(http) + ", users: [], " + reality + "}\n"
             "  - {name: vm-real, type: vmess, listen: 127.0.0.1, port: " + P(vmess) + ", users: [{username: bob, uuid: " +
             uuid + "}], " + reality + "}\n"
             "  - {name: via-vmess, type: mixed, listen: 127.0.0.1, port: " + P(viaVmess) + "}\n"
             "  - {name: vm-real-grpc, type: vmess, listen: 127.0.0.1, port: " + P(vmessGrpc) +
             ", users: [{username: bob, uuid: " + uuid + "}], grpc-service-name: vm-grpc, " + reality + "}\n"
             "  - {name: via-vmess-grpc, type: mixed, listen: 127.0.0.1, port: " + P(viaVmessGrpc) + "}\n"
             "  - {name: vl-real, type: vless, listen: 127.0.0.1, port: " + P(vless) + ", users: [{username: carol, uuid: " +
             uuid + "}, {username: dave, uuid: " + visionUuid + ", flow: xtls-rprx-vision}], " + reality + "}\n"
             "  - {name: via-vless, type: mixed, listen: 127.0.0.1, port: " + P(viaVless) + "}\n"
             "  - {name: via-vision, type: mixed, listen: 127.0.0.1, port: " + P(viaVision) + "}\n"
             "proxies:\n"
             "  - {name: self-vmess, type: vmess, server: 127.0.0.1, port: " + P(vmess) + ", uuid: " + uuid +
             ", alterId: 0, cipher: auto, tls: true, servername: www.example.test, client-fingerprint: chrome, "
             "reality-opts: {public-key: " + RawUrl(pub) + ", short-id: '1234'}}\n"
             "  - {name: self-vmess-grpc, type: vmess, server: 127.0.0.1, port: " + P(vmessGrpc) + ", uuid: " + uuid +
             ", alterId: 0, cipher: auto, tls: true, servername: www.example.test, client-fingerprint: chrome, "
             "network: grpc, grpc-opts: {grpc-service-name: vm-grpc}, "
             "reality-opts: {public-key: " + RawUrl(pub) + ", short-id: '1234'}}\n"
             "  - {name: self-vless, type: vless, server: 127.0.0.1, port: " + P(vless) + ", uuid: " + uuid +
             ", tls: true, servername: www.example.test, client-fingerprint: chrome, "
             "reality-opts: {public-key: " + RawUrl(pub) + ", short-id: '1234'}}\n"
             "  - {name: self-vision, type: vless, server: 127.0.0.1, port: " + P(vless) + ", uuid: " + visionUuid +
             ", flow: xtls-rprx-vision, tls: true, servername: www.example.test, client-fingerprint: chrome, "
             "reality-opts: {public-key: " + RawUrl(pub) + ", short-id: '1234'}}\n"
             "  - {name: self, type: trojan, server: 127.0.0.1, port: " + P(trojan) +
             ", password: pw, sni: www.example.test, client-fingerprint: chrome, reality-opts: {public-key: " + RawUrl(pub) +
             ", short-id: '1234'}}\n"
             "rules:\n  - IN-NAME,tr-real,DIRECT\n  - IN-NAME,http-real,DIRECT\n  - IN-NAME,vm-real,DIRECT\n"
             "  - IN-NAME,vm-real-grpc,DIRECT\n  - IN-NAME,via-vmess-grpc,self-vmess-grpc\n"
             "  - IN-NAME,vl-real,DIRECT\n  - IN-NAME,via-vmess,self-vmess\n  - IN-NAME,via-vless,self-vless\n"
             "  - IN-NAME,via-vision,self-vision\n"
             "  - MATCH,self\n");
  Link link("r");
  ASSERT_TRUE(link.Start(home.path, mixed));
  // Start() is given only the mixed port, so the trojan listener is checked by itself, and the
  // vmess, gRPC and vless ones likewise before their turn.
  ASSERT_TRUE(core_process::PortIs(trojan, true)) << link.proc.Out() << link.proc.Err();

  // Our REALITY client (the Trojan outbound) is verified and reaches nginx.
  EXPECT_EQ(core::testsupport::ShOut("curl -s -m 10 -x http://127.0.0.1:" + P(mixed) + " http://127.0.0.1:" + P(webPort) +
                                     "/through-reality 2>&1"),
            "page /through-reality\n")
      << link.proc.Out() << link.proc.Err();
  ASSERT_TRUE(core_process::PortIs(vmess, true)) << link.proc.Out() << link.proc.Err();
  // The way is via-vmess, self-vmess, vm-real, DIRECT, nginx. Each request has a path of its own,
  // so the echoed page belongs to this one.
  EXPECT_EQ(core::testsupport::ShOut("curl -s -m 10 -x http://127.0.0.1:" + P(viaVmess) + " http://127.0.0.1:" +
                                     P(webPort) + "/through-vmess 2>&1"),
            "page /through-vmess\n")
      << link.proc.Out() << link.proc.Err();
  // The same over gRPC: the REALITY client's stream carries the gRPC session.
  ASSERT_TRUE(core_process::PortIs(vmessGrpc, true)) << link.proc.Out() << link.proc.Err();
  EXPECT_EQ(core::testsupport::ShOut("curl -s -m 10 -x http://127.0.0.1:" + P(viaVmessGrpc) + " http://127.0.0.1:" +
                                     P(webPort) + "/through-vmess-grpc 2>&1"),
            "page /through-vmess-grpc\n")
      << link.proc.Out() << link.proc.Err();
  ASSERT_TRUE(core_process::PortIs(vless, true)) << link.proc.Out() << link.proc.Err();
  EXPECT_EQ(core::testsupport::ShOut("curl -s -m 10 -x http://127.0.0.1:" + P(viaVless) + " http://127.0.0.1:" +
                                     P(webPort) + "/through-vless 2>&1"),
            "page /through-vless\n")
      << link.proc.Out() << link.proc.Err();
  // Same VLESS port as the request before; the entrance selects self-vision, whose UUID belongs to
  // the user with the flow.
  EXPECT_EQ(core::testsupport::ShOut("curl -s -m 10 -x http://127.0.0.1:" + P(viaVision) + " http://127.0.0.1:" +
                                     P(webPort) + "/through-vision 2>&1"),
            "page /through-vision\n")
      << link.proc.Out() << link.proc.Err();
  // Anyone else meets the site: its page and its certificate, on every REALITY port.
  for (uint16_t port : {trojan, vmess, vmessGrpc, vless, http}) {
    SCOPED_TRACE(port);
    // curl verifies here: it trusts only the test CA and, through --resolve, asks for the site's
    // name at the loopback port. Any certificate but the site's would fail the handshake, and the
    // page would lack the text looked for.
    std::string page = core::testsupport::ShOut("curl -s -m 10 --cacert " + dir + "/ca.pem --resolve www.example.test:" +
                                                P(port) + ":127.0.0.1 https://www.example.test:" + P(port) + "/ 2>&1");
    EXPECT_NE(page.find("s_server"), std::string::npos) << page;
    // The echo gives s_client an input that ends, so it exits after the handshake instead of
    // waiting. The subject is read without verification, as a second sign of whose certificate was
    // served.
    std::string subject = core::testsupport::ShOut("echo | openssl s_client -connect 127.0.0.1:" + P(port) +
                                                   " -servername www.example.test 2>/dev/null | openssl x509 -noout -subject");
    EXPECT_NE(subject.find("the real site"), std::string::npos) << subject;
  }
}

}  // namespace reality_core_test
