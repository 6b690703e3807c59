#include "core/common/network/socket.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>

#include "core/common/network/conn_testing.h"
#include "core/common/network/loopback_testing.h"
#include "core/common/network/testing.h"

namespace core::network {
namespace {
namespace asio = boost::asio;
using testing::IoThreads;
using testing::Bytes;

struct Pair {
  ConnPtr client;
  ConnPtr server;
};

awaitable<Pair> MakePair(asio::any_io_executor ex) {
  auto l = TCPListener::Listen(ex, {asio::ip::make_address("127.0.0.1"), 0});
  EXPECT_TRUE(l.ok());
  auto c = co_await DialTCP(ex, {asio::ip::make_address("127.0.0.1"), (*l)->Port()});
  EXPECT_TRUE(c.ok());
  auto s = co_await (*l)->Accept();
  EXPECT_TRUE(s.ok());
  (*l)->Close();
  co_return Pair{*c, *s};
}

awaitable<IOResult> ReadOnce(ConnPtr c) {
  uint8_t buf[8];
  co_return co_await c->Read(buf);
}

TEST(TCPConnTest, ReadWriteAndHalfClose) {
  IoThreads io;
  io.Run([&]() -> awaitable<void> {
    Pair p = co_await MakePair(io.ex());
    auto w = co_await p.client->Write(Bytes("hello"));
    EXPECT_FALSE(w.err);
    EXPECT_FALSE(p.client->CloseWrite());
    uint8_t buf[16];
    auto r = co_await ReadFull(*p.server, std::span(buf, 5));
    EXPECT_FALSE(r.err);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 5), "hello");
    auto eof = co_await p.server->Read(buf);
    EXPECT_TRUE(Is(eof.err, ErrEOF));
    // The other direction still works after the half-close.
    EXPECT_FALSE((co_await p.server->Write(Bytes("back"))).err);
    auto back = co_await ReadFull(*p.client, std::span(buf, 4));
    EXPECT_FALSE(back.err);
    p.client->Close();
    p.server->Close();
  }());
}

// Writes that always find room still give the thread back now and then: a task
// posted before 64 small writes on a one-thread pool runs before the last of them.
TEST(TCPConnTest, AWriterThatAlwaysFindsRoomLetsTheThreadsOtherWorkRun) {
  IoThreads io(1);
  Pair p = io.Run(MakePair(io.ex()));
  int written = 0, seen = -1;
  io.Run([&]() -> awaitable<void> {
    asio::post(io.ex(), [&] { seen = written; });
    std::vector<uint8_t> b(512, 'x');
    for (int i = 0; i < 64; i++) {
      EXPECT_FALSE((co_await p.client->Write(b)).err);
      written++;
    }
  }());
  EXPECT_GE(seen, 0);
  EXPECT_LT(seen, 64);
  p.client->Close();
  p.server->Close();
}

TEST(TCPConnTest, CloseFromAnotherThreadEndsPendingRead) {
  IoThreads io;
  Pair p = io.Run(MakePair(io.ex()));
  auto pending = io.Start(ReadOnce(p.server));
  // Closing races the read's start; either way the read ends with the close error.
  EXPECT_FALSE(p.server->Close());
  IOResult r = pending.get();
  EXPECT_TRUE(Is(r.err, ErrNetClosing)) << r.err.Text();
  EXPECT_TRUE(Is(p.server->Close(), ErrNetClosing));
  p.client->Close();
}

TEST(TCPConnTest, ReadDeadlineSetDuringReadEndsIt) {
  IoThreads io;
  Pair p = io.Run(MakePair(io.ex()));
  auto pending = io.Start(ReadOnce(p.server));
  // A deadline already passed ends the read at once, wherever it is.
  EXPECT_FALSE(p.server->SetReadDeadline(clock::Now() - std::chrono::seconds(1)));
  IOResult r = pending.get();
  EXPECT_TRUE(Is(r.err, ErrDeadlineExceeded)) << r.err.Text();
  // A pending write on the same socket is not disturbed by the read deadline;
  // after clearing it the connection reads again.
  EXPECT_FALSE(p.server->SetReadDeadline(kNoDeadline));
  io.Run([&]() -> awaitable<void> {
    EXPECT_FALSE((co_await p.client->Write(Bytes("x"))).err);
    uint8_t b[1];
    auto again = co_await p.server->Read(b);
    EXPECT_EQ(again.n, 1u);
  }());
  p.client->Close();
  p.server->Close();
}

