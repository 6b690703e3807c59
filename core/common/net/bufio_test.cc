#include "core/common/net/bufio.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "core/common/buf/testing.h"
#include "core/common/net/deadline/pipe.h"
#include "core/common/network/copy.h"
#include "core/common/network/conn_testing.h"
#include "core/common/network/testing.h"

namespace core::net {
namespace {
using network::testing::IoThreads;
using network::testing::Bytes;

TEST(BufferedConnTest, PeekThenReadCachedThenDirect) {
  IoThreads io;
  auto [a, b] = deadline::Pipe();
  auto w = io.Start([](ConnPtr a) -> awaitable<IOResult> { co_return co_await a->Write(Bytes("0123456789")); }(a));
  auto bc = NewBufferedConn(b);
  EXPECT_EQ(NewBufferedConn(bc).get(), bc.get());
  auto peeked = io.Run(bc->Peek(10));
  ASSERT_TRUE(peeked.ok());
  EXPECT_TRUE(bc->Peeked());
  EXPECT_FALSE(bc->ReaderReplaceable());
  buf::Buffer cached = bc->ReadCached();
  ASSERT_FALSE(cached.IsNull());
  EXPECT_EQ(std::string(reinterpret_cast<char*>(cached.Bytes().data()), cached.Len()), "0123456789");
  EXPECT_EQ(bc->Reader(), nullptr);  // released with its bytes
  EXPECT_TRUE(bc->ReaderReplaceable());
  EXPECT_TRUE(bc->ReadCached().IsNull());
  w.get();
  auto w2 = io.Start([](ConnPtr a) -> awaitable<IOResult> { co_return co_await a->Write(Bytes("xy")); }(a));
  std::string got = io.Run([](std::shared_ptr<BufferedConn> c) -> awaitable<std::string> {
    uint8_t buf[8];
    IOResult r = co_await c->Read(buf);
    co_return std::string(reinterpret_cast<char*>(buf), r.n);
  }(bc));
  EXPECT_EQ(got, "xy");
  w2.get();
}

// A relay over an accepted connection whose first bytes were peeked (every
// inbound does this): once the copy has forwarded them, the 4 KiB reader is
// gone, so an idle tunnel does not keep it.
TEST(BufferedConnTest, CopyReleasesTheReaderOnceItsBytesAreForwarded) {
  buf::testing::CountingAllocator counting;
  IoThreads io;
  auto [client, accepted] = io.Run(network::testing::TcpPair(io.ex()));
  auto [remote, far] = io.Run(network::testing::TcpPair(io.ex()));
  auto bc = NewBufferedConn(accepted);
  EXPECT_FALSE(io.Run(network::testing::WriteStr(client, "hello")).err);
  ASSERT_TRUE(io.Run(bc->Peek(5)).ok());
  auto copy = io.Start(network::Copy(remote, bc));
  uint8_t got[5];
  EXPECT_FALSE(io.Run(network::ReadFull(*far, got)).err);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(got), 5), "hello");
  // The copy now waits for the client, which sends nothing. The reader's storage
  // returns to the pool once the write that carried it is done.
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (counting.Out() != 0 && std::chrono::steady_clock::now() < until) std::this_thread::yield();
  EXPECT_EQ(counting.Out(), 0);
  client->Close();
  EXPECT_FALSE(copy.get().err);
  // The reader itself is read only once the copy has ended: the copy's task let go of
  // it on an I/O thread, and only the end of the copy orders that before this read.
  EXPECT_EQ(bc->Reader(), nullptr);
  for (const ConnPtr& c : {accepted, remote, far}) c->Close();
}

