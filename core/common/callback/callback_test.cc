/*
 * Checks the callback wrappers against fake connections that count the calls reaching them. Each
 * test shares a fake with its wrapper, drives the wrapper and compares what the callback saw with
 * what the fake recorded. Writes are coroutines run through io_, while closes are plain calls, in
 * one test from several threads at once.
 */
#include "core/common/callback/callback.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "core/common/network/testing.h"

namespace core::callback {
namespace {

// An outbound stream that records what reaches it.
class FakeConn final : public constant::Conn {
 public:
  void AppendToChains(const constant::ProxyAdapter&) override {}
  constant::Chain Chains() const override { return {}; }
  constant::Chain ProviderChains() const override { return {}; }
  std::string RemoteDestination() const override { return "example.test"; }
  awaitable<IOResult> Read(std::span<uint8_t>) override { co_return IOResult{0, ErrEOF}; }
  awaitable<IOResult> Write(std::span<const uint8_t> p) override {
    writes++;
    Error err = failNext ? failNext : Error();
    // The error holds for one write: it is cleared here, so the following write succeeds unless a
    // test sets it again.
    failNext = Error();
    co_return IOResult{err ? 0 : p.size(), err};
  }
  Error Close() override {
    closes++;
    return Error();
  }
  AddrPtr LocalAddr() const override { return nullptr; }
  AddrPtr RemoteAddr() const override { return nullptr; }
  Error SetReadDeadline(Time) override { return Error(); }
  Error SetWriteDeadline(Time) override { return Error(); }

  Error failNext;
  int writes = 0;
  // Atomic because one test closes from eight threads; writes stays a plain int since its tests
  // await one write before starting the next.
  std::atomic<int> closes{0};
};

class CallbackConnTest : public ::testing::Test {
 protected:
  network::testing::IoThreads io_{1};
};

TEST_F(CallbackConnTest, FirstWriteReportsItsOutcomeOnce) {
  auto fake = std::make_shared<FakeConn>();
  fake->failNext = Error::New("handshake refused");
  std::vector<Error> seen;
  auto conn = NewFirstWriteCallBackConn(fake, [&](Error e) { seen.push_back(e); });
  // Until the first write is done a copier must not go round the wrapper, or the callback would
  // miss that write.
  EXPECT_FALSE(conn->WriterReplaceable());

  const uint8_t data[3] = {1, 2, 3};
  IOResult first = io_.Run(conn->Write(data));
  EXPECT_EQ(first.err.Text(), "handshake refused");  // the writer sees it too
  // The fake has cleared its error, so this write succeeds, and its success must not reach the
  // callback as a second entry.
  IOResult second = io_.Run(conn->Write(data));
  EXPECT_FALSE(second.err);
  EXPECT_EQ(second.n, 3u);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].Text(), "handshake refused");
  EXPECT_TRUE(conn->WriterReplaceable());
  EXPECT_EQ(fake->writes, 2);
  EXPECT_EQ(conn->RemoteDestination(), "example.test");
}

TEST_F(CallbackConnTest, ZeroByteFirstWriteCounts) {
  auto fake = std::make_shared<FakeConn>();
  int calls = 0;
  // Starts false, so the last check passes only if the callback ran with an empty error.
  bool ok = false;
  auto conn = NewFirstWriteCallBackConn(fake, [&](Error e) {
    calls++;
    ok = !e;
  });
  // The wrapper goes by a write having finished, not by its size, so the callback runs here and
  // not at the one-byte write below.
  io_.Run(conn->Write({}));
  const uint8_t one[1] = {9};
  io_.Run(conn->Write(one));
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(ok);
}

TEST_F(CallbackConnTest, CloseFunctionRunsOnceAndEveryCloseReachesTheConnection) {
  auto fake = std::make_shared<FakeConn>();
  std::atomic<int> ran{0};
  auto conn = NewCloseCallbackConn(fake, [&] { ran++; });
  std::vector<std::thread> closers;
  // Each closer runs the function or waits for it, then closes the fake itself, which gives one
  // run but eight closes.
  for (int i = 0; i < 8; i++) closers.emplace_back([&] { EXPECT_FALSE(conn->Close()); });
  for (auto& t : closers) t.join();
  EXPECT_EQ(ran.load(), 1);
  EXPECT_EQ(fake->closes.load(), 8);
  // Upstream hands out the wrapped connection as an Object, so the fake's address is converted to
  // that base before the two are compared.
  EXPECT_EQ(conn->Upstream().get(), static_cast<network::Object*>(fake.get()));
}

class FakePacketConn final : public constant::PacketConn {
 public:
  void AppendToChains(const constant::ProxyAdapter&) override {}
  constant::Chain Chains() const override { return {}; }
  constant::Chain ProviderChains() const override { return {}; }
  std::string RemoteDestination() const override { return ""; }
  awaitable<network::ReadFromResult> ReadFrom(std::span<uint8_t>) override { co_return network::ReadFromResult{}; }
  awaitable<IOResult> WriteTo(std::span<const uint8_t> p, AddrPtr) override { co_return IOResult{p.size(), {}}; }
  awaitable<Error> ResolveUDP(Context, constant::MetadataPtr) override { co_return Error(); }
  awaitable<constant::WaitReadFromResult> WaitReadFrom() override { co_return constant::WaitReadFromResult{}; }
  Error Close() override {
    closes++;
    // Only the first close succeeds, which lets the test tell a wrapper that passes on each result
    // from one that repeats the first.
    return closes > 1 ? ErrNetClosing : Error();
  }
  AddrPtr LocalAddr() const override { return nullptr; }
  Error SetReadDeadline(Time) override { return Error(); }
  Error SetWriteDeadline(Time) override { return Error(); }
  int closes = 0;
};

TEST_F(CallbackConnTest, PacketCloseTwiceRunsTheFunctionOnce) {
  auto fake = std::make_shared<FakePacketConn>();
  int ran = 0;
  auto conn = NewCloseCallbackPacketConn(fake, [&] { ran++; });
  EXPECT_FALSE(conn->Close());
  EXPECT_TRUE(Is(conn->Close(), ErrNetClosing));  // the second close reports what the connection says
  EXPECT_EQ(ran, 1);
  EXPECT_EQ(fake->closes, 2);
}

}  // namespace
}  // namespace core::callback