awaitable<Error> WaitReadableOnce(ConnPtr c) { co_return co_await dynamic_cast<TCPConn&>(*c).WaitReadable(); }
awaitable<Error> WaitAfterDryOnce(ConnPtr c) { co_return co_await dynamic_cast<TCPConn&>(*c).WaitReadableAfterDry(); }
using WaitFn = awaitable<Error> (*)(ConnPtr);

awaitable<IOResult> WriteMuch(ConnPtr c) {
  std::string much(16 << 20, 'w');
  co_return co_await c->Write(Bytes(much));
}

// The wait of an idle relay: cancelled for the write deadline of a stuck
// write on the same socket it waits on, ends with data, the read deadline or
// the close as a read would.
void WaitKeepsItsOwnDirectionsRules(WaitFn WaitReadableOnce) {
  clock::FakeClock fake;
  clock::ScopedClock use(&fake);
  IoThreads io;
  Pair p = io.Run(MakePair(io.ex()));
  // Both deadlines arm a timer once their operation is pending.
  EXPECT_FALSE(p.server->SetWriteDeadline(clock::Now() + std::chrono::seconds(1)));
  EXPECT_FALSE(p.server->SetReadDeadline(clock::Now() + std::chrono::hours(1)));
  auto stuck = io.Start(WriteMuch(p.server));  // the client never reads
  auto waiting = io.Start(WaitReadableOnce(p.server));
  ASSERT_TRUE(fake.WaitForTimers(2));
  fake.Advance(std::chrono::seconds(1));  // cancels both; only the write ends
  IOResult w = stuck.get();
  EXPECT_TRUE(Is(w.err, ErrDeadlineExceeded)) << w.err.Text();
  EXPECT_EQ(waiting.f.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  io.Run([&]() -> awaitable<void> { EXPECT_FALSE((co_await p.client->Write(Bytes("x"))).err); }());
  Error e = waiting.get();
  EXPECT_FALSE(e) << e.Text();
  // Readable again at once (nothing was consumed), then past the read deadline.
  EXPECT_FALSE(io.Run(WaitReadableOnce(p.server)));
  uint8_t one[1];
  EXPECT_EQ(io.Run(p.server->Read(one)).n, 1u);
  auto late = io.Start(WaitReadableOnce(p.server));
  EXPECT_FALSE(p.server->SetReadDeadline(clock::Now() - std::chrono::seconds(1)));
  e = late.get();
  EXPECT_TRUE(Is(e, ErrDeadlineExceeded)) << e.Text();
  EXPECT_TRUE(Is(io.Run(WaitReadableOnce(p.server)), ErrDeadlineExceeded));
  EXPECT_FALSE(p.server->SetReadDeadline(kNoDeadline));
  auto closing = io.Start(WaitReadableOnce(p.server));
  EXPECT_FALSE(p.server->Close());
  e = closing.get();
  EXPECT_TRUE(Is(e, ErrNetClosing)) << e.Text();
  EXPECT_TRUE(Is(io.Run(WaitReadableOnce(p.server)), ErrNetClosing));
  p.client->Close();
}

TEST(TCPConnTest, WaitReadableKeepsItsOwnDirectionsRules) { WaitKeepsItsOwnDirectionsRules(WaitReadableOnce); }
TEST(TCPConnTest, WaitAfterDryKeepsItsOwnDirectionsRules) { WaitKeepsItsOwnDirectionsRules(WaitAfterDryOnce); }

// The wait after a dry read: bytes that came in while nothing waited (their
// readiness already seen by the reactor) and the end of the stream both end
// it; it consumes nothing, so the read after it gets them.
TEST(TCPConnTest, WaitAfterDrySeesEarlierBytesAndTheEnd) {
  IoThreads io;
  Pair p = io.Run(MakePair(io.ex()));
  io.Run([&]() -> awaitable<void> {
    auto pending = ReadOnce(p.server);  // registers the socket's read interest
    EXPECT_FALSE((co_await p.client->Write(Bytes("a"))).err);
    IOResult first = co_await std::move(pending);
    EXPECT_EQ(first.n, 1u);
    EXPECT_FALSE((co_await p.client->Write(Bytes("bc"))).err);
  }());
  // The reactor may take the new bytes' edge before anything waits.
  for (int i = 0; i < 3; ++i) {
    io.Run([]() -> awaitable<void> { co_return; }());
  }
  EXPECT_FALSE(io.Run(WaitAfterDryOnce(p.server)));
  IOResult r = io.Run(ReadOnce(p.server));
  EXPECT_EQ(r.n, 2u);
  EXPECT_FALSE(r.err);
  EXPECT_FALSE(dynamic_cast<TCPConn&>(*p.client).CloseWrite());
  EXPECT_FALSE(io.Run(WaitAfterDryOnce(p.server)));
  EXPECT_TRUE(Is(io.Run(ReadOnce(p.server)).err, ErrEOF));
  p.client->Close();
  p.server->Close();
}

// A reset peer ends the wait; the read after it carries the error.
TEST(TCPConnTest, WaitAfterDryEndsOnReset) {
  IoThreads io;
  Pair p = io.Run(MakePair(io.ex()));
  auto waiting = io.Start(WaitAfterDryOnce(p.server));
  linger lg{1, 0};
  dynamic_cast<TCPConn&>(*p.client).WithFd(
      [&](int fd) { ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg); });
  p.client->Close();  // RST
  Error e = waiting.get();
  EXPECT_FALSE(e) << e.Text();
  IOResult r = io.Run(ReadOnce(p.server));
  ASSERT_TRUE(r.err);
  EXPECT_NE(r.err.Text().find("connection reset by peer"), std::string::npos) << r.err.Text();
  p.server->Close();
}

