#include "core/common/network/copy.h"

#include <gtest/gtest.h>
#include <boost/asio/steady_timer.hpp>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "core/common/buf/testing.h"

#include "core/common/network/pipes.h"
#include "core/common/network/socket.h"
#include "core/common/network/conn_testing.h"
#include "core/common/network/testing.h"

namespace core::network {
namespace {
namespace asio = boost::asio;
using testing::IoThreads;
using testing::Bytes;
using testing::ReadAll;
using testing::TcpPair;

// A wrapper that holds a prefix and may be bypassed once it is handed out.
class Prefixed : public ConnWrapper {
 public:
  Prefixed(ConnPtr c, std::string prefix) : ConnWrapper(std::move(c)), prefix_(std::move(prefix)) {}
  buf::Buffer ReadCached() override {
    if (prefix_.empty()) return {};
    buf::Buffer b = buf::NewSize(prefix_.size());
    b.Write(Bytes(prefix_));
    prefix_.clear();
    return b;
  }
  bool ReaderReplaceable() const override { return prefix_.empty(); }

 private:
  std::string prefix_;
};

// A wrapper that may never be bypassed.
class Opaque : public ConnWrapper {
 public:
  using ConnWrapper::ConnWrapper;
  bool ReaderReplaceable() const override { return false; }
  bool WriterReplaceable() const override { return false; }
};

struct CopyCase {
  const char* name;
  bool wrapSource;  // opaque wrappers force the buffered path
  bool expectSplice;
};

class CopyTest : public ::testing::TestWithParam<CopyCase> {};

TEST_P(CopyTest, MovesEverythingCachedBytesFirst) {
  IoThreads io;
  const CopyCase& c = GetParam();
  std::string payload(300000, '\0');
  for (size_t i = 0; i < payload.size(); i++) payload[i] = static_cast<char>(i * 7);
  CopyStats before = GetCopyStats();
  std::string got = io.Run([&]() -> awaitable<std::string> {
    auto aPair = co_await TcpPair(io.ex());
    auto aIn = aPair.first;
    auto aOut = aPair.second;  // writer -> aIn ... aOut (source of the copy)
    auto [bIn, bOut] = co_await TcpPair(io.ex());  // destination bIn ... bOut (reader)
    ConnPtr inner = c.wrapSource ? ConnPtr(std::make_shared<Opaque>(aOut)) : aOut;
    ConnPtr src = std::make_shared<Prefixed>(inner, "PREFIX:");
    auto writer = [&]() -> awaitable<void> {
      co_await aIn->Write(Bytes(payload));
      aIn->CloseWrite();
    };
    asio::co_spawn(io.ex(), writer(), asio::detached);
    CopyResult r = co_await Copy(bIn, src);
    EXPECT_FALSE(r.err) << r.err.Text();
    bIn->CloseWrite();
    std::string out = co_await ReadAll(bOut);
    aIn->Close();
    aOut->Close();
    bIn->Close();
    bOut->Close();
    co_return out;
  }());
  CopyStats after = GetCopyStats();
  EXPECT_EQ(got.size(), payload.size() + 7);
  EXPECT_EQ(got.substr(0, 7), "PREFIX:");
  EXPECT_TRUE(got.substr(7) == payload);
  if (c.expectSplice) {
    EXPECT_EQ(after.spliced, before.spliced + 1);
  } else {
    EXPECT_EQ(after.buffered, before.buffered + 1);
  }
}

INSTANTIATE_TEST_SUITE_P(Paths, CopyTest,
                         ::testing::Values(CopyCase{"splice", false, true}, CopyCase{"buffered", true, false}),
                         [](const auto& info) { return info.param.name; });

// A destination that becomes bypassable once it has written its first piece
// itself (as Vision's writer does after its last padded block).
class SwitchesAfterAWrite : public ConnWrapper {
 public:
  using ConnWrapper::ConnWrapper;
  awaitable<IOResult> Write(std::span<const uint8_t> p) override {
    IOResult r = co_await conn_->Write(p);
    through_ += r.n;
    switched_ = true;
    co_return r;
  }
  awaitable<Error> WriteBuffer(buf::Buffer b) override {
    IOResult r = co_await Write(b.Bytes());
    co_return r.err;
  }
  bool WriterReplaceable() const override { return switched_.load(); }
  bool WriterPossiblyReplaceable() const override { return !switched_.load(); }
  size_t through() const { return through_.load(); }

