// ECH on an inbound of the real core: an "http" listener with a certificate and an
// "ech-key" serves through the engine. BoringSSL's client (the boringssl_peer program)
// with the configuration is accepted with the inner name and its proxied request
// reaches nginx; a client without ECH (curl) gets the outer handshake.
#include <gtest/gtest.h>

#include <string>

#include "core/common/network/loopback_testing.h"
#include "core/common/utils/base64.h"
#include "core/component/ca/catest/catest.h"
#include "core/component/ech/ech.h"
#include "tests/core/core_process.h"
#include "tests/support/line_peer.h"
#include "tests/support/nginx.h"
#include "tests/support/shell.h"

namespace ech_inbound_test {

using core_process::Home;
using core_process::Link;
namespace lt = core::network::testing;

std::string P(uint16_t p) { return std::to_string(p); }

TEST(EchInbound, HttpListenerWithEchKeyServesInnerAndOuterHellos) {
  core::testsupport::Nginx web;
  if (!core::testsupport::Nginx::Installed()) GTEST_SKIP() << "nginx is not installed";
  const uint16_t webPort = web.NewPort();
  ASSERT_TRUE(web.Start("server { listen 127.0.0.1:" + P(webPort) + "; location / { return 200 \"page $request_uri\\n\"; } }\n"));
  Home home("ech-inbound");
  auto root = core::catest::MakeCA("ECH inbound CA");
  core::catest::LeafOptions o;
  o.dnsNames = {"public.test", "secret.test"};
  auto leaf = core::catest::MakeLeaf(&root, "ech", o);
  home.Write("cert.pem", leaf.CertPEM());
  home.Write("key.pem", leaf.KeyPEM());
  home.Write("ca.pem", root.CertPEM());
  auto key = core::ech::GenerateECHKey("public.test");
  ASSERT_TRUE(key.ok());
  home.Write("ech.pem", core::ech::MarshalECHKeysPEM({*key}));
  const std::string list = core::utils::EncodeBase64(core::ech::ECHConfigList({*key}));

  const uint16_t mixed = lt::FreeLoopbackPort(), ech = lt::FreeLoopbackPort();
  home.Write("config.yaml", "mixed-port: " + P(mixed) + "\nrules: ['MATCH,DIRECT']\nlisteners:\n"
                            "  - {name: ech-http, type: http, listen: 127.0.0.1, port: " + P(ech) +
                            ", users: [], certificate: cert.pem, private-key: key.pem, ech-key: ech.pem}\n");
  Link link("e");
  ASSERT_TRUE(link.Start(home.path, mixed));
  ASSERT_TRUE(core_process::PortIs(ech, true));

  const std::string request = "GET http://127.0.0.1:" + P(webPort) + "/inner HTTP/1.1\r\nHost: 127.0.0.1:" +
                              P(webPort) + "\r\nConnection: close\r\n\r\n";
  core::testsupport::LinePeer accepted({BORINGSSL_PEER_PATH, "client", P(ech), "secret.test", (home.path / "ca.pem").string(),
                                        list, request});
  EXPECT_EQ(accepted.Line("RESULT "), "ech=accepted read=HTTP/1.1 200 OK");

  // Without ECH the port is an ordinary TLS proxy for the public name.
  EXPECT_EQ(core::testsupport::ShOut("curl -s -m 10 --proxy-cacert " + (home.path / "ca.pem").string() +
                                     " --proxy-insecure -x https://127.0.0.1:" + P(ech) + " http://127.0.0.1:" +
                                     P(webPort) + "/outer 2>&1"),
            "page /outer\n");
}

}  // namespace ech_inbound_test
