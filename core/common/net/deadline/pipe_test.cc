/*
 * Checks a pipe through its two ends: how one write spreads over smaller reads, which error each
 * side sees after a close, how deadlines end reads and writes, and where a read waiter places its
 * data. Where two operations must overlap, one is started on the I/O threads and collected later
 * with get, while the test thread drives the other.
 */
#include "core/common/net/deadline/pipe.h"

#include <gtest/gtest.h>

#include "core/common/network/conn_testing.h"
#include "core/common/network/testing.h"

namespace core::deadline {
namespace {
using network::awaitable;
using network::IOResult;
using network::testing::IoThreads;
using network::testing::Bytes;
using network::testing::WriteStr;

TEST(PipeTest, WriteCompletesAfterPiecewiseReads) {
  IoThreads io;
  auto ends = Pipe();
  auto a = ends.first;
  auto b = ends.second;
  // The write runs beside the loop, because 10 bytes need three reads of a 4-byte buffer: 4, 4 and
  // 2. Its result is collected only after the last read.
  auto w = io.Start(WriteStr(a, "0123456789"));
  std::vector<size_t> sizes;
  std::string got;
  io.Run([&]() -> awaitable<void> {
    while (got.size() < 10) {
      uint8_t buf[4];
      IOResult r = co_await b->Read(buf);
      EXPECT_FALSE(r.err);
      sizes.push_back(r.n);
      got.append(reinterpret_cast<char*>(buf), r.n);
    }
  }());
  IOResult wr = w.get();
  EXPECT_EQ(wr.n, 10u);
  EXPECT_FALSE(wr.err);
  EXPECT_EQ(got, "0123456789");
  EXPECT_EQ(sizes, (std::vector<size_t>{4, 4, 2}));
}

TEST(PipeTest, CloseEndsBothSides) {
  IoThreads io;
  auto ends = Pipe();
  auto a = ends.first;
  auto b = ends.second;
  EXPECT_FALSE(a->Close());
  io.Run([&]() -> awaitable<void> {
    uint8_t buf[4];
    // The error depends on the side: the peer of the closed end reads end-of-stream but cannot
    // write, while the closed end's own read reports the closed pipe.
    EXPECT_TRUE(Is((co_await b->Read(buf)).err, ErrEOF));
    EXPECT_TRUE(Is((co_await b->Write(Bytes("x"))).err, ErrClosedPipe));
    EXPECT_TRUE(Is((co_await a->Read(buf)).err, ErrClosedPipe));
  }());
  EXPECT_TRUE(Is(a->SetDeadline(clock::Now()), ErrClosedPipe));
  EXPECT_TRUE(Is(b->SetDeadline(clock::Now()), ErrClosedPipe));
  EXPECT_FALSE(a->Close());
}

TEST(PipeTest, CloseWakesPendingRead) {
  IoThreads io;
  auto ends = Pipe();
  auto a = ends.first;
  auto b = ends.second;
  // The end is a parameter, not a capture: the coroutine frame keeps its own copy, while captures
  // would die with the temporary lambda.
  auto r = io.Start([](std::shared_ptr<PipeEnd> e) -> awaitable<IOResult> {
    uint8_t buf[4];
    co_return co_await e->Read(buf);
  }(b));
  a->Close();
  EXPECT_TRUE(Is(r.get().err, ErrEOF));
}

TEST(PipeTest, PassedDeadlinesEndReadsAndWrites) {
  IoThreads io;
  auto ends = Pipe();
  auto a = ends.first;
  auto b = ends.second;
  auto pendingRead = io.Start([](std::shared_ptr<PipeEnd> e) -> awaitable<IOResult> {
    uint8_t buf[4];
    co_return co_await e->Read(buf);
  }(b));
  EXPECT_FALSE(b->SetReadDeadline(clock::Now() - std::chrono::seconds(1)));
  IOResult r = pendingRead.get();
  EXPECT_TRUE(Is(r.err, ErrDeadlineExceeded));
  EXPECT_EQ(r.err.Text(), "read pipe: i/o timeout");

  // This deadline has passed before the write starts, so not even one byte is accepted.
  EXPECT_FALSE(a->SetWriteDeadline(clock::Now() - std::chrono::seconds(1)));
  IOResult w = io.Run(WriteStr(a, "abc"));
  EXPECT_EQ(w.n, 0u);
  EXPECT_TRUE(Is(w.err, ErrDeadlineExceeded));
}

TEST(PipeTest, WaitReadBufferKeepsHeadroom) {
  IoThreads io;
  auto ends = Pipe();
  auto a = ends.first;
  auto b = ends.second;
  network::ReadWaitOptions opts;
  opts.frontHeadroom = 8;
  opts.rearHeadroom = 4;
  opts.mtu = 100;
  EXPECT_FALSE(b->InitializeReadWaiter(opts));
  auto w = io.Start(WriteStr(a, "hello"));
  Result<buf::Buffer> got = io.Run(b->WaitReadBuffer());
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->Start(), 8u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(got->Bytes().data()), got->Len()), "hello");
  // 8 bytes of front headroom, 100 of mtu and 4 of rear headroom make 112.
  EXPECT_EQ(got->StorageCap() >= 112u, true);
  EXPECT_EQ(w.get().n, 5u);
}

}  // namespace
}  // namespace core::deadline