// Deadlines run on the process clock: a fake clock fires them without waiting.
TEST(TCPConnTest, DeadlineFiresWhenTheClockReachesIt) {
  clock::FakeClock fake;
  clock::ScopedClock use(&fake);
  IoThreads io;
  Pair p = io.Run(MakePair(io.ex()));
  EXPECT_FALSE(p.server->SetReadDeadline(clock::Now() + std::chrono::milliseconds(20)));
  auto pending = io.Start(ReadOnce(p.server));
  ASSERT_TRUE(fake.WaitForTimers(1));
  fake.Advance(std::chrono::milliseconds(19));
  EXPECT_EQ(pending.f.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  fake.Advance(std::chrono::milliseconds(1));
  IOResult r = pending.get();
  EXPECT_TRUE(Is(r.err, ErrDeadlineExceeded)) << r.err.Text();
  p.client->Close();
  p.server->Close();
}

// Nothing is written once closed or past the write deadline, and a failed
// send reads as a write error of this connection.
TEST(TCPConnTest, WriteKeepsTheWriteRules) {
  IoThreads io;
  Pair p = io.Run(MakePair(io.ex()));
  EXPECT_FALSE(p.client->SetWriteDeadline(clock::Now() - std::chrono::seconds(1)));
  IOResult late = io.Run(p.client->Write(Bytes("late")));
  EXPECT_TRUE(Is(late.err, ErrDeadlineExceeded)) << late.err.Text();
  EXPECT_EQ(late.n, 0u);
  EXPECT_FALSE(p.client->SetWriteDeadline(kNoDeadline));
  EXPECT_FALSE(io.Run(p.client->Write(Bytes("next"))).err);
  io.Run([&]() -> awaitable<void> {
    uint8_t buf[4];
    auto r = co_await ReadFull(*p.server, std::span(buf, 4));
    EXPECT_FALSE(r.err);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 4), "next");  // nothing of "late"
  }());
  // The peer resets the connection: the reset is read first, then a write fails.
  dynamic_cast<TCPConn&>(*p.server).WithFd([](int fd) {
    linger l{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  });
  p.server->Close();
  IOResult reset = io.Run(ReadOnce(p.client));
  EXPECT_TRUE(reset.err);
  IOResult w = io.Run(p.client->Write(Bytes("to nobody")));
  ASSERT_TRUE(w.err);
  EXPECT_EQ(w.n, 0u);
  EXPECT_EQ(w.err.Text().rfind("write tcp " + p.client->LocalAddr()->String() + "->", 0), 0u) << w.err.Text();
  p.client->Close();
  IOResult closed = io.Run(p.client->Write(Bytes("closed")));
  EXPECT_TRUE(Is(closed.err, ErrNetClosing)) << closed.err.Text();
}