TEST(BufferedConnTest, AppendData) {
  auto [a, b] = deadline::Pipe();
  struct Case {
    size_t r, w;
    bool ok;
    size_t wantR, wantW;
  } cases[] = {{0, 4000, false, 0, 4000}, {10, 4000, true, 0, 4090}, {0, 3996, true, 0, 4096}};
  std::vector<uint8_t> data(100, 'z');
  for (const auto& c : cases) {
    auto reader = std::make_shared<BufReader>();
    for (size_t i = 0; i < reader->Size(); i++) reader->Data()[i] = static_cast<uint8_t>(i % 251);
    reader->r = c.r;
    reader->w = c.w;
    // What a reader must see: the held bytes, then the appended ones.
    std::vector<uint8_t> want(reader->Data() + c.r, reader->Data() + c.w);
    if (c.ok) want.insert(want.end(), data.begin(), data.end());
    BufferedConn bc(b, reader, false);
    EXPECT_EQ(bc.AppendData(data), c.ok);
    EXPECT_EQ(reader->r, c.wantR);
    EXPECT_EQ(reader->w, c.wantW);
    EXPECT_EQ(std::vector<uint8_t>(reader->Data() + reader->r, reader->Data() + reader->w), want) << c.r << "," << c.w;
  }
  EXPECT_EQ(WarpConnWithBioReader(b, std::make_shared<BufReader>()).get(), b.get());
}

TEST(BufferedConnTest, PeekBeyondTheBufferFailsAndKeepsWhatIsHeld) {
  IoThreads io;
  auto [a, b] = deadline::Pipe();
  auto w = io.Start(network::testing::WriteStr(a, "abc"));
  auto bc = NewBufferedConn(b);
  ASSERT_TRUE(io.Run(bc->Peek(3)).ok());
  auto big = io.Run(bc->Peek(4097));
  ASSERT_FALSE(big.ok());
  EXPECT_TRUE(Is(big.error(), ErrBufferFull));
  EXPECT_EQ(bc->Buffered(), 3u);
  w.get();
  a->Close();
  uint8_t buf[8];
  IOResult r = io.Run(bc->Read(buf));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), r.n), "abc");
}

TEST(BufferedConnTest, UnreadByte) {
  IoThreads io;
  auto [a, b] = deadline::Pipe();
  auto w = io.Start(network::testing::WriteStr(a, "xyz"));
  auto bc = NewBufferedConn(b);
  EXPECT_TRUE(Is(bc->UnreadByte(), ErrInvalidUnreadByte));  // nothing read yet
  EXPECT_EQ(*io.Run(bc->ReadByte()), 'x');
  EXPECT_FALSE(bc->UnreadByte());
  EXPECT_TRUE(Is(bc->UnreadByte(), ErrInvalidUnreadByte));  // only the last byte
  EXPECT_EQ(*io.Run(bc->ReadByte()), 'x');
  uint8_t two[2];
  EXPECT_EQ(io.Run(bc->Read(two)).n, 2u);
  EXPECT_FALSE(bc->UnreadByte());  // the last byte a Read returned
  EXPECT_EQ(*io.Run(bc->ReadByte()), 'z');
  ASSERT_TRUE(io.Run(bc->Peek(0)).ok());
  EXPECT_TRUE(Is(bc->UnreadByte(), ErrInvalidUnreadByte));  // after Peek
  w.get();
  a->Close();
}

TEST(CachedConnTest, ServesCacheFirst) {
  IoThreads io;
  auto [a, b] = deadline::Pipe();
  auto c = NewCachedConn(b, {'1', '2', '3', '4', '5'});
  auto w = io.Start([](ConnPtr a) -> awaitable<IOResult> { co_return co_await a->Write(Bytes("con")); }(a));
  std::vector<std::string> pieces = io.Run([](ConnPtr c) -> awaitable<std::vector<std::string>> {
    std::vector<std::string> out;
    for (int i = 0; i < 3; i++) {
      uint8_t buf[3];
      IOResult r = co_await c->Read(buf);
      out.emplace_back(reinterpret_cast<char*>(buf), r.n);
    }
    co_return out;
  }(c));
  EXPECT_EQ(pieces, (std::vector<std::string>{"123", "45", "con"}));
  w.get();
}

}  // namespace
}  // namespace core::net
