#include "core/common/net/deadline/conn.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>

#include "core/common/net/deadline/pipe.h"
#include "core/common/net/deadline/pipe_deadline.h"
#include "core/common/network/conn_testing.h"
#include "core/common/network/testing.h"

namespace core::deadline {
namespace {
using network::awaitable;
using network::ConnPtr;
using network::IOResult;
using network::testing::IoThreads;
using network::testing::Bytes;

// A connection that cannot honour read deadlines (like many protocol streams).
class Deaf : public network::ConnWrapper {
 public:
  using ConnWrapper::ConnWrapper;
  Error SetReadDeadline(network::Time) override { return Error(); }
  Error SetDeadline(network::Time) override { return Error(); }
  bool CanWaitReadable() const override { return network::CanWaitReadable(conn_.get()); }
  awaitable<Error> WaitReadable() override { return conn_->WaitReadable(); }
};

awaitable<IOResult> ReadN(ConnPtr c, size_t n, std::string* out) {
  std::vector<uint8_t> buf(n);
  IOResult r = co_await c->Read(buf);
  if (out != nullptr) out->assign(reinterpret_cast<char*>(buf.data()), r.n);
  co_return r;
}

TEST(DeadlineConnTest, NoDeadlineReadsDirectly) {
  IoThreads io;
  auto [a, b] = Pipe();
  auto c = std::make_shared<Conn>(std::make_shared<Deaf>(b));
  EXPECT_TRUE(c->ReaderReplaceable());
  auto w = io.Start([](ConnPtr a) -> awaitable<IOResult> { co_return co_await a->Write(Bytes("abc")); }(a));
  std::string got;
  EXPECT_FALSE(io.Run(ReadN(c, 16, &got)).err);
  EXPECT_EQ(got, "abc");
  EXPECT_TRUE(c->ReaderReplaceable());
  w.get();
}

TEST(DeadlineConnTest, LateDataServesLaterReadsPiecewise) {
  IoThreads io;
  auto [a, b] = Pipe();
  auto c = std::make_shared<Conn>(std::make_shared<Deaf>(b));
  // With a deadline set the read runs in the background; when the deadline
  // passes the reader gets the timeout though the peer is silent.
  EXPECT_FALSE(c->SetReadDeadline(clock::Now() + std::chrono::hours(1)));
  auto pending = io.Start(ReadN(c, 16, nullptr));
  while (!c->BackgroundReadPending()) std::this_thread::yield();
  EXPECT_FALSE(c->SetReadDeadline(clock::Now() - std::chrono::seconds(1)));
  IOResult r = pending.get();
  EXPECT_TRUE(Is(r.err, ErrDeadlineExceeded));
  EXPECT_EQ(r.n, 0u);
  // Its background read still waits: the reader may not be bypassed.
  EXPECT_FALSE(c->ReaderReplaceable());
  EXPECT_FALSE(c->SetReadDeadline(network::kNoDeadline));
  io.Run([](ConnPtr a) -> awaitable<void> { co_await a->Write(Bytes("0123456789")); }(a));
  while (c->BackgroundReadPending()) std::this_thread::yield();
  std::vector<std::string> pieces;
  for (int i = 0; i < 3; i++) {
    std::string got;
    IOResult p = io.Run(ReadN(c, 4, &got));
    EXPECT_FALSE(p.err);
    pieces.push_back(got);
  }
  EXPECT_EQ(pieces, (std::vector<std::string>{"0123", "4567", "89"}));
  EXPECT_TRUE(c->ReaderReplaceable());
}

// A deadline set while a direct read is blocked switches the emulation off;
// once it is cleared again it leaves nothing behind, and every later read is
// direct (the tunnel's "deadline of now ends the first read").
TEST(DeadlineConnTest, DeadlineDuringBlockedDirectReadDisablesEmulation) {
  IoThreads io;
  auto [a, b] = Pipe();
  auto c = std::make_shared<Conn>(b);  // the pipe end honours its own deadline
  auto pending = io.Start(ReadN(c, 8, nullptr));
  while (!c->InDirectRead()) std::this_thread::yield();
  EXPECT_FALSE(c->SetReadDeadline(clock::Now() - std::chrono::seconds(1)));
  IOResult r = pending.get();
  EXPECT_TRUE(Is(r.err, ErrDeadlineExceeded));
  EXPECT_TRUE(c->Disabled());
  EXPECT_FALSE(c->SetReadDeadline(network::kNoDeadline));
  for (const char* text : {"first", "second"}) {
    auto w = io.Start([](ConnPtr a, std::string t) -> awaitable<IOResult> { co_return co_await a->Write(Bytes(t)); }(a, text));
    std::string got;
    IOResult rr = io.Run(ReadN(c, 16, &got));
    EXPECT_FALSE(rr.err) << rr.err.Text();
    EXPECT_EQ(got, text);
    w.get();
  }
  EXPECT_TRUE(c->ReaderReplaceable());
}

// A connection whose reads blow up (a programming fault in a wrapper).
class Throwing : public network::ConnWrapper {
 public:
  using ConnWrapper::ConnWrapper;
  Error SetReadDeadline(network::Time) override { return Error(); }
  awaitable<Error> ReadBuffer(buf::Buffer& b) override {
    if (armed.exchange(false)) throw std::runtime_error("read blew up");
    co_return co_await conn_->ReadBuffer(b);
  }
  std::atomic<bool> armed{true};
};

// The background read's exception is the next read's error; the slot is free
// again afterwards.
TEST(DeadlineConnTest, BackgroundReadThatThrowsDeliversAnError) {
  IoThreads io;
  auto [a, b] = Pipe();
  auto c = std::make_shared<Conn>(std::make_shared<Throwing>(b));
  EXPECT_FALSE(c->SetReadDeadline(clock::Now() + std::chrono::hours(1)));
  auto first = io.Start(ReadN(c, 16, nullptr));
  ASSERT_EQ(first.f.wait_for(std::chrono::seconds(10)), std::future_status::ready) << "read slot wedged";
  IOResult r = first.get();
  ASSERT_TRUE(r.err);
  EXPECT_NE(r.err.Text().find("read blew up"), std::string::npos) << r.err.Text();
  EXPECT_FALSE(c->BackgroundReadPending());
  auto w = io.Start([](ConnPtr a) -> awaitable<IOResult> { co_return co_await a->Write(Bytes("after")); }(a));
  std::string got;
  auto second = io.Start(ReadN(c, 16, &got));
  ASSERT_EQ(second.f.wait_for(std::chrono::seconds(10)), std::future_status::ready) << "read slot wedged";
  EXPECT_FALSE(second.get().err);
  EXPECT_EQ(got, "after");
  w.get();
}

// Setting a deadline while a read is just starting must leave the read with a
// deadline, on one path or the other. The wrapped connection honours its own
// deadline, so a read that ends up without one hangs and the test fails.
TEST(DeadlineConnStress, DeadlineRacingReadStartAlwaysApplies) {
  IoThreads io(4);
  for (int i = 0; i < 2000; i++) {
    auto [a, b] = Pipe();
    auto c = std::make_shared<Conn>(b);
    auto pending = io.Start(ReadN(c, 8, nullptr));
    if (i % 2 == 0) std::this_thread::yield();
    c->SetReadDeadline(clock::Now() - std::chrono::seconds(1));
    auto& f = pending.f;
    ASSERT_EQ(f.wait_for(std::chrono::seconds(10)), std::future_status::ready) << "read left without deadline, i=" << i;
    IOResult r = pending.get();
    EXPECT_TRUE(Is(r.err, ErrDeadlineExceeded)) << r.err.Text();
    a->Close();
    b->Close();
  }
}

TEST(DeadlineConnTest, NewConnSkipsPipesAndWrapped) {
  auto [a, b] = Pipe();
  EXPECT_EQ(NewConn(a).get(), a.get());
  auto deaf = std::make_shared<Deaf>(b);
  EXPECT_EQ(NewConn(deaf).get(), deaf.get());  // unwraps to a pipe
  auto dc = std::make_shared<Conn>(std::make_shared<Deaf>(a));
  EXPECT_EQ(NewConn(dc).get(), dc.get());
}

}  // namespace
}  // namespace core::deadline