 private:
  std::atomic<bool> switched_{false};
  std::atomic<size_t> through_{0};
};

// The copy moves a piece through such a destination, then splices past it.
TEST(CopyTest, BypassesADestinationOnceItMayBeBypassed) {
  IoThreads io;
  std::string payload(1 << 20, '\0');
  for (size_t i = 0; i < payload.size(); i++) payload[i] = static_cast<char>(i * 13);
  CopyStats before = GetCopyStats();
  std::shared_ptr<SwitchesAfterAWrite> dst;
  std::string got = io.Run([&]() -> awaitable<std::string> {
    auto aPair = co_await TcpPair(io.ex());
    ConnPtr aIn = aPair.first, aOut = aPair.second;
    auto [bIn, bOut] = co_await TcpPair(io.ex());
    dst = std::make_shared<SwitchesAfterAWrite>(bIn);
    auto writer = [&]() -> awaitable<void> {
      co_await aIn->Write(Bytes(payload));
      aIn->CloseWrite();
    };
    asio::co_spawn(io.ex(), writer(), asio::detached);
    CopyResult r = co_await Copy(dst, aOut);
    EXPECT_FALSE(r.err) << r.err.Text();
    EXPECT_EQ(r.n, static_cast<int64_t>(payload.size()));
    bIn->CloseWrite();
    std::string out = co_await ReadAll(bOut);
    for (auto& c : {aIn, aOut, bIn, bOut}) c->Close();
    co_return out;
  }());
  EXPECT_TRUE(got == payload) << got.size();
  EXPECT_GT(dst->through(), 0u);
  EXPECT_LT(dst->through(), payload.size());
  EXPECT_EQ(GetCopyStats().spliced, before.spliced + 1);
}


// Counts what is read through it, so it may never be bypassed for reading
// (like a traffic tracker). It holds nothing, so it can wait on its upstream.
class Counted : public ConnWrapper {
 public:
  using ConnWrapper::ConnWrapper;
  bool CanWaitReadable() const override { return true; }
  awaitable<IOResult> Read(std::span<uint8_t> p) override {
    reached = true;
    IOResult r = co_await conn_->Read(p);
    bytes += r.n;
    co_return r;
  }
  awaitable<Error> ReadBuffer(buf::Buffer& b) override {
    reached = true;
    size_t before = b.Len();
    Error e = co_await conn_->ReadBuffer(b);
    bytes += b.Len() - before;
    co_return e;
  }
  awaitable<Error> WaitReadable() override {
    reached = true;
    return WaitReadableThrough(conn_);
  }
  bool ReaderReplaceable() const override { return false; }
  std::atomic<bool> reached{false};  // the copy has come to this source
  std::atomic<size_t> bytes{0};
};

// While its source is idle, a copy through a wrapper that cannot be bypassed
// holds no buffer; the bytes still pass through the wrapper.
TEST(BufferedCopyTest, IdleSourceHoldsNoBuffer) {
  buf::testing::CountingAllocator counting;
  IoThreads io;
  auto [aIn, aOut] = io.Run(TcpPair(io.ex()));
  auto [bIn, bOut] = io.Run(TcpPair(io.ex()));
  auto src = std::make_shared<Counted>(aOut);
  auto copy = io.Start(Copy(bIn, src));
  while (!src->reached) std::this_thread::yield();
  EXPECT_EQ(counting.Out(), 0);
  EXPECT_FALSE(io.Run(aIn->Write(Bytes("through the wrapper"))).err);
  aIn->CloseWrite();
  CopyResult r = copy.get();
  EXPECT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(r.n, 19);
  EXPECT_EQ(src->bytes, 19u);
  EXPECT_EQ(counting.Out(), 0);
  bIn->CloseWrite();
  EXPECT_EQ(io.Run(ReadAll(bOut)), "through the wrapper");
  for (const ConnPtr& c : {aIn, aOut, bIn, bOut}) c->Close();
}

// The read waiter of a chain is the innermost directly readable link's.
TEST(CreateReadWaiterTest, SearchesThroughBypassableWrappers) {
  IoThreads io;
  auto [a, b] = io.Run(TcpPair(io.ex()));
  auto* tcp = dynamic_cast<ReadWaiter*>(b.get());
  EXPECT_EQ(CreateReadWaiter(std::make_shared<ConnWrapper>(b)).get(), tcp);
  EXPECT_EQ(CreateReadWaiter(std::make_shared<Opaque>(b)), nullptr);
  a->Close();
  b->Close();
}

// Shrinks a socket's kernel buffers so that a copy into it soon finds it full.
void SmallBuffers(const ConnPtr& c, bool receive = true) {
  dynamic_cast<TCPConn*>(c.get())->WithFd([receive](int fd) {
    int size = 4096;
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    if (receive) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  });
}

// The congestion control a socket runs under ("" when it cannot be read).
std::string Congestion(const ConnPtr& c) {
  char name[32] = {};
  socklen_t len = sizeof name;
  bool ok = false;
  dynamic_cast<TCPConn*>(c.get())->WithFd([&](int fd) {
    ok = ::getsockopt(fd, IPPROTO_TCP, TCP_CONGESTION, name, &len) == 0;
  });
  return ok ? std::string(name, ::strnlen(name, len)) : std::string();
}

TEST(SpliceCopyTest, WaitsForRoomWhenTheDestinationIsFull) {
  IoThreads io;
  std::string payload(2 << 20, '\0');
  for (size_t i = 0; i < payload.size(); i++) payload[i] = static_cast<char>(i * 131 + (i >> 12));
  CopyStats before = GetCopyStats();
  std::string got = io.Run([&]() -> awaitable<std::string> {
    auto aPair = co_await TcpPair(io.ex());
    auto aIn = aPair.first;
    auto aOut = aPair.second;
    auto bPair = co_await TcpPair(io.ex());
    auto bIn = bPair.first;
    auto bOut = bPair.second;
    SmallBuffers(bIn, false);
    auto writer = [&]() -> awaitable<void> {
      co_await aIn->Write(Bytes(payload));
      aIn->CloseWrite();
    };
    auto copier = [&]() -> awaitable<void> {
      CopyResult r = co_await Copy(bIn, aOut);
      EXPECT_FALSE(r.err) << r.err.Text();
      EXPECT_EQ(r.n, static_cast<int64_t>(payload.size()));
      // A bulk stream to this host runs under Reno from its first full buffer on.
      EXPECT_EQ(Congestion(bIn), "reno");
      bIn->CloseWrite();
    };
    asio::co_spawn(io.ex(), writer(), asio::detached);
    asio::co_spawn(io.ex(), copier(), asio::detached);
    std::string out = co_await ReadAll(bOut);  // reads while the copy runs
    aIn->Close();
    aOut->Close();
    bIn->Close();
    bOut->Close();
    co_return out;
  }());
  EXPECT_EQ(GetCopyStats().spliced, before.spliced + 1);
  ASSERT_EQ(got.size(), payload.size());
  EXPECT_TRUE(got == payload);
}

// Pieces that come one at a time stay smaller than the copy's buffer and move
// with recv and send. Once the destination is full (its reader waits), the
// rest of a piece waits in a write of its own: every byte arrives, in order,
// and the destination is tuned as on the pipe's path.
TEST(SpliceCopyTest, SmallPiecesWaitForRoomInOrder) {
  IoThreads io;
  std::string payload(600 << 10, '\0');
  for (size_t i = 0; i < payload.size(); i++) payload[i] = static_cast<char>(i * 77 + (i >> 10));
  constexpr size_t kPiece = 6000;
  CopyStats before = GetCopyStats();
  std::string got = io.Run([&]() -> awaitable<std::string> {
    auto aPair = co_await TcpPair(io.ex());
    auto aIn = aPair.first;
    auto aOut = aPair.second;
    auto bPair = co_await TcpPair(io.ex());
    auto bIn = bPair.first;
    auto bOut = bPair.second;
    SmallBuffers(bIn, false);
    auto writer = [&]() -> awaitable<void> {
      asio::steady_timer pause(co_await asio::this_coro::executor);
      for (size_t at = 0; at < payload.size(); at += kPiece) {
        co_await aIn->Write(Bytes(payload.substr(at, kPiece)));
        pause.expires_after(std::chrono::microseconds(200));
        co_await pause.async_wait(asio::use_awaitable);
      }
      aIn->CloseWrite();
    };
    auto copier = [&]() -> awaitable<void> {
      CopyResult r = co_await Copy(bIn, aOut);
      EXPECT_FALSE(r.err) << r.err.Text();
      EXPECT_EQ(r.n, static_cast<int64_t>(payload.size()));
      EXPECT_EQ(Congestion(bIn), "reno");
      bIn->CloseWrite();
    };
    asio::co_spawn(io.ex(), writer(), asio::detached);
    asio::co_spawn(io.ex(), copier(), asio::detached);
    // The destination's reader starts once the copy has had to wait for room.
    asio::steady_timer late(co_await asio::this_coro::executor);
    late.expires_after(std::chrono::milliseconds(30));
    co_await late.async_wait(asio::use_awaitable);
    std::string out = co_await ReadAll(bOut);
    aIn->Close();
    aOut->Close();
    bIn->Close();
    bOut->Close();
    co_return out;
  }());
  EXPECT_EQ(GetCopyStats().spliced, before.spliced + 1);
  ASSERT_EQ(got.size(), payload.size());
  EXPECT_TRUE(got == payload);
}

// Another task closes the destination, or moves its write deadline into the
// past, while the copy is stuck on a destination whose peer never reads: the
// copy ends with that error instead of waiting for room forever.
struct StuckCase {
  const char* name;
  bool close;  // else the write deadline
};

class SpliceStuckTest : public ::testing::TestWithParam<StuckCase> {};

TEST_P(SpliceStuckTest, EndsTheCopyPromptly) {
  IoThreads io;
  const StuckCase& c = GetParam();
  std::string chunk(64 << 10, 'q');
  CopyResult r = io.Run([&]() -> awaitable<CopyResult> {
    auto aPair = co_await TcpPair(io.ex());
    auto aIn = aPair.first;
    auto aOut = aPair.second;
    auto bPair = co_await TcpPair(io.ex());
    auto bIn = bPair.first;
    auto bOut = bPair.second;  // never read
    SmallBuffers(bIn);
    SmallBuffers(bOut);
    auto writer = [&]() -> awaitable<void> {
      // Far more than the destination's buffers hold, then end the copy.
      for (int i = 0; i < 2; i++) co_await aIn->Write(Bytes(chunk));
      if (c.close) {
        bIn->Close();
      } else {
        bIn->SetWriteDeadline(clock::Now() - std::chrono::seconds(1));
      }
    };
    asio::co_spawn(io.ex(), writer(), asio::detached);
    CopyResult res = co_await Copy(bIn, aOut);
    aIn->Close();
    aOut->Close();
    bIn->Close();
    bOut->Close();
    co_return res;
  }());
  ASSERT_TRUE(r.err);
  if (c.close) {
    EXPECT_TRUE(Is(r.err, ErrNetClosing)) << r.err.Text();
  } else {
    EXPECT_TRUE(Is(r.err, ErrDeadlineExceeded)) << r.err.Text();
  }
}

INSTANTIATE_TEST_SUITE_P(Ways, SpliceStuckTest,
                         ::testing::Values(StuckCase{"close", true}, StuckCase{"deadline", false}),
                         [](const auto& info) { return info.param.name; });


// A spliced copy of payload from one fresh socket pair to another.
awaitable<std::string> SplicedCopy(IoThreads& io, std::string payload) {
  auto aPair = co_await TcpPair(io.ex());
  auto aIn = aPair.first;
  auto aOut = aPair.second;
  auto bPair = co_await TcpPair(io.ex());
  auto bIn = bPair.first;
  auto bOut = bPair.second;
  auto writer = [aIn, payload]() -> awaitable<void> {
    co_await aIn->Write(Bytes(payload));
    aIn->CloseWrite();
  };
  asio::co_spawn(io.ex(), writer(), asio::detached);
  CopyResult r = co_await Copy(bIn, aOut);
  EXPECT_FALSE(r.err) << r.err.Text();
  bIn->CloseWrite();
  std::string out = co_await ReadAll(bOut);
  aIn->Close();
  aOut->Close();
  bIn->Close();
  bOut->Close();
  co_return out;
}

// A destination that can no longer be written (shut down for writing, or its
// peer's reset already taken by a read, as the relay's other direction does)
// ends the copy with a write error; the process lives on (splice raises
// SIGPIPE there, which by default ends the process).
struct GoneCase {
  const char* name;
  bool reset;  // else shut down for writing
};

class SpliceGoneTest : public ::testing::TestWithParam<GoneCase> {};

TEST_P(SpliceGoneTest, EndsWithAWriteError) {
  IoThreads io;
  const GoneCase& c = GetParam();
  CopyResult r = io.Run([&]() -> awaitable<CopyResult> {
    auto aPair = co_await TcpPair(io.ex());
    auto bPair = co_await TcpPair(io.ex());
    auto bIn = bPair.first;
    if (c.reset) {
      // The peer closes with bytes unread: a reset comes back at once.
      co_await bIn->Write(Bytes("unread"));
      bPair.second->Close();
      uint8_t one[1];
      IOResult rr = co_await bIn->Read(std::span<uint8_t>(one, 1));
      EXPECT_TRUE(rr.err);
    } else {
      EXPECT_FALSE(bIn->CloseWrite());
    }
    co_await aPair.first->Write(Bytes("to nobody"));
    aPair.first->CloseWrite();
    CopyResult res = co_await Copy(bIn, aPair.second);
    for (auto& conn : {aPair.first, aPair.second, bPair.first, bPair.second}) conn->Close();
    co_return res;
  }());
  ASSERT_TRUE(r.err);
  EXPECT_NE(r.err.Text().find("write"), std::string::npos) << r.err.Text();
  EXPECT_EQ(r.n, 0);
}

INSTANTIATE_TEST_SUITE_P(Ways, SpliceGoneTest,
                         ::testing::Values(GoneCase{"shutdown", false}, GoneCase{"reset", true}),
                         [](const auto& info) { return info.param.name; });

// A short exchange never fills its destination and keeps the system's
// congestion control.
TEST(SpliceCopyTest, ShortCopyKeepsTheSystemCongestionControl) {
  IoThreads io;
  auto [system, after] = io.Run([&]() -> awaitable<std::pair<std::string, std::string>> {
    auto aPair = co_await TcpPair(io.ex());
    auto bPair = co_await TcpPair(io.ex());
    std::string before = Congestion(bPair.first);
    co_await aPair.first->Write(Bytes("a short reply"));
    aPair.first->CloseWrite();
    CopyResult r = co_await Copy(bPair.first, aPair.second);
    EXPECT_FALSE(r.err) << r.err.Text();
    EXPECT_EQ(r.n, 13);
    std::string now = Congestion(bPair.first);
    for (auto& c : {aPair.first, aPair.second, bPair.first, bPair.second}) c->Close();
    co_return std::pair{before, now};
  }());
  ASSERT_FALSE(system.empty());
  EXPECT_EQ(after, system);
}

size_t OpenFds() {
  size_t n = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator("/proc/self/fd")) n++;
  return n;
}

// Copies reuse the empty pipes of earlier ones (the descriptor count stays put
// over many copies, and DropSparePipes gives them back); a pipe that still held
// bytes when its copy failed is never handed to the next copy.
TEST(SpliceCopyTest, ReusesOnlyEmptyPipes) {
  IoThreads io(1);  // one thread: every copy sees the same spares
  EXPECT_EQ(io.Run(SplicedCopy(io, "warm-up")), "warm-up");  // the reactor opens its own
  DropSparePipes();
  const size_t base = OpenFds();
  // Small pieces move with recv and send: no pipe is taken.
  EXPECT_EQ(io.Run(SplicedCopy(io, "small")), "small");
  EXPECT_EQ(OpenFds(), base);
  // A piece that fills the copy's buffer moves the rest through a pipe.
  const std::string bulk(64 << 10, 'b');
  EXPECT_EQ(io.Run(SplicedCopy(io, "first" + bulk)), "first" + bulk);
  const size_t afterOne = OpenFds();
  EXPECT_GT(afterOne, base);  // the empty pipe is kept
  for (int i = 0; i < 20; i++) {
    std::string payload = "copy " + std::to_string(i) + bulk;
    EXPECT_EQ(io.Run(SplicedCopy(io, payload)), payload);
  }
  EXPECT_EQ(OpenFds(), afterOne);

  // A copy stuck on a full destination ends with bytes inside its pipe.
  std::string chunk(64 << 10, 'q');
  CopyResult stuck = io.Run([&]() -> awaitable<CopyResult> {
    auto aPair = co_await TcpPair(io.ex());
    auto aIn = aPair.first;
    auto aOut = aPair.second;
    auto bPair = co_await TcpPair(io.ex());
    auto bIn = bPair.first;
    auto bOut = bPair.second;  // never read
    SmallBuffers(bIn);
    SmallBuffers(bOut);
    auto writer = [&]() -> awaitable<void> {
      for (int i = 0; i < 4; i++) co_await aIn->Write(Bytes(chunk));
      bIn->Close();
    };
    asio::co_spawn(io.ex(), writer(), asio::detached);
    CopyResult res = co_await Copy(bIn, aOut);
    aIn->Close();
    aOut->Close();
    bIn->Close();
    bOut->Close();
    co_return res;
  }());
  ASSERT_TRUE(stuck.err);
  for (int i = 0; i < 4; i++) {
    std::string payload = "after " + std::to_string(i);
    EXPECT_EQ(io.Run(SplicedCopy(io, payload)), payload);  // nothing of the stuck copy's bytes
  }
  DropSparePipes();
  EXPECT_EQ(OpenFds(), base);
}

}  // namespace
}  // namespace core::network
