#include "core/common/net/relay.h"

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <filesystem>

#include "core/common/net/bufio.h"
#include "core/common/net/deadline/pipe.h"
#include "core/common/network/pipes.h"
#include "core/common/network/socket.h"
#include "core/common/network/conn_testing.h"
#include "core/common/network/testing.h"

namespace core::net {
namespace {
namespace asio = boost::asio;
using network::testing::IoThreads;
using network::testing::ReadAll;
using network::testing::TcpPair;
using network::awaitable;
using network::ConnPtr;
using network::IOResult;

// Open descriptors, not counting the empty splice pipes kept for reuse.
size_t OpenFds() {
  network::DropSparePipes();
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
    c->CloseWrite();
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

// The client side has no half-close anywhere along its chain (an in-memory
// pipe under a wrapper): when the remote finishes, it is closed completely.
TEST(RelayTest, DestinationWithoutHalfCloseIsClosed) {
  IoThreads io(3);
  auto [clientEnd, leftEnd] = deadline::Pipe();
  ConnPtr client = clientEnd;
  ConnPtr left = NewCachedConn(leftEnd, {});
  auto [right, remote] = io.Run(TcpPair(io.ex()));
  auto relay = io.Start([](ConnPtr l, ConnPtr r) -> awaitable<bool> {
    co_await Relay(l, r);
    co_return true;
  }(left, right));
  auto got = io.Start(ReadAll(client));
  io.Run([](ConnPtr c) -> awaitable<void> {
    std::string bye = "bye";
    co_await c->Write(std::span(reinterpret_cast<const uint8_t*>(bye.data()), bye.size()));
    c->Close();
  }(remote));
  EXPECT_EQ(got.get(), "bye");
  EXPECT_TRUE(relay.get());
  // The client's own sending side is gone too.
  IOResult w = io.Run([](ConnPtr c) -> awaitable<IOResult> {
    uint8_t x = 'x';
    co_return co_await c->Write(std::span<const uint8_t>(&x, 1));
  }(client));
  EXPECT_TRUE(w.err);
  client->Close();
}

class Handshaking : public network::ConnWrapper {
 public:
  Handshaking(ConnPtr c, bool need) : ConnWrapper(std::move(c)), need_(need) {}
  bool NeedHandshake() const override { return need_; }

 private:
  bool need_;
};

TEST(RelayTest, ChainSearches) {
  IoThreads io(2);
  auto [a, b] = io.Run(TcpPair(io.ex()));
  EXPECT_FALSE(NeedHandshake(a));
  for (bool need : {true, false}) {
    ConnPtr chain = NewCachedConn(std::make_shared<Handshaking>(a, need), {});
    EXPECT_EQ(NeedHandshake(chain), need);
  }
  // CloseWrite is found under the wrappers: the peer sees the end, the
  // connection still reads.
  ConnPtr wrapped = NewCachedConn(NewBufferedConn(a), {});
  closeWrite(wrapped);
  EXPECT_EQ(io.Run(ReadAll(b)), "");
  auto got = io.Start(ReadAll(wrapped));
  io.Run([](ConnPtr c) -> awaitable<void> {
    std::string s = "still";
    co_await c->Write(std::span(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
    c->Close();
  }(b));
  EXPECT_EQ(got.get(), "still");
  a->Close();
}

}  // namespace
}  // namespace core::net