namespace core::deadline {
namespace {

// Deadlines ahead of time fire when the (fake) clock reaches them.
TEST(DeadlineConnTest, FutureDeadlineFiresOnTheClock) {
  clock::FakeClock fake;
  clock::ScopedClock use(&fake);
  IoThreads io;
  auto [a, b] = Pipe();
  auto c = std::make_shared<Conn>(std::make_shared<Deaf>(b));
  EXPECT_FALSE(c->SetReadDeadline(clock::Now() + std::chrono::milliseconds(50)));
  auto pending = io.Start(ReadN(c, 16, nullptr));
  ASSERT_TRUE(fake.WaitForTimers(1));
  while (!c->BackgroundReadPending()) std::this_thread::yield();
  EXPECT_EQ(pending.f.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  fake.Advance(std::chrono::milliseconds(50));
  IOResult r = pending.get();
  EXPECT_TRUE(Is(r.err, ErrDeadlineExceeded));
  EXPECT_FALSE(c->ReaderReplaceable());
  a->Close();
}

TEST(PipeDeadlineTest, PastThenZero) {
  PipeDeadline d;
  d.Set(clock::Now() - std::chrono::seconds(1));
  EXPECT_TRUE(d.Passed());
  d.Set(network::kNoDeadline);
  EXPECT_FALSE(d.Passed());
}

TEST(PipeTest, WriteDeadlineAheadFiresWithoutReader) {
  clock::FakeClock fake;
  clock::ScopedClock use(&fake);
  IoThreads io;
  auto [a, b] = Pipe();
  EXPECT_FALSE(a->SetWriteDeadline(clock::Now() + std::chrono::milliseconds(50)));
  auto w = io.Start([](ConnPtr a) -> awaitable<IOResult> { co_return co_await a->Write(Bytes("0123456789")); }(a));
  ASSERT_TRUE(fake.WaitForTimers(1));
  fake.Advance(std::chrono::milliseconds(50));
  IOResult r = w.get();
  EXPECT_EQ(r.n, 0u);
  EXPECT_TRUE(Is(r.err, ErrDeadlineExceeded));
}

}  // namespace
}  // namespace core::deadline

namespace core::deadline {
namespace {

// Without a deadline the wait goes to the socket below (an idle copy then
// holds no buffer); a background read's late result is due at once, and the
// wait says so without reaching the socket.
TEST(DeadlineConnTest, WaitReadableGoesBelowUnlessAResultIsHeld) {
  network::testing::IoThreads io;
  auto [a, b] = io.Run(network::testing::TcpPair(io.ex()));
  auto c = std::make_shared<Conn>(std::make_shared<Deaf>(b));
  EXPECT_TRUE(c->CanWaitReadable());
  auto waiting = io.Start(c->WaitReadable());
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(waiting.f.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  auto w = io.Start([](ConnPtr a) -> awaitable<IOResult> { co_return co_await a->Write(Bytes("abc")); }(a));
  EXPECT_FALSE(waiting.get());
  std::string got;
  EXPECT_FALSE(io.Run(ReadN(c, 16, &got)).err);
  EXPECT_EQ(got, "abc");
  w.get();
  // A deadline cuts a read short; the bytes that come later are held here.
  EXPECT_FALSE(c->SetReadDeadline(clock::Now() + std::chrono::hours(1)));
  auto pending = io.Start(ReadN(c, 16, nullptr));
  while (!c->BackgroundReadPending()) std::this_thread::yield();
  EXPECT_FALSE(c->CanWaitReadable());
  EXPECT_FALSE(c->SetReadDeadline(clock::Now() - std::chrono::seconds(1)));
  EXPECT_TRUE(Is(pending.get().err, ErrDeadlineExceeded));
  EXPECT_FALSE(c->SetReadDeadline(network::Time{}));
  auto w2 = io.Start([](ConnPtr a) -> awaitable<IOResult> { co_return co_await a->Write(Bytes("late")); }(a));
  w2.get();
  while (c->BackgroundReadPending()) std::this_thread::yield();
  EXPECT_FALSE(c->CanWaitReadable());
  EXPECT_FALSE(io.Run(c->WaitReadable()));
  EXPECT_FALSE(io.Run(ReadN(c, 16, &got)).err);
  EXPECT_EQ(got, "late");
  EXPECT_TRUE(c->CanWaitReadable());
}

}  // namespace
}  // namespace core::deadline