// System errors read as ErrnoText gives them, like every other error text.
TEST(TCPConnTest, DialErrorUsesTheOneErrnoText) {
  IoThreads io;
  uint16_t port = testing::FreeLoopbackPort(SOCK_STREAM);
  auto r = io.Run(DialTCP(io.ex(), {asio::ip::make_address("127.0.0.1"), port}));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text(), "dial tcp 127.0.0.1:" + std::to_string(port) + ": " + ErrnoText(ECONNREFUSED));
}

// Test processes running side by side never draw the same port: a port drawn by
// one stays taken for the others until that process ends, and is free again then.
TEST(FreeLoopbackPortTest, AnotherProcessDrawsOtherPortsUntilTheFirstEnds) {
  int toParent[2], toChild[2];
  ASSERT_EQ(::pipe(toParent), 0);
  ASSERT_EQ(::pipe(toChild), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    uint16_t drawn[8];
    for (uint16_t& p : drawn) p = testing::FreeLoopbackPort();
    (void)!::write(toParent[1], drawn, sizeof drawn);
    char go;
    (void)!::read(toChild[0], &go, 1);
    ::_exit(0);
  }
  uint16_t drawn[8] = {};
  ASSERT_EQ(::read(toParent[0], drawn, sizeof drawn), static_cast<ssize_t>(sizeof drawn));
  for (uint16_t p : drawn) {
    ASSERT_NE(p, 0);
    EXPECT_FALSE(testing::ReserveLoopbackPort(p)) << p;
  }
  for (int i = 0; i < 64; ++i) {
    const uint16_t mine = testing::FreeLoopbackPort();
    for (uint16_t p : drawn) EXPECT_NE(mine, p);
  }
  ASSERT_EQ(::write(toChild[1], "x", 1), 1);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(testing::ReserveLoopbackPort(drawn[0]));
  // Held now by this process: a second draw of it is refused too.
  EXPECT_FALSE(testing::ReserveLoopbackPort(drawn[0]));
  for (int fd : {toParent[0], toParent[1], toChild[0], toChild[1]}) ::close(fd);
}

std::string SocketCongestion(int fd) {
  char name[16] = {};
  socklen_t len = sizeof name;
  if (::getsockopt(fd, IPPROTO_TCP, TCP_CONGESTION, name, &len) != 0) return std::string();
  return std::string(name, ::strnlen(name, len));
}

