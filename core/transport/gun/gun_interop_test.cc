// tshark's gRPC dissector reads what our tunnel client sends: a POST with
// "application/grpc" and one message per write.
#include <gtest/gtest.h>

#include <string>

#include "core/common/network/conn_testing.h"
#include "core/common/network/socket.h"
#include "core/common/network/testing.h"
#include "core/transport/gun/gun.h"
#include "tests/support/wire.h"

namespace core::gun {
namespace {

using network::awaitable;
using network::ConnPtr;
using network::IOResult;
using network::testing::Bytes;
using network::testing::IoThreads;
using network::testing::TcpPair;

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
    DialFunc dial = [c = a](Context) -> awaitable<Result<ConnPtr>> { co_return c; };
    auto t = Transport::New(dial, nullptr, {.ServiceName = "my/svc", .Host = "grpc.test"});
    ConnPtr c = t->Dial();
    co_await c->Write(Bytes(std::string(300, 'x')));
    co_await c->Write({});
    // Everything the client sent within a short while.
    std::string got;
    uint8_t buf[4096];
    b->SetReadDeadline(std::chrono::time_point_cast<clock::Duration>(std::chrono::system_clock::now() +
                                                                     std::chrono::milliseconds(300)));
    for (;;) {
      IOResult r = co_await b->Read(buf);
      got.append(reinterpret_cast<char*>(buf), r.n);
      if (r.err) break;
    }
    c->Close();
    t->Close();
    b->Close();
    co_return got;
  }());
  ASSERT_FALSE(wire.empty());
  const std::string out = Tshark(wire, "-e http2.headers.method -e http2.headers.path -e http2.headers.content_type "
                                       "-e grpc.message_length");
  // One message of 303 bytes (the 300 behind the field key and a two-byte
  // varint), one of 2 (the empty write).
  EXPECT_NE(out.find("POST\t/my/svc/Tun\tapplication/grpc\t303,2\n"), std::string::npos) << out;
}

}  // namespace
}  // namespace core::gun
