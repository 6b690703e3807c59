/*
 * Checks the in-process hand-off with a tunnel that echoes. Each test calls HandleTcp, waits on
 * the tunnel's futures for the metadata and the end of the stream, and compares what arrived. The
 * promises carry results from the tunnel's task to the test's thread.
 */
#include "core/listener/inner/inner.h"

#include <future>

#include <gtest/gtest.h>

#include "core/common/runtime/runtime.h"
#include "core/constant/metadata.h"

namespace core::inner {
namespace {

namespace rt = core::runtime;

// A tunnel that records what it was handed and echoes the stream back.
class EchoTunnel : public constant::InboundHandler {
 public:
  network::awaitable<void> HandleTCPConn(network::ConnPtr conn, constant::MetadataPtr metadata) override {
    // A promise can be set only once, so one EchoTunnel serves one connection.
    seen.set_value(metadata);
    std::array<uint8_t, 256> buf;
    for (;;) {
      auto r = co_await conn->Read(buf);
      // Bytes are echoed before the error is looked at, since one read may bring both.
      if (r.n > 0) co_await conn->Write(std::span<const uint8_t>(buf.data(), r.n));
      if (r.err) break;
    }
    conn->Close();
    ended.set_value();
  }
  network::awaitable<void> HandleUDPPacket(constant::UDPPacketPtr, constant::MetadataPtr) override { co_return; }
  constant::NatTablePtr NatTable() const override { return nullptr; }
  std::promise<constant::MetadataPtr> seen;
  std::promise<void> ended;
};

TEST(InnerTest, WithoutATunnel) {
  auto r = HandleTcp(nullptr, "example.com:443", "");
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(Is(r.error(), ErrTunnelUninitialized));
  EXPECT_EQ(r.error().Text(), "tunnel uninitialized");
}

TEST(InnerTest, HandsTheOtherEndToTheTunnelAsAnInnerConnection) {
  auto tunnel = std::make_shared<EchoTunnel>();
  auto seen = tunnel->seen.get_future();
  auto ended = tunnel->ended.get_future();
  New(tunnel);
  EXPECT_EQ(GetTunnel(), tunnel);
  auto conn = HandleTcp(GetTunnel(), "rules.example:8443", "proxy-a");
  ASSERT_TRUE(conn.ok()) << conn.error().Text();
  const constant::MetadataPtr m = seen.get();
  EXPECT_EQ(m->Type, constant::INNER);
  EXPECT_EQ(m->NetWork, constant::TCP);
  EXPECT_EQ(m->DNSMode, constant::DNSNormal);
  EXPECT_EQ(m->Process, "pendrel");
  EXPECT_EQ(m->SpecialProxy, "proxy-a");
  EXPECT_EQ(m->Host, "rules.example");
  EXPECT_EQ(m->DstPort, 8443);
  EXPECT_FALSE(m->DstIP.IsValid());

  const std::string text = "ping";
  // The coroutine reads its captures from this temporary closure, which lives until the end of the
  // statement; RunSync blocks within it, so they stay valid.
  const std::string echoed = rt::RunSync([c = *conn, text]() -> rt::awaitable<std::string> {
    co_await c->Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
    std::array<uint8_t, 16> buf;
    auto r = co_await c->Read(buf);
    co_return std::string(reinterpret_cast<const char*>(buf.data()), r.n);
  }());
  EXPECT_EQ(echoed, "ping");
  (*conn)->Close();
  ended.get();  // closing our end ends the tunnel's side
  // The stored tunnel is process-wide, so it is cleared for the tests that follow.
  New(nullptr);
}

TEST(InnerTest, AddressesAndLiterals) {
  auto tunnel = std::make_shared<EchoTunnel>();
  auto seen = tunnel->seen.get_future();
  auto conn = HandleTcp(tunnel, "[::1]:53", "");
  ASSERT_TRUE(conn.ok());
  const constant::MetadataPtr m = seen.get();
  EXPECT_TRUE(m->DstIP.IsValid());
  EXPECT_TRUE(m->Host.empty());
  EXPECT_TRUE(m->SpecialProxy.empty());
  (*conn)->Close();
  tunnel->ended.get_future().get();
  // The missing port fails before a task is spawned, so the tunnel's already used promises are not
  // set again.
  EXPECT_FALSE(HandleTcp(tunnel, "no-port", "").ok());
}

}  // namespace
}  // namespace core::inner
