// The HTTP client against a real nginx on loopback: user agent, Basic credentials from
// the URL, redirects, connection reuse and size limits, read back from nginx's access log.
#include <unistd.h>

#include <filesystem>
#include <future>
#include <fstream>
#include <sstream>
#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include "core/common/httpclient/client.h"
#include "core/common/network/loopback_testing.h"
#include "core/common/network/socket.h"
#include "core/common/runtime/runtime.h"
#include "tests/support/nginx.h"
#include "tests/support/shell.h"

namespace core::httpclient {
namespace {

namespace rt = core::runtime;

using testsupport::ShOut;

// nginx with a plain HTTP/1.1 server (static files, Basic auth, a redirect chain) and a
// clear-text HTTP/2 server over the same files.
class Nginx {
 public:
  Nginx() {
    port_ = nginx_.NewPort();
    h2cPort_ = nginx_.NewPort();
    nginx_.WriteFile("html/index.html", "hello");
    nginx_.WriteFile("html/big.bin", std::string(2 << 20, 'b'));
    // htpasswd line made by openssl, the way nginx's documentation suggests.
    nginx_.WriteFile("htpasswd", "alice:" + ShOut("openssl passwd -apr1 's3cret' 2>/dev/null"));
    std::ostringstream conf;
    conf << "  server {\n    listen 127.0.0.1:" << port_ << ";\n    root " << nginx_.Path("html") << ";\n"
         << "    location = /r0 { return 200 'landed'; }\n";
    for (int i = 1; i <= 11; ++i) conf << "    location = /r" << i << " { return 302 /r" << (i - 1) << "; }\n";
    conf << "    location /private { auth_basic realm; auth_basic_user_file " << nginx_.Path("htpasswd")
         << "; alias " << nginx_.Path("html") << "; }\n  }\n"
         << "  server {\n    listen 127.0.0.1:" << h2cPort_ << " http2;\n    root " << nginx_.Path("html")
         << ";\n  }\n";
    ready_ = nginx_.Start(conf.str(),
                          "$connection $request_uri \"$http_user_agent\" \"$http_authorization\" $server_protocol");
  }
  bool Ready() const { return ready_; }
  uint16_t port() const { return port_; }
  uint16_t h2cPort() const { return h2cPort_; }
  std::string Url(std::string_view path) const { return Sprintf("http://127.0.0.1:%d%s", port_, path); }
  std::vector<std::string> AccessLog(size_t want) const { return nginx_.AccessLog(want); }

 private:
  testsupport::Nginx nginx_;
  uint16_t port_ = 0;
  uint16_t h2cPort_ = 0;
  bool ready_ = false;
};

Options LoopbackOptions() {
  Options o;
  o.dial = [](Context, std::string, std::string address) -> awaitable<Result<network::ConnPtr>> {
    const size_t colon = address.rfind(':');
    boost::asio::ip::tcp::endpoint ep(boost::asio::ip::make_address(address.substr(0, colon)),
                                      static_cast<uint16_t>(std::stoi(address.substr(colon + 1))));
    auto c = co_await network::DialTCP(rt::GetExecutor(), ep);
    if (!c) co_return c.error();
    co_return network::ConnPtr(*c);
  };
  return o;
}

Result<Response> Get(const std::shared_ptr<Client>& c, const std::string& url, Header h = {}) {
  auto u = ParseURL(url);
  if (!u) return u.error();
  Request req;
  req.url = *u;
  req.header = std::move(h);
  return rt::RunSync(c->Do(Background(), std::move(req)));
}

class NginxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testsupport::Nginx::Installed()) GTEST_SKIP() << "nginx is not installed (scripts/setup.sh installs it)";
    ASSERT_TRUE(nginx_.Ready()) << "nginx did not start";
  }
  Nginx nginx_;
};

