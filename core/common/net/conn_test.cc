/*
 * Exercises the connection wrappers over in-memory pipes and, for the copy case, real TCP sockets.
 * The early-connection tests hold back, accept or reject the peer's answer, and check who runs the
 * response function, which error reads get and when the wrapper may be bypassed. The
 * reference-wrapper test drops its own handles one by one to see what the wrapper alone keeps
 * alive and in which order it lets go. Tasks started on the I/O threads play the peer, and their
 * futures are collected before a test relies on their results.
 */
#include "core/common/net/conn.h"

#include <gtest/gtest.h>

#include <atomic>

#include "core/common/net/bridge.h"
#include "core/common/net/deadline/pipe.h"
#include "core/common/network/copy.h"
#include "core/common/network/socket.h"
#include "core/common/network/conn_testing.h"
#include "core/common/network/testing.h"

namespace core::net {
namespace {
namespace asio = boost::asio;
using network::awaitable;
using network::ConnPtr;
using network::IOResult;
using network::testing::IoThreads;
using network::testing::Bytes;
using network::testing::ReadAll;
using network::testing::TcpPair;
using network::testing::WriteStr;

// Returns what arrived, cut to the bytes really read. An error is not reported separately: a
// stream that ends early gives a shorter string, so the caller's comparison fails.
awaitable<std::string> ReadN(ConnPtr c, size_t n) {
  std::string out(n, '\0');
  IOResult r = co_await network::ReadFull(*c, std::span(reinterpret_cast<uint8_t*>(out.data()), n));
  out.resize(r.n);
  co_return out;
}

const Error kBadAnswer = Error::New("bad answer");

TEST(EarlyConnTest, FailedAnswerIsEveryReadsErrorAndRunsOnce) {
  IoThreads io(3);
  auto [a, b] = deadline::Pipe();
  auto calls = std::make_shared<std::atomic<int>>(0);
  auto release = std::make_shared<runtime::Event>();
  auto started = std::make_shared<runtime::Event>();
  auto ec = std::make_shared<earlyConn>(a, [calls, release, started]() -> awaitable<Error> {
    calls->fetch_add(1);
    // Set from inside the function, so the test can wait until r1 is running it before r2 and r3
    // start.
    started->Set();
    co_await release->Wait();
    co_return kBadAnswer;
  });
  // No error is stored yet, but Success also needs the function to have finished, so it is false
  // here.
  EXPECT_FALSE(ec->Success());
  EXPECT_TRUE(ec->ReaderPossiblyReplaceable());
  // Early data goes out before the answer is read.
  auto peer = io.Start(ReadN(b, 5));
  EXPECT_FALSE(io.Run(WriteStr(ec, "early")).err);
  EXPECT_EQ(peer.get(), "early");
  // Several readers arrive while the answer is being read; one runs it.
  auto r1 = io.Start([](std::shared_ptr<earlyConn> c) -> awaitable<Error> { co_return co_await c->Response(); }(ec));
  io.Run(started->Wait());
  auto r2 = io.Start([](std::shared_ptr<earlyConn> c) -> awaitable<IOResult> {
    uint8_t buf[4];
    co_return co_await c->Read(buf);
  }(ec));
  auto r3 = io.Start([](std::shared_ptr<earlyConn> c) -> awaitable<Error> {
    buf::Buffer b = buf::NewSize(16);
    co_return co_await c->ReadBuffer(b);
  }(ec));
  // r2 and r3 may already be queued on the mutex or may not have got that far. Both orders give
  // the same result: a queued reader finds the done flag set once it gets the lock, and a late one
  // returns the stored error without locking.
  release->Set();
  EXPECT_TRUE(Is(r1.get(), kBadAnswer));
  IOResult rr = r2.get();
  EXPECT_EQ(rr.n, 0u);
  EXPECT_TRUE(Is(rr.err, kBadAnswer));
  EXPECT_TRUE(Is(r3.get(), kBadAnswer));
  // Later reads fail the same way, without running the function again.
  IOResult later = io.Run([](std::shared_ptr<earlyConn> c) -> awaitable<IOResult> {
    uint8_t buf[4];
    co_return co_await c->Read(buf);
  }(ec));
  EXPECT_TRUE(Is(later.err, kBadAnswer));
  // One Response call and three reads have gone through the wrapper by now, yet the function ran
  // once.
  EXPECT_EQ(calls->load(), 1);
  EXPECT_FALSE(ec->Success());
  EXPECT_FALSE(ec->ReaderReplaceable());
  EXPECT_TRUE(ec->ReaderPossiblyReplaceable());
  a->Close();
  b->Close();
}

TEST(EarlyConnTest, AnswerReadThenStreamFollows) {
  IoThreads io(3);
  auto [a, b] = deadline::Pipe();
  ConnPtr raw = a;
  // The function holds the raw connection weakly, so the wrapper that owns the function is not
  // also a second owner of the connection through it. The lock succeeds because this test keeps
  // raw alive.
  std::weak_ptr<network::Conn> weakRaw = raw;
  // The function reads the two-byte answer from the raw connection.
  ConnPtr ec = NewEarlyConn(raw, [weakRaw]() -> awaitable<Error> {
    ConnPtr c = weakRaw.lock();
    std::string ans = co_await ReadN(c, 2);
    co_return ans == "OK" ? Error() : kBadAnswer;
  });
  auto* early = dynamic_cast<earlyConn*>(ec.get());
  ASSERT_NE(early, nullptr);
  auto w = io.Start(WriteStr(b, "OKpayload"));
  // The peer sends nine bytes. The first read through the wrapper runs the function, which takes
  // "OK", so exactly the seven bytes of "payload" are left for the caller.
  EXPECT_EQ(io.Run(ReadN(ec, 7)), "payload");
  EXPECT_FALSE(w.get().err);
  EXPECT_TRUE(early->Success());
  EXPECT_TRUE(early->ReaderReplaceable());
  EXPECT_FALSE(early->ReaderPossiblyReplaceable());
  // Unwrapping reaches the raw connection only because the answer was accepted; ReaderReplaceable
  // is false before that.
  EXPECT_EQ(network::UnwrapReader(ec).get(), raw.get());
  a->Close();
  b->Close();
}

// The copy reads one piece through the wrapper (which reads the answer), then
// bypasses it and splices the sockets directly.
TEST(EarlyConnTest, CopyBypassesOnceAnswered) {
  IoThreads io(3);
  for (bool good : {true, false}) {
    SCOPED_TRACE(good ? "answer accepted" : "answer rejected");
    auto [srcPeer, srcConn] = io.Run(TcpPair(io.ex()));
    auto [dstConn, dstPeer] = io.Run(TcpPair(io.ex()));
    ConnPtr raw = srcConn;
    ConnPtr src = NewEarlyConn(raw, [raw]() -> awaitable<Error> {
      std::string ans = co_await ReadN(raw, 4);
      co_return ans == "HDR!" ? Error() : kBadAnswer;
    });
    std::string payload(200000, '\0');
    // 13 is odd, so the pattern passes through all 256 byte values before it repeats, which makes
    // lost or reordered pieces likely to show in the comparison.
    for (size_t i = 0; i < payload.size(); i++) payload[i] = static_cast<char>(i * 13);
    // Runs beside the copy, because 200004 bytes may not fit in the socket buffers until someone
    // reads them. CloseWrite then gives the copy its end of stream.
    auto writer = io.Start([](ConnPtr c, std::string s) -> awaitable<bool> {
      IOResult r = co_await c->Write(Bytes(s));
      c->CloseWrite();
      co_return !r.err;
    }((srcPeer), (good ? "HDR!" : "BAD!") + payload));
    auto reader = io.Start(ReadAll(dstPeer));
    // The counters are not tied to one copy, so the test compares the values before and after this
    // one.
    network::CopyStats before = network::GetCopyStats();
    network::CopyResult r = io.Run(network::Copy(dstConn, src));
    network::CopyStats after = network::GetCopyStats();
    // Gives dstPeer its end of stream; without it ReadAll, and so reader.get(), would keep
    // waiting.
    dstConn->Close();
    std::string got = reader.get();
    if (good) {
      EXPECT_FALSE(r.err) << r.err.Text();
      EXPECT_EQ(got.size(), payload.size());
      EXPECT_TRUE(got == payload);
      // The four header bytes are not counted: the response function read them from the raw
      // connection, outside the copy.
      EXPECT_EQ(static_cast<size_t>(r.n), payload.size());
      EXPECT_EQ(after.spliced, before.spliced + 1);
      EXPECT_TRUE(writer.get());
    } else {
      EXPECT_TRUE(Is(r.err, kBadAnswer));
      EXPECT_EQ(r.n, 0);
      EXPECT_TRUE(got.empty());
      // Nobody reads the rejected stream any more, so the writer may still be blocked on a full
      // socket. Closing this end releases it before its future is collected; its result is not
      // checked, since the write may have failed.
      srcConn->Close();
      writer.get();
    }
    srcPeer->Close();
    srcConn->Close();
    dstPeer->Close();
  }
}

// Records at destruction whether the connection it watches had already been destroyed.
struct Owner {
  std::weak_ptr<network::Conn> made;
  bool* connGoneFirst;
  ~Owner() { *connGoneFirst = made.expired(); }
};

TEST(RefConnTest, ForwardsAndKeepsOwnerUntilConnectionIsGone) {
  IoThreads io(2);
  bool connGoneFirst = false;
  std::weak_ptr<Owner> weakOwner;
  {
    auto [a, b] = deadline::Pipe();
    ConnPtr inner = a;
    // The temporary Owner is destroyed right after it is copied and writes false to the flag, as
    // inner is still alive. The value checked at the end comes from the last Owner to die.
    auto owner = std::make_shared<Owner>(Owner{inner, &connGoneFirst});
    weakOwner = owner;
    ConnPtr rc = NewRefConn(inner, owner);
    // From here to inner.reset() and a.reset() the test gives up its own references, leaving rc to
    // keep both the owner and the connection alive.
    owner.reset();
    inner.reset();
    a.reset();
    EXPECT_FALSE(weakOwner.expired());
    ASSERT_NE(rc->Upstream(), nullptr);
    EXPECT_EQ(network::UnwrapReader(rc).get(), rc->Upstream().get());
    EXPECT_EQ(network::UnwrapWriter(rc).get(), rc->Upstream().get());
    auto peer = io.Start(ReadN(b, 3));
    EXPECT_FALSE(io.Run(WriteStr(rc, "abc")).err);
    EXPECT_EQ(peer.get(), "abc");
    auto w = io.Start(WriteStr(b, "xyz"));
    EXPECT_EQ(io.Run(ReadN(rc, 3)), "xyz");
    w.get();
    // Closing ends the stream but does not release the owner; only destroying the wrapper does.
    EXPECT_FALSE(rc->Close());
    EXPECT_FALSE(weakOwner.expired());
  }
  EXPECT_TRUE(weakOwner.expired());
  // The destructor of refConn resets conn_ explicitly. Without that, ref_ would go first, because
  // a derived class's members are destroyed before those of its base, and this flag would be
  // false.
  EXPECT_TRUE(connGoneFirst);
}

TEST(BridgeTest, DeadlineConnLeavesPipesAlone) {
  auto [a, b] = deadline::Pipe();
  EXPECT_EQ(NewDeadlineConn(a).get(), a.get());
  // A null owner is enough here, as only the unwrapping down to the pipe matters.
  ConnPtr wrapped = NewRefConn(a, nullptr);
  EXPECT_EQ(NewDeadlineConn(wrapped).get(), wrapped.get());  // a pipe underneath
  EXPECT_EQ(NewExtendedConn(wrapped).get(), wrapped.get());
}

}  // namespace
}  // namespace core::net