// Peers on this host get Reno before the connect; any other peer keeps the
// system's choice, whatever that is.
TEST(HostCongestionTest, OnlyPeersOnThisHostRunUnderReno) {
  struct Case {
    const char* peer;
    bool onHost;
  } cases[] = {
      {"127.0.0.1", true},  {"127.8.9.10", true},     {"::1", true},      {"::ffff:127.0.0.1", true},
      {"10.0.0.1", false},  {"192.168.1.20", false},  {"0.0.0.0", false}, {"::", false},
      {"2001:db8::1", false}, {"::ffff:10.0.0.1", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.peer);
    auto ip = netip::ParseAddr(c.peer);
    ASSERT_TRUE(ip.ok());
    int fd = ::socket(ip->Is4() ? AF_INET : AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    const std::string before = SocketCongestion(fd);
    EXPECT_EQ(UseHostCongestion(fd, *ip), c.onHost);
    EXPECT_EQ(SocketCongestion(fd), c.onHost ? std::string(kHostCongestion) : before);
    ::close(fd);
  }
}

TEST(TCPListenerTest, CloseEndsAccept) {
  IoThreads io;
  auto l = TCPListener::Listen(io.ex(), {asio::ip::make_address("127.0.0.1"), 0});
  ASSERT_TRUE(l.ok());
  auto pending = io.Start((*l)->Accept());
  (*l)->Close();
  auto r = pending.get();
  EXPECT_TRUE(Is(r.error(), ErrNetClosing));
}

TEST(UDPConnTest, ReadFromWriteTo) {
  IoThreads io;
  io.Run([&]() -> awaitable<void> {
    auto a = UDPConn::Listen(io.ex(), {asio::ip::make_address("127.0.0.1"), 0});
    auto b = UDPConn::Listen(io.ex(), {asio::ip::make_address("127.0.0.1"), 0});
    EXPECT_FALSE((co_await (*a)->WriteTo(Bytes("ping"), (*b)->LocalAddr())).err);
    uint8_t buf[16];
    auto r = co_await (*b)->ReadFrom(buf);
    EXPECT_EQ(r.n, 4u);
    EXPECT_EQ(r.addr->String(), (*a)->LocalAddr()->String());
    (*a)->Close();
    (*b)->Close();
  }());
}


// Datagrams already queued are read at once; each keeps its own source even
// when the sources alternate, and a read that has to wait gets its datagram.
TEST(UDPConnTest, QueuedAndAwaitedDatagramsKeepTheirSources) {
  IoThreads io;
  io.Run([&]() -> awaitable<void> {
    auto a = UDPConn::Listen(io.ex(), {asio::ip::make_address("127.0.0.1"), 0});
    auto b = UDPConn::Listen(io.ex(), {asio::ip::make_address("127.0.0.1"), 0});
    auto c = UDPConn::Listen(io.ex(), {asio::ip::make_address("127.0.0.1"), 0});
    std::vector<std::shared_ptr<UDPConn>> from = {*a, *b, *b, *a, *b};
    for (size_t i = 0; i < from.size(); ++i) {
      std::string text = "d" + std::to_string(i);
      EXPECT_FALSE((co_await from[i]->WriteTo(Bytes(text), (*c)->LocalAddr())).err);
    }
    uint8_t buf[16];
    for (size_t i = 0; i < from.size(); ++i) {
      auto r = co_await (*c)->ReadFrom(buf);
      EXPECT_FALSE(r.err);
      EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), r.n), "d" + std::to_string(i));
      EXPECT_EQ(r.addr->String(), from[i]->LocalAddr()->String());
    }
    (*c)->Close();
    (*a)->Close();
    (*b)->Close();
  }());
  // Nothing queued: the read waits for the datagram.
  auto a = UDPConn::Listen(io.ex(), {asio::ip::make_address("127.0.0.1"), 0});
  auto c = UDPConn::Listen(io.ex(), {asio::ip::make_address("127.0.0.1"), 0});
  std::vector<uint8_t> buf(16);
  auto pending = io.Start((*c)->ReadFrom(std::span<uint8_t>(buf)));
  io.Run((*a)->WriteTo(Bytes("late"), (*c)->LocalAddr()));
  auto r = pending.get();
  EXPECT_FALSE(r.err);
  EXPECT_EQ(r.n, 4u);
  EXPECT_EQ(r.addr->String(), (*a)->LocalAddr()->String());
  (*a)->Close();
  (*c)->Close();
}

// A queued datagram is not handed out past the read deadline or after Close.
TEST(UDPConnTest, QueuedDatagramHonoursDeadlineAndClose) {
  IoThreads io;
  io.Run([&]() -> awaitable<void> {
    auto a = UDPConn::Listen(io.ex(), {asio::ip::make_address("127.0.0.1"), 0});
    auto c = UDPConn::Listen(io.ex(), {asio::ip::make_address("127.0.0.1"), 0});
    EXPECT_FALSE((co_await (*a)->WriteTo(Bytes("x"), (*c)->LocalAddr())).err);
    EXPECT_FALSE(co_await (*c)->WaitReadable());
    (*c)->SetReadDeadline(clock::Now() - std::chrono::seconds(1));
    uint8_t buf[16];
    auto r = co_await (*c)->ReadFrom(buf);
    EXPECT_TRUE(Is(r.err, ErrDeadlineExceeded));
    EXPECT_TRUE(Is(co_await (*c)->WaitReadable(), ErrDeadlineExceeded));
    (*c)->SetReadDeadline(Time{});
    r = co_await (*c)->ReadFrom(buf);
    EXPECT_FALSE(r.err);
    EXPECT_EQ(r.n, 1u);
    (*c)->SetWriteDeadline(clock::Now() - std::chrono::seconds(1));
    auto w = co_await (*c)->WriteTo(Bytes("y"), (*a)->LocalAddr());
    EXPECT_TRUE(Is(w.err, ErrDeadlineExceeded));
    EXPECT_FALSE((co_await (*a)->WriteTo(Bytes("z"), (*c)->LocalAddr())).err);
    (*c)->Close();
    r = co_await (*c)->ReadFrom(buf);
    EXPECT_TRUE(Is(r.err, ErrNetClosing));
    (*a)->Close();
  }());
}

}  // namespace
}  // namespace core::network
