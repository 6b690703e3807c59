// DNS over HTTPS over HTTP/3 against ngtcp2's gtlsserver, which serves a prepared reply
// (id 0) as the file "dns-query" whatever the query string: "h3" alone goes over QUIC
// with no TCP connection at all, and with every version offered and no TLS listener on
// the port the race picks HTTP/3 once the TLS probe fails.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <boost/asio/ip/udp.hpp>
#include <thread>

#include "core/common/network/socket.h"
#include "core/common/runtime/runtime.h"
#include "core/component/ca/catest/catest.h"
#include "core/dns/doh.h"
#include "core/log/log.h"
#include "tests/support/child.h"
#include "tests/support/shell.h"

namespace core::dns {
namespace {
namespace rt = core::runtime;
using dnsmsg::Msg;

class CountingDialer final : public dnsDialer {
 public:
  rt::awaitable<Result<network::ConnPtr>> DialContext(Context ctx, std::string network, std::string address) override {
    if (network.rfind("tcp", 0) == 0) ++tcp;
    co_return co_await inner->DialContext(ctx, network, address);
  }
  rt::awaitable<Result<network::PacketConnPtr>> ListenPacket(Context ctx, std::string network,
                                                              std::string address) override {
    co_return co_await inner->ListenPacket(ctx, network, address);
  }
  DialerPtr inner = NewDirectDialer(nullptr);
  std::atomic<int> tcp{0};
};

std::string FreeUDPPort() {
  auto probe = network::UDPConn::Listen(rt::GetExecutor(), {boost::asio::ip::make_address("127.0.0.1"), 0});
  std::string port = (*probe)->LocalAddr()->String();
  (*probe)->Close();
  return port.substr(port.rfind(':') + 1);
}

TEST(DoH3Interop, GtlsserverOverHttp3) {
  if (!testsupport::Have("gtlsserver")) GTEST_SKIP() << "gtlsserver (ngtcp2-server) not installed";
  auto root = catest::MakeCA("DoH3 Interop Root");
  catest::LeafOptions names;
  names.ips = {"127.0.0.1"};
  auto leaf = catest::MakeLeaf(&root, "127.0.0.1", names);
  const std::string dir = catest::TempDir("doh3-gtlsserver");
  catest::WriteFile(dir + "/cert.pem", leaf.CertPEM());
  catest::WriteFile(dir + "/key.pem", leaf.KeyPEM());
  std::filesystem::create_directories(dir + "/htdocs");
  Msg q;
  q.SetQuestion("a.test.", dnsmsg::TypeA);
  q.id = 0;
  Msg reply;
  reply.SetReply(q);
  reply.answer.push_back(dnsmsg::NewA("a.test.", 60, *netip::ParseAddr("192.0.2.1")));
  auto packed = reply.Pack();
  catest::WriteFile(dir + "/htdocs/dns-query", std::string(packed->begin(), packed->end()));
  const std::string port = FreeUDPPort();
  testsupport::ChildOptions quiet;
  quiet.quiet = true;
  testsupport::Child server({"gtlsserver", "-q", "--no-quic-dump", "--no-http-dump", "-d", dir + "/htdocs",
                             "127.0.0.1", port, dir + "/key.pem", dir + "/cert.pem"},
                            quiet);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const std::string url = "https://127.0.0.1:" + port + "/dns-query";

  struct Case {
    const char* name;
    bool preferH3;
    Params params;
    const char* line;  // besides "QUIC was faster"
  } cases[] = {
      {"h3 alone", false, {{"h3", "true"}, {"skip-cert-verify", "true"}}, "creating a new http client"},
      {"race, no TLS listener", true, {{"skip-cert-verify", "true"}}, "probing TLS: "},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto dialer = std::make_shared<CountingDialer>();
    auto c = newDoHClient(url, nullptr, tc.preferH3, tc.params, nullptr, "", dialer);
    ASSERT_TRUE(c.ok());
    auto sub = log::Subscribe();
    Msg query;
    query.SetQuestion("a.test.", dnsmsg::TypeA);
    query.id = 4660;
    for (int i = 0; i < 2; ++i) {
      auto r = rt::RunSync((*c)->ExchangeContext(Background(), query));
      ASSERT_TRUE(r.ok()) << r.error().String();
      EXPECT_EQ(r->id, 4660);
      ASSERT_EQ(r->answer.size(), 1u);
    }
    EXPECT_EQ(query.id, 4660);
    EXPECT_TRUE((*c)->UsingHTTP3());
    std::string lines;
    while (auto ev = sub->TryReceive()) lines += ev->Payload + "\n";
    log::UnSubscribe(sub);
    EXPECT_NE(lines.find("[" + url + "] using HTTP/3 for this upstream: QUIC was faster"), std::string::npos) << lines;
    EXPECT_NE(lines.find(tc.line), std::string::npos) << lines;
    if (std::string_view(tc.name) == "h3 alone") EXPECT_EQ(dialer->tcp.load(), 0);
  }
}

}  // namespace
}  // namespace core::dns
