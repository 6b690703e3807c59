// tshark's gRPC dissector reads what our tunnel client sends: a POST with
// "application/grpc" and one message per write. nginx serving TLS without
// HTTP/2 refuses the tunnel's "h2"-only offer, and the refusal surfaces at the
// tunnel's first use.
#include <gtest/gtest.h>

#include <string>

#include "core/common/network/conn_testing.h"
#include "core/component/ca/tls_config.h"
#include "core/component/tls/tls.h"
#include "core/common/network/socket.h"
#include "core/common/network/testing.h"
#include "core/transport/gun/gun.h"
#include "tests/support/nginx.h"
#include "tests/support/shell.h"
#include "tests/support/wire.h"

namespace core::gun {
namespace {

using network::awaitable;
using network::ConnPtr;
using network::IOResult;
using network::testing::Bytes;
using network::testing::IoThreads;
using network::testing::TcpPair;

// The "80" and the decode rule must name the same port, since tshark would otherwise take port 80
// for HTTP/1. With occurrence=a and the comma aggregator, a field that appears several times in
// one packet prints all its values in one column, which is how two message lengths become "303,2".
std::string Tshark(const std::string& wire, const std::string& fields) {
  return testsupport::Tshark(::testing::TempDir(), "gun", wire, "80",
                             "-d tcp.port==80,http2 -T fields " + fields + " -E occurrence=a -E aggregator=,");
}

TEST(GunTshark, ClientMessages) {
  if (!testsupport::HaveTshark()) GTEST_SKIP() << "tshark is not installed";
  IoThreads io;
  const std::string wire = io.Run([]() -> awaitable<std::string> {
    auto ex = co_await boost::asio::this_coro::executor;
    auto [a, b] = co_await TcpPair(ex);
    // Every call hands out the same socket, so this works only while the transport dials once.
    DialFunc dial = [c = a](Context) -> awaitable<Result<ConnPtr>> { co_return c; };
    auto t = Transport::New(dial, nullptr, {.ServiceName = "my/svc", .Host = "grpc.test"});
    ConnPtr c = t->Dial();
    co_await c->Write(Bytes(std::string(300, 'x')));
    co_await c->Write({});
    // Everything the client sent within a short while.
    std::string got;
    uint8_t buf[4096];
    // Nothing answers the client and it keeps its connection open, so no end of stream arrives:
    // the deadline is what ends the loop. It is one absolute point in time, 300 ms in total and
    // not per read.
    b->SetReadDeadline(std::chrono::time_point_cast<clock::Duration>(std::chrono::system_clock::now() +
                                                                     std::chrono::milliseconds(300)));
    for (;;) {
      IOResult r = co_await b->Read(buf);
      // Appended before the error is looked at, so bytes that arrive together with an error still
      // count.
      got.append(reinterpret_cast<char*>(buf), r.n);
      if (r.err) break;
    }
    c->Close();
    t->Close();
    b->Close();
    co_return got;
  }());
  ASSERT_FALSE(wire.empty());
  // tshark prints the columns in the order of the -e options, separated by tabs; the expected line
  // below depends on that order.
  const std::string out = Tshark(wire, "-e http2.headers.method -e http2.headers.path -e http2.headers.content_type "
                                       "-e grpc.message_length");
  // One message of 303 bytes (the 300 behind the field key and a two-byte
  // varint), one of 2 (the empty write).
  EXPECT_NE(out.find("POST\t/my/svc/Tun\tapplication/grpc\t303,2\n"), std::string::npos) << out;
}

TEST(GunNginx, AnHttp11OnlyFrontRefusesAtFirstUse) {
  if (!testsupport::Nginx::Installed()) GTEST_SKIP() << "nginx is not installed";
  testsupport::Nginx web;
  const std::string key = web.Path("key.pem"), cert = web.Path("cert.pem");
  // -nodes leaves the key unencrypted, so nginx can load it without asking for a passphrase.
  testsupport::ShOut("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj /CN=grpc.test "
                     "-keyout " + key + " -out " + cert + " 2>/dev/null");
  const uint16_t port = web.NewPort();
  ASSERT_TRUE(web.Start("server { listen 127.0.0.1:" + std::to_string(port) + " ssl; ssl_certificate " + cert +
                        "; ssl_certificate_key " + key + "; }\n"));
  IoThreads io;
  DialFunc dial = [port](Context) -> awaitable<Result<ConnPtr>> {
    auto ex = co_await boost::asio::this_coro::executor;
    auto c = co_await network::DialTCP(ex, {boost::asio::ip::make_address("127.0.0.1"), port});
    if (!c) co_return c.error();
    co_return ConnPtr(*c);
  };
  TLSFunc secure = [](Context ctx, ConnPtr c) -> awaitable<Result<TLSResult>> {
    auto config = std::make_shared<ca::TLSConfig>();
    config->ServerName = "grpc.test";
    // The certificate is self-signed, so verification would fail before the protocol offer could
    // be what decides the test.
    config->InsecureSkipVerify = true;
    config->NextProtos = {"h2"};
    auto t = co_await tls::Client(std::move(ctx), std::move(c), config);
    if (!t) co_return t.error();
    // The agreed protocol can be read only from a tls::Conn; any other connection reports "",
    // which the transport rejects as not being "h2". Here the handshake already fails above, so
    // that error is returned instead.
    const auto* tc = dynamic_cast<const tls::Conn*>(t->get());
    co_return TLSResult{*t, tc != nullptr ? tc->NegotiatedProtocol() : ""};
  };
  auto t = Transport::New(dial, secure, {.ServiceName = "svc", .Host = "grpc.test"});
  ConnPtr c = t->Dial();
  // The connection is passed as a parameter because a coroutine copies its parameters into its own
  // frame, while captures stay in the lambda object, which would have to outlive it.
  const std::string err = io.Run([](ConnPtr c) -> awaitable<std::string> {
    uint8_t b[4] = {};
    IOResult w = co_await c->Write(b);
    co_return w.err.Text();
  }(c));
  // nginx answers the offer with the no_application_protocol alert.
  EXPECT_NE(err.find("no application protocol"), std::string::npos) << err;
  c->Close();
  t->Close();
}

}  // namespace
}  // namespace core::gun
