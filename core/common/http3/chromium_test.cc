// Chromium headless loads a page from our HTTP/3 server: QUIC forced on for the test
// origin, the name mapped to loopback, and the short-lived test certificate trusted
// by its SPKI hash. The handler must see version 30.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/ip/udp.hpp>
#include <cstdlib>

#include "core/common/http3/server.h"
#include "core/common/network/socket.h"
#include "core/common/runtime/runtime.h"
#include "core/component/ca/catest/catest.h"
#include "core/component/ca/tls_config.h"
#include "tests/support/shell.h"

namespace core::http3 {
namespace {
namespace rt = core::runtime;

TEST(Http3Chromium, DumpDomOverHttp3) {
  if (::access("/usr/bin/chromium", X_OK) != 0) GTEST_SKIP() << "chromium is not installed";
  std::string dir = catest::TempDir("h3-chromium");
  auto root = catest::MakeCA("H3 Chromium Root");
  catest::LeafOptions opt;
  opt.dnsNames = {"h3.test"};
  opt.notAfter = std::chrono::hours(24);  // short-lived, as Chromium wants for a pinned key
  auto leaf = catest::MakeLeaf(&root, "h3.test", opt);
  catest::WriteFile(dir + "/leaf.pem", leaf.CertPEM());
  std::string spki = testsupport::ShOut("openssl x509 -in " + dir + "/leaf.pem -pubkey -noout | openssl pkey -pubin "
                                        "-outform der | openssl dgst -sha256 -binary | base64");
  while (!spki.empty() && (spki.back() == '\n' || spki.back() == '\r')) spki.pop_back();
  ASSERT_FALSE(spki.empty());

  auto tls = std::make_shared<ca::ServerTLSConfig>();
  tls->Certificates = {leaf.Pair({})};
  tls->NextProtos = {"h3"};
  std::atomic<int> v30{0}, requests{0};
  auto srv = Server::New([&](httpserver::Request req) -> rt::awaitable<httpserver::Response> {
    ++requests;
    if (req.version == 30) ++v30;
    if (req.path != "/") co_return httpserver::Response::Empty(404);
    co_return httpserver::Response::Text(200, "<html><body><p id=\"m\">served over h3 " + req.authority + "</p></body></html>",
                                         "text/html; charset=utf-8");
  });
  auto pc = network::UDPConn::Listen(rt::GetExecutor(), {boost::asio::ip::make_address("127.0.0.1"), 0});
  ASSERT_TRUE(pc.ok());
  ASSERT_FALSE(srv->ListenQUIC({*pc}, tls, {}));
  std::string port = srv->Addr()->String();
  port = port.substr(port.rfind(':') + 1);
  rt::Spawn(srv->Serve());

  std::string cmd = "HOME=" + dir + " timeout 60 /usr/bin/chromium --headless=new --no-sandbox --disable-gpu "
                    "--no-first-run --user-data-dir=" + dir + "/chr --enable-quic --origin-to-force-quic-on=h3.test:" +
                    port + " --host-resolver-rules='MAP h3.test 127.0.0.1' --ignore-certificate-errors-spki-list=" +
                    spki + " --dump-dom https://h3.test:" + port + "/ 2>/dev/null";
  std::string dom = testsupport::ShOut(cmd);
  EXPECT_NE(dom.find("served over h3 h3.test:" + port), std::string::npos) << dom;
  EXPECT_GE(v30.load(), 1);
  EXPECT_EQ(v30.load(), requests.load());
  srv->Abort();
  rt::RunSync(srv->Serve());
  (void)testsupport::ShOut("rm -rf " + dir);
}

}  // namespace
}  // namespace core::http3
