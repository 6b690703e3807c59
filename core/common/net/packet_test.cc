/*
 * Tests the packet connection wrappers reachable through core::net. A fake connection serves for
 * address defaults and for checking which class each constructor returns, while a pair of loopback
 * UDP sockets carries a real exchange through two bound connections.
 */
#include "core/common/net/packet.h"

#include <gtest/gtest.h>

#include "core/common/net/deadline.h"
#include "core/common/net/packet/testing.h"
#include "core/common/network/testing.h"

namespace core::net {
namespace {
namespace asio = boost::asio;
using network::awaitable;
using network::testing::IoThreads;
using packet::testing::FakePacketConn;
using packet::testing::Text;

TEST(BindPacketConnTest, LocalAddrDefaultsToTheUnspecifiedUDPAddress) {
  auto fake = std::make_shared<FakePacketConn>();
  auto remote = netip::NewUDPAddr(*netip::ParseAddr("127.0.0.1"), 53);
  auto c = NewBindPacketConn(fake, remote);
  ASSERT_TRUE(c->LocalAddr());
  EXPECT_EQ(c->LocalAddr()->Network(), "udp");
  EXPECT_EQ(c->LocalAddr()->String(), "0.0.0.0:0");
  EXPECT_EQ(c->RemoteAddr().get(), remote.get());
  EXPECT_TRUE(packet::testing::ChainReaches(c, fake.get()));
  // The address is set after binding to show that LocalAddr asks the wrapped connection each time
  // and does not keep the earlier default.
  fake->SetLocal(netip::NewUDPAddr(*netip::ParseAddr("127.0.0.1"), 9));
  EXPECT_EQ(c->LocalAddr()->String(), "127.0.0.1:9");
}

// A packet connection bound to a peer reads and writes like a stream.
TEST(BindPacketConnTest, StreamLikeOverRealSockets) {
  IoThreads io;
  // Port 0 lets the kernel pick a free port, which is why each side is bound to the other's
  // LocalAddr.
  auto any = asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0);
  auto a = *network::UDPConn::Listen(io.ex(), any);
  auto b = *network::UDPConn::Listen(io.ex(), any);
  // Held as a plain Conn to exercise the stream interface; cb keeps its concrete type because
  // WaitRead is called on it.
  std::shared_ptr<network::Conn> ca = NewBindPacketConn(a, b->LocalAddr());
  auto cb = NewBindPacketConn(b, a->LocalAddr());
  EXPECT_EQ(cb->LocalAddr()->String(), b->LocalAddr()->String());
  // The connections are parameters, not captures: parameters live in the coroutine frame, whereas
  // captures would live in the lambda object.
  auto run = [](std::shared_ptr<network::Conn> ca, std::shared_ptr<bindPacketConn> cb) -> awaitable<std::string> {
    std::string_view hello = "hello";
    network::IOResult w = co_await ca->Write({reinterpret_cast<const uint8_t*>(hello.data()), hello.size()});
    if (w.err || w.n != 5) co_return "write failed";
    WaitReadResult r = co_await cb->WaitRead();
    // Copied into a string before put gives up the buffer behind r.data.
    std::string got = Text(r.data);
    r.put();
    std::string_view back = "back";
    co_await cb->Write({reinterpret_cast<const uint8_t*>(back.data()), back.size()});
    std::vector<uint8_t> buf(64);
    network::IOResult rr = co_await ca->Read(buf);
    got += "|" + Text(std::span<const uint8_t>(buf.data(), rr.n));
    co_return got;
  };
  EXPECT_EQ(io.Run(run(ca, cb)), "hello|back");
  ca->Close();
  cb->Close();
}

TEST(NetExportsTest, ConstructorsAreReachableFromHere) {
  auto fake = std::make_shared<FakePacketConn>();
  EXPECT_NE(NewEnhancePacketConn(fake), nullptr);
  // The constructors return interface pointers, so the casts check the concrete wrapper behind
  // each, not merely that something came back.
  EXPECT_NE(dynamic_cast<packet::threadSafePacketConn*>(NewThreadSafePacketConn(fake).get()), nullptr);
  EXPECT_NE(dynamic_cast<packet::refPacketConn*>(NewRefPacketConn(fake, std::make_shared<int>(0)).get()), nullptr);
  EXPECT_NE(dynamic_cast<NetPacketConn*>(NewDeadlineNetPacketConn(fake).get()), nullptr);
  auto enhanced = NewEnhancePacketConn(fake);
  EXPECT_NE(dynamic_cast<deadline::EnhancePacketConn*>(NewDeadlineEnhancePacketConn(enhanced).get()), nullptr);
  auto [p, q] = Pipe();
  EXPECT_EQ(p->LocalAddr()->String(), "pipe");
}

}  // namespace
}  // namespace core::net