TEST_F(NginxTest, UserAgentCredentialsAndOneReusedConnection) {
  auto client = Client::New(LoopbackOptions());
  auto a = Get(client, nginx_.Url("/index.html"), {{"User-Agent", "tovrin-test/1"}});
  ASSERT_TRUE(a.ok()) << a.error().Text();
  EXPECT_EQ(a->status, 200);
  EXPECT_EQ(a->body, "hello");
  auto denied = Get(client, nginx_.Url("/private/index.html"));
  ASSERT_TRUE(denied.ok());
  EXPECT_EQ(denied->status, 401);
  auto b = Get(client, Sprintf("http://alice:s3cret@127.0.0.1:%d/private/index.html", nginx_.port()));
  ASSERT_TRUE(b.ok()) << b.error().Text();
  EXPECT_EQ(b->status, 200);
  EXPECT_EQ(b->body, "hello");

  const auto log = nginx_.AccessLog(3);
  ASSERT_EQ(log.size(), 3u);
  const std::string conn = log[0].substr(0, log[0].find(' '));
  for (const auto& l : log) EXPECT_EQ(l.substr(0, l.find(' ')), conn) << "one pooled connection: " << l;
  EXPECT_NE(log[0].find("\"tovrin-test/1\""), std::string::npos) << log[0];
  EXPECT_NE(log[2].find("\"Basic YWxpY2U6czNjcmV0\""), std::string::npos) << log[2];
}

TEST_F(NginxTest, RedirectsAndLimits) {
  Options o = LoopbackOptions();
  o.maxResponseBody = 1 << 20;
  auto client = Client::New(o);
  auto ten = Get(client, nginx_.Url("/r10"));
  ASSERT_TRUE(ten.ok()) << ten.error().Text();
  EXPECT_EQ(ten->body, "landed");
  auto eleven = Get(client, nginx_.Url("/r11"));
  ASSERT_FALSE(eleven.ok());
  EXPECT_NE(eleven.error().Text().find("stopped after 10 redirects"), std::string_view::npos) << eleven.error().Text();
  auto big = Get(client, nginx_.Url("/big.bin"));
  ASSERT_FALSE(big.ok());
  EXPECT_NE(big.error().Text().find("larger than the limit"), std::string_view::npos) << big.error().Text();
  // After a refused answer the client still works (that connection was dropped).
  auto again = Get(client, nginx_.Url("/index.html"));
  ASSERT_TRUE(again.ok()) << again.error().Text();
  EXPECT_EQ(again->body, "hello");
}

TEST_F(NginxTest, ClearTextHTTP2SharesOneConnection) {
  Options o = LoopbackOptions();
  o.h2c = true;
  o.maxResponseBody = 1 << 20;
  auto client = Client::New(o);
  const std::string url = Sprintf("http://127.0.0.1:%d/index.html", nginx_.h2cPort());
  // Eight requests at once, then one more: all streams of one connection.
  std::vector<std::future<Result<Response>>> inFlight;
  for (int i = 0; i < 8; ++i) {
    Request req;
    req.url = *ParseURL(url);
    req.header = {{"User-Agent", "h2-test"}};
    inFlight.push_back(rt::SpawnFuture(client->Do(Background(), std::move(req))));
  }
  for (auto& f : inFlight) {
    auto r = f.get();
    ASSERT_TRUE(r.ok()) << r.error().Text();
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, "hello");
    EXPECT_EQ(r->Get("Content-Length"), "5");
  }
  auto big = Get(client, Sprintf("http://127.0.0.1:%d/big.bin", nginx_.h2cPort()));
  ASSERT_FALSE(big.ok());
  EXPECT_NE(big.error().Text().find("larger than the limit"), std::string_view::npos) << big.error().Text();
  auto after = Get(client, url);
  ASSERT_TRUE(after.ok()) << after.error().Text();
  // The same 2 MiB streamed: no limit is hit when the caller takes the pieces.
  Options roomy = o;
  roomy.maxResponseBody = 4 << 20;
  auto streaming = Client::New(roomy);
  Request req;
  req.url = *ParseURL(Sprintf("http://127.0.0.1:%d/big.bin", nginx_.h2cPort()));
  size_t got = 0;
  req.onBody = [&](std::string_view chunk) {
    got += chunk.size();
    return Error();
  };
  auto streamed = rt::RunSync(streaming->Do(Background(), std::move(req)));
  ASSERT_TRUE(streamed.ok()) << streamed.error().Text();
  EXPECT_EQ(got, size_t{2} << 20);
  // The first client's ten requests (the streaming one came from a client of its own).
  auto log = nginx_.AccessLog(11);
  ASSERT_EQ(log.size(), 11u);
  log.pop_back();
  const std::string conn = log[0].substr(0, log[0].find(' '));
  for (const auto& l : log) {
    EXPECT_EQ(l.substr(0, l.find(' ')), conn) << l;
    EXPECT_NE(l.find("HTTP/2.0"), std::string::npos) << l;
  }
}

}  // namespace
}  // namespace core::httpclient
