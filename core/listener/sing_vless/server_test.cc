// The VLESS server's records: the refusals, the plain port with
// allow-insecure, the inbound's name and user, and the TLS protocols of the
// carriers.
#include "core/listener/sing_vless/server.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/common/network/conn_testing.h"
#include "core/common/network/loopback_testing.h"
#include "core/common/network/socket.h"
#include "core/common/network/testing.h"
#include "core/common/utils/utils.h"
#include "tests/listener/fake_tunnel.h"

namespace core::listener::sing_vless {
namespace {

namespace lt = network::testing;
using listener::testing::FakeTunnel;

// Used both in the record and by the client, so that the id sent is the one configured.
const std::string kUUID = "b831381d-6324-4d53-ad4f-8cda48b30811";

// A minimal record: one loopback address and one user without a flow. It has no certificate,
// decryption or allow-insecure, so New refuses it until a test adds something.
config::VlessServer Record(uint16_t port) {
  config::VlessServer r;
  r.Enable = true;
  r.Listen = "127.0.0.1:" + std::to_string(port);
  r.Users = std::vector<config::VlessUser>{{"alice", kUUID, ""}};
  return r;
}

// Each case edits the minimal record in one respect and expects the exact error text. The cases
// fail at different stages of New: the decryption value first, then the xhttp settings, then the
// security layer, and the missing protection only once the address is open.
TEST(VlessServer, RecordsRefused) {
  auto tunnel = std::make_shared<FakeTunnel>();
  struct Case {
    std::string name;
    std::function<void(config::VlessServer&)> edit;
    std::string err;
  } cases[] = {
      {"nothing protects the port", [](config::VlessServer&) {},
       "disallow using Vless without any certificates/reality/decryption/allow-insecure config"},
      {"a carrier alone does not protect it", [](config::VlessServer& r) { r.WsPath = "/ws"; },
       "disallow using Vless without any certificates/reality/decryption/allow-insecure config"},
      {"xhttp mode", [](config::VlessServer& r) { r.XHTTPConfig.Mode = "stream-sideways"; }, "unsupported xhttp mode"},
      {"xhttp host alone", [](config::VlessServer& r) { r.XHTTPConfig.Host = "h.test"; },
       "the HTTP-split transport is not built yet"},
      {"xhttp stream-up alone", [](config::VlessServer& r) { r.XHTTPConfig.Mode = "stream-up"; },
       "the HTTP-split transport is not built yet"},
      {"decryption without a key", [](config::VlessServer& r) { r.Decryption = "mlkem768x25519plus.native.600s.x"; },
       "failed to use decryption: empty nfsSKeysBytes"},
      {"decryption value", [](config::VlessServer& r) { r.Decryption = "mlkem768x25519plus.native.600s"; },
       "invaild vless decryption value: mlkem768x25519plus.native.600s"},
      {"reality with client auth",
       [](config::VlessServer& r) {
         // Setting the private key selects REALITY; the refusal expected is the one for combining
         // it with client auth, not one about the key.
         r.RealityConfig.PrivateKey = "k";
         r.ClientAuthType = "request";
       },
       "client-auth is unavailable in reality"},
  };
  for (const Case& c : cases) {
    // A fresh port for each case, so that the connection check at the end tells only about this
    // case's listener.
    const uint16_t port = lt::FreeLoopbackPort();
    config::VlessServer r = Record(port);
    c.edit(r);
    auto l = Listener::New(r, tunnel);
    // An assertion rather than an expectation, because error() on the next line needs a failed
    // result.
    ASSERT_FALSE(l) << c.name;
    EXPECT_EQ(l.error().Text(), c.err) << c.name;
    // No address stays open.
    EXPECT_FALSE(lt::CanConnectLoopback(port)) << c.name;
  }
}

// Runs one request through a real socket: New, the accept loop, HandleConn and the service, up to
// the fake tunnel, and the reply back again.
TEST(VlessServer, PlainWithAllowInsecure) {
  auto tunnel = std::make_shared<FakeTunnel>();
  const uint16_t port = lt::FreeLoopbackPort();
  config::VlessServer r = Record(port);
  // The record has no other protection, so without this New would refuse it.
  r.AllowInsecure = true;
  r.Decryption = "none";
  auto l = Listener::New(r, tunnel);
  ASSERT_TRUE(l) << l.error().Text();
  lt::IoThreads io;
  // The port is a parameter and not a capture: a coroutine copies its parameters into its own
  // frame, while captures stay in the lambda object.
  const std::string got = io.Run([](uint16_t port) -> network::awaitable<std::string> {
    auto ex = co_await boost::asio::this_coro::executor;
    auto raw = co_await network::DialTCP(ex, {boost::asio::ip::make_address("127.0.0.1"), port});
    if (!raw) co_return "no connection";
    vless::Client client(utils::UUIDMap(kUUID).Bytes(), std::nullopt);
    const std::string name = "example.com";
    // A domain address is a length byte followed by the name, here 11 and then "example.com",
    // which is the layout ReadRequest expects.
    vless::DstAddr dst{false, vless::kAtypDomain, {static_cast<uint8_t>(name.size())}, 80, false};
    dst.Addr.insert(dst.Addr.end(), name.begin(), name.end());
    auto c = client.StreamConn(*raw, dst);
    if (!c) co_return std::string(c.error().Text());
    // The result is not checked here; a failed write shows up as a wrong reply below.
    co_await (*c)->Write(network::testing::Bytes("hi"));
    (*c)->SetReadDeadline(clock::Now() + std::chrono::seconds(5));
    // Reads until the stream ends, so the test also needs the server side to finish before the
    // deadline.
    co_return co_await network::testing::ReadAll(*c);
  }(port));
  // Exactly the tunnel's two letters: the 2-byte response header that the server puts in front
  // must have been taken off by the client.
  EXPECT_EQ(got, "ok");
  auto streams = tunnel->Streams(1);
  ASSERT_EQ(streams.size(), 1u);
  // New was called without additions, so the default name applies.
  EXPECT_EQ(streams[0]->InName, "DEFAULT-VLESS");
  // The name comes from the record by way of the UUID; the client sends only the id.
  EXPECT_EQ(streams[0]->InUser, "alice");
  EXPECT_EQ(streams[0]->Host, "example.com");
  EXPECT_EQ(streams[0]->Type, constant::VLESS);
  EXPECT_FALSE((*l)->Close());
}

// Needs no connection: the protocols are taken from the front while New runs.
TEST(VlessServer, CarriersOfferH2ThenHTTP11) {
  auto tunnel = std::make_shared<FakeTunnel>();
  config::VlessServer r = Record(lt::FreeLoopbackPort());
  r.AllowInsecure = true;
  r.WsPath = "/ws";
  r.GrpcServiceName = "svc";
  auto l = Listener::New(r, tunnel);
  ASSERT_TRUE(l) << l.error().Text();
  // The comparison includes the order, so h2 has to be offered first.
  EXPECT_EQ((*l)->NextProtos(), (std::vector<std::string>{"h2", "http/1.1"}));
  EXPECT_FALSE((*l)->Close());
}

}  // namespace
}  // namespace core::listener::sing_vless
