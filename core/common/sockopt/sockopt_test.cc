/*
 * Checks address reuse on a real UDP socket, on a connection without a descriptor and on a fake
 * raw connection. The option is read back from the system, so the tests see its real state and not
 * just the returned error.
 */
#include "core/common/sockopt/sockopt.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include "core/common/network/socket.h"
#include "core/common/network/testing.h"

namespace core::sockopt {
namespace {

int ReuseOf(int fd) {
  // Starts at neither 0 nor 1, so a failed read cannot pass for a real setting.
  int v = -1;
  socklen_t len = sizeof v;
  EXPECT_EQ(::getsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &v, &len), 0);
  return v;
}

TEST(SockoptTest, UDPReuseaddrSetsTheOptionOnASystemSocket) {
  network::testing::IoThreads io(1);
  auto udp = network::UDPConn::Listen(io.ex(), {boost::asio::ip::make_address("127.0.0.1"), 0});
  ASSERT_TRUE(udp.ok());
  int before = -1;
  (*udp)->WithFd([&](int fd) { before = ReuseOf(fd); });
  EXPECT_EQ(before, 0);
  EXPECT_FALSE(UDPReuseaddr(udp->get()));
  int after = -1;
  (*udp)->WithFd([&](int fd) { after = ReuseOf(fd); });
  EXPECT_EQ(after, 1);
  (*udp)->Close();
  // After Close the descriptor is no longer handed out, so setsockopt does not run and the error
  // comes from Control.
  EXPECT_TRUE(Is(UDPReuseaddr(udp->get()), ErrNetClosing));
}

class NotASocket final : public network::PacketConn {
 public:
  network::awaitable<network::ReadFromResult> ReadFrom(std::span<uint8_t>) override { co_return network::ReadFromResult{}; }
  network::awaitable<network::IOResult> WriteTo(std::span<const uint8_t>, network::AddrPtr) override {
    co_return network::IOResult{};
  }
  Error Close() override { return Error(); }
  network::AddrPtr LocalAddr() const override { return nullptr; }
  Error SetReadDeadline(network::Time) override { return Error(); }
  Error SetWriteDeadline(network::Time) override { return Error(); }
};

TEST(SockoptTest, UDPReuseaddrLeavesOtherPacketConnectionsAlone) {
  NotASocket c;
  EXPECT_FALSE(UDPReuseaddr(&c));
}

// Runs fn and then fails as told, so both errors can occur in one call.
class FakeRaw final : public RawConn {
 public:
  Error controlErr;
  int fd = -1;
  Error Control(const std::function<void(int)>& fn) override {
    fn(fd);
    return controlErr;
  }
};

TEST(SockoptTest, OptionFailureComesBeforeControlFailure) {
  FakeRaw raw;  // fd -1: setsockopt fails
  raw.controlErr = Error::New("control failed");
  Error err = RawConnReuseaddr(raw);
  ASSERT_TRUE(err);
  EXPECT_NE(err.Text(), "control failed");
  int s = ::socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(s, 0);
  // With a valid descriptor the option succeeds, so Control's error is the one returned, although
  // the option stays set.
  raw.fd = s;
  EXPECT_EQ(RawConnReuseaddr(raw).Text(), "control failed");
  EXPECT_EQ(ReuseOf(s), 1);
  ::close(s);
}

}  // namespace
}  // namespace core::sockopt
