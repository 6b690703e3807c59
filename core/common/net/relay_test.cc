#include "core/common/net/relay.h"

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <filesystem>

#include "core/common/network/socket.h"
#include "core/common/network/testing.h"

namespace core::net {
namespace {
namespace asio = boost::asio;
using network::testing::IoThreads;
using network::awaitable;
using network::ConnPtr;
using network::IOResult;

awaitable<std::pair<ConnPtr, ConnPtr>> TcpPair(asio::any_io_executor ex) {
  auto l = network::TCPListener::Listen(ex, {asio::ip::make_address("127.0.0.1"), 0});
  auto c = co_await network::DialTCP(ex, {asio::ip::make_address("127.0.0.1"), (*l)->Port()});
  auto s = co_await (*l)->Accept();
  (*l)->Close();
  co_return std::make_pair(ConnPtr(*c), *s);
}

awaitable<std::string> ReadAll(ConnPtr c) {
  std::string out;
  std::vector<uint8_t> buf(65536);
  for (;;) {
    IOResult r = co_await c->Read(buf);
    out.append(reinterpret_cast<char*>(buf.data()), r.n);
    if (r.err) break;
  }
  co_return out;
}

size_t OpenFds() {
  size_t n = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator("/proc/self/fd")) n++;
  return n;
}

// client <-> [left | relay | right] <-> remote
struct Chain {
  ConnPtr client, left, right, remote;
};

awaitable<Chain> MakeChain(asio::any_io_executor ex) {
  auto [client, left] = co_await TcpPair(ex);
  auto [right, remote] = co_await TcpPair(ex);
  co_return Chain{client, left, right, remote};
}

TEST(RelayTest, HalfCloseDeliversTheWholeAnswer) {
  IoThreads io(3);
  Chain ch = io.Run(MakeChain(io.ex()));
  auto relay = io.Start([](ConnPtr l, ConnPtr r) -> awaitable<bool> {
    co_await Relay(l, r);
    co_return true;
  }(ch.left, ch.right));
  std::string answer(3 << 20, 'a');
  for (size_t i = 0; i < answer.size(); i++) answer[i] = static_cast<char>('a' + i % 26);
  auto remote = io.Start([](ConnPtr c, std::string answer) -> awaitable<std::string> {
    std::string req = co_await ReadAll(c);  // ends at the forwarded half-close
    co_await c->Write(std::span(reinterpret_cast<const uint8_t*>(answer.data()), answer.size()));
    c->Close();
    co_return req;
  }(ch.remote, answer));
  std::string got = io.Run([](ConnPtr c) -> awaitable<std::string> {
    std::string req = "GET / HTTP/1.0\r\n\r\n";
    co_await c->Write(std::span(reinterpret_cast<const uint8_t*>(req.data()), req.size()));
    dynamic_cast<network::WithCloseWrite*>(c.get())->CloseWrite();
    co_return co_await ReadAll(c);
  }(ch.client));
  EXPECT_EQ(remote.get(), "GET / HTTP/1.0\r\n\r\n");
  EXPECT_EQ(got.size(), answer.size());
  EXPECT_TRUE(got == answer);
  EXPECT_TRUE(relay.get());
  EXPECT_TRUE(Is(ch.left->Close(), ErrNetClosing));  // both closed by the relay
  EXPECT_TRUE(Is(ch.right->Close(), ErrNetClosing));
  ch.client->Close();
}

TEST(RelayTest, FailureOnOneSideTearsDownBoth) {
  IoThreads io(3);
  size_t before = 0;
  for (int round = 0; round < 21; round++) {
    if (round == 1) before = OpenFds();  // after the reactor opened its own
    Chain ch = io.Run(MakeChain(io.ex()));
    auto relay = io.Start([](ConnPtr l, ConnPtr r) -> awaitable<bool> {
      co_await Relay(l, r);
      co_return true;
    }(ch.left, ch.right));
    // The client is idle; the remote goes away abruptly.
    if (round % 2 == 0) {
      // A reset, not an orderly end.
      dynamic_cast<network::TCPConn*>(ch.remote.get())->WithFd([](int fd) {
        linger l{1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
      });
      ch.remote->Close();
    } else {
      ch.right->Close();  // the relay's own connection fails
    }
    std::string got = io.Run(ReadAll(ch.client));
    EXPECT_TRUE(got.empty());
    EXPECT_TRUE(relay.get());
    EXPECT_TRUE(Is(ch.left->Close(), ErrNetClosing));
    ch.client->Close();
    ch.remote->Close();
  }
  EXPECT_EQ(OpenFds(), before);
}

}  // namespace
}  // namespace core::net
