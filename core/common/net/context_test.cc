/*
 * Checks how handshakes behave when their context ends, first with the connection watch alone and
 * then through the listener that runs handshakes in the background. The watch tests use pipes and
 * end the context before, during or after the handshake. Most listener tests dial real loopback
 * sockets and steer each handshake by the byte the client sends, while a scripted listener covers
 * an accept that outlives its close. Events and buffered channels fix the order between handshake
 * tasks and the test body, and a client that reads an empty stream to its end shows that the
 * listener closed its connection.
 */
#include "core/common/net/context.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "core/common/net/deadline/pipe.h"
#include "core/common/network/socket.h"
#include "core/common/network/conn_testing.h"
#include "core/common/network/testing.h"
#include "core/common/runtime/sync.h"

namespace core::net {
namespace {
namespace asio = boost::asio;
using network::awaitable;
using network::ConnPtr;
using network::IOResult;
using network::testing::IoThreads;
using network::testing::Bytes;
using network::testing::ReadAll;
using network::testing::WriteStr;

// Differs from the context errors, so a test can tell whether the watch replaced it.
const Error kHandshakeFailed = Error::New("handshake failed");

TEST(SetupContextForConnTest, CancelDuringHandshakeClosesAndReportsTheContext) {
  IoThreads io(2);
  auto [a, b] = deadline::Pipe();
  auto [ctx, cancel] = WithCancel(Background());
  ContextDoneFunc done = SetupContextForConn(ctx, a);
  auto handshake = io.Start([](ConnPtr c, ContextDoneFunc done) -> awaitable<Error> {
    uint8_t buf[4];
    IOResult r = co_await c->Read(buf);  // the peer never answers
    Error err = r.err;
    co_await done(&err);
    co_return err;
  }(a, done));
  // The read may or may not have started. In both cases the after-function closes the pipe, the
  // read fails, and done waits for that close before it replaces the read's error with the
  // context's.
  cancel();
  Error err = handshake.get();
  EXPECT_TRUE(Is(err, ErrCanceled)) << err.Text();
  // No race with the close: done returned only after the closed event, which is set after
  // conn->Close().
  EXPECT_TRUE(io.Run(WriteStr(b, "x")).err);  // the connection was closed
  co_spawn(io.ex(), done(nullptr), asio::use_future).get();  // a second call returns at once
  b->Close();
}

TEST(SetupContextForConnTest, DetachedWatchLeavesErrorAndConnection) {
  IoThreads io(2);
  auto [a, b] = deadline::Pipe();
  auto [ctx, cancel] = WithCancel(Background());
  ContextDoneFunc done = SetupContextForConn(ctx, a);
  Error err = kHandshakeFailed;
  // The context is still live, so stop() succeeds and the watch is detached: done returns without
  // waiting and without writing to err.
  co_spawn(io.ex(), done(&err), asio::use_future).get();
  EXPECT_TRUE(Is(err, kHandshakeFailed));
  cancel();  // too late to touch the connection
  auto peer = io.Start(ReadAll(b));
  EXPECT_FALSE(io.Run(WriteStr(a, "still open")).err);
  // Ends the stream so that ReadAll returns what it has collected.
  a->Close();
  EXPECT_EQ(peer.get(), "still open");
}

TEST(SetupContextForConnTest, DeadlineReportsDeadline) {
  IoThreads io(2);
  auto [a, b] = deadline::Pipe();
  auto [parent, cancelParent] = WithCancel(Background());
  // A deadline in the past ends the context at once.
  auto [ctx, cancel] = WithTimeout(parent, clock::Duration(0));
  ContextDoneFunc done = SetupContextForConn(ctx, a);
  Error err = io.Run([](ConnPtr c, ContextDoneFunc done) -> awaitable<Error> {
    uint8_t buf[4];
    IOResult r = co_await c->Read(buf);
    Error err = r.err;
    co_await done(&err);
    co_return err;
  }(a, done));
  // Neither cancel function has been called yet, so only the expired timeout can have ended ctx,
  // and its error must be the deadline one rather than ErrCanceled.
  EXPECT_TRUE(Is(err, ErrContextDeadline)) << err.Text();
  cancel();
  cancelParent();
  b->Close();
}

// Listener tests run over real sockets on 127.0.0.1.
struct Fixture {
  IoThreads io{3};
  std::shared_ptr<network::TCPListener> tcp;
  // Port 0 lets the system pick a free port, which Dial then asks the listener for.
  Fixture() { tcp = *network::TCPListener::Listen(io.ex(), {asio::ip::make_address("127.0.0.1"), 0}); }
  ConnPtr Dial() {
    auto c = io.Run(network::DialTCP(io.ex(), {asio::ip::make_address("127.0.0.1"), tcp->Port()}));
    return *c;
  }
  // Runs Accept on the fixture's executor, which is also where the first call starts the accept
  // loop and its handshakes.
  Result<ConnPtr> Accept(network::ListenerPtr l) {
    return runtime::SpawnFuture(io.ex(), l->Accept()).get();
  }
};

// Reads one byte that names what the handshake does.
awaitable<Result<ConnPtr>> ByteHandshake(Context, ConnPtr raw) {
  uint8_t b = 0;
  IOResult r = co_await raw->Read(std::span(&b, 1));
  if (r.err) co_return r.err;
  // An ordinary failure: the listener closes the raw connection and does not call the panic log.
  if (b == 'F') co_return kHandshakeFailed;
  // Leaves by exception, so it reaches the listener's catch block, which reports it and then
  // closes the connection.
  if (b == 'P') throw std::runtime_error("handshake blew up");
  co_return raw;
}

// Compares the two ends of one TCP connection: the address the server sees as remote is the
// client's local one. The client's port tells apart the connections dialled in a test.
bool SameConn(const ConnPtr& accepted, const ConnPtr& client) {
  return accepted->RemoteAddr()->String() == client->LocalAddr()->String();
}

TEST(HandleContextListenerTest, ClosedBeforeAcceptReportsClosed) {
  Fixture f;
  auto l = NewHandleContextListener(Background(), f.tcp, ByteHandshake);
  EXPECT_EQ(l->Addr()->String(), f.tcp->Addr()->String());
  EXPECT_FALSE(l->Close());
  // Close has already used up the once that starts the accept loop, so this Accept starts nothing.
  // It finds the hand-over closed and returns the stored error.
  Result<ConnPtr> r = f.Accept(l);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(Is(r.error(), ErrNetClosing));
  EXPECT_FALSE(f.Accept(f.tcp).ok());  // the wrapped listener is closed as well
}

TEST(HandleContextListenerTest, DeliversInTheOrderHandshakesFinish) {
  Fixture f;
  auto l = NewHandleContextListener(Background(), f.tcp, ByteHandshake);
  // No Accept has run yet, so both dials complete in the system's listen backlog and are picked up
  // once the loop starts.
  ConnPtr first = f.Dial();   // its handshake waits for its byte
  ConnPtr second = f.Dial();
  EXPECT_FALSE(f.io.Run(WriteStr(second, "B")).err);
  // Starts the loop. Both connections get their own handshake task, and only the second has its
  // byte, so it is delivered first although it was dialled last.
  Result<ConnPtr> got = f.Accept(l);
  ASSERT_TRUE(got.ok()) << got.error().Text();
  EXPECT_TRUE(SameConn(*got, second));
  EXPECT_FALSE(f.io.Run(WriteStr(first, "A")).err);
  Result<ConnPtr> got2 = f.Accept(l);
  ASSERT_TRUE(got2.ok());
  EXPECT_TRUE(SameConn(*got2, first));
  // The handed-out connections are the raw ones, still working.
  auto peer = f.io.Start(ReadAll(first));
  EXPECT_FALSE(f.io.Run(WriteStr(*got2, "hi")).err);
  (*got2)->Close();
  EXPECT_EQ(peer.get(), "hi");
  (*got)->Close();
  EXPECT_FALSE(l->Close());
  first->Close();
  second->Close();
}

TEST(HandleContextListenerTest, FailedAndAbortedHandshakesCloseTheirConnections) {
  Fixture f;
  auto aborts = std::make_shared<std::vector<std::string>>();
  std::mutex mu;
  auto l = NewHandleContextListener(Background(), f.tcp, ByteHandshake, [aborts, &mu](std::exception_ptr e) {
    // The log function runs on an I/O thread while the test reads the vector from its own, so both
    // take the lock.
    std::lock_guard lk(mu);
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      aborts->push_back(ex.what());
    }
  });
  // Start the accept loop; it waits for a good connection.
  auto accepted = runtime::SpawnFuture(f.io.ex(), l->Accept());
  // Neither connection is delivered, so the Accept started above stays pending through both
  // rounds.
  for (const char* what : {"F", "P"}) {
    ConnPtr c = f.Dial();
    EXPECT_FALSE(f.io.Run(WriteStr(c, what)).err);
    EXPECT_EQ(f.io.Run(ReadAll(c)), "") << what;  // closed by the listener
    c->Close();
  }
  {
    std::lock_guard lk(mu);
    // Only "P" threw, so there is one entry. It is already there, because the listener reports
    // before it closes and ReadAll returned only after the close.
    EXPECT_EQ(*aborts, std::vector<std::string>{"handshake blew up"});
  }
  ConnPtr good = f.Dial();
  EXPECT_FALSE(f.io.Run(WriteStr(good, "O")).err);
  Result<ConnPtr> got = accepted.get();
  ASSERT_TRUE(got.ok());
  EXPECT_TRUE(SameConn(*got, good));
  (*got)->Close();
  good->Close();
  l->Close();
}

TEST(HandleContextListenerTest, CloseEndsHandshakesInProgress) {
  Fixture f;
  // Room for four errors lets a handshake send its result and go on without waiting for the test
  // to receive it.
  auto handshakeErr = std::make_shared<runtime::Channel<Error>>(4);
  auto watching = std::make_shared<runtime::Event>();
  auto l = NewHandleContextListener(
      Background(), f.tcp, [handshakeErr, watching](Context ctx, ConnPtr raw) -> awaitable<Result<ConnPtr>> {
        // Bound to the context the listener passes in, which its Close cancels. That is how
        // closing the listener reaches a handshake blocked in a read.
        ContextDoneFunc done = SetupContextForConn(ctx, raw);
        watching->Set();
        uint8_t b = 0;
        IOResult r = co_await raw->Read(std::span(&b, 1));
        Error err = r.err;
        co_await done(&err);
        co_await handshakeErr->Send(err);
        if (err) co_return err;
        co_return raw;
      });
  ConnPtr first = f.Dial();
  EXPECT_FALSE(f.io.Run(WriteStr(first, "A")).err);
  Result<ConnPtr> got = f.Accept(l);
  ASSERT_TRUE(got.ok());
  EXPECT_FALSE(f.io.Run(handshakeErr->Receive()).value());  // its handshake succeeded
  // The first handshake left the event set. It is cleared before the next dial, or the wait below
  // would return before the stuck handshake had begun.
  watching->Reset();
  ConnPtr stuck = f.Dial();  // sends nothing: its handshake keeps reading
  // Makes sure the watch is in place before Close, so the test covers a handshake already in
  // progress.
  f.io.Run(watching->Wait());
  auto stuckEnd = f.io.Start(ReadAll(stuck));
  auto pending = runtime::SpawnFuture(f.io.ex(), l->Accept());
  EXPECT_FALSE(l->Close());
  std::optional<Error> stuckErr = f.io.Run(handshakeErr->Receive());
  ASSERT_TRUE(stuckErr.has_value());
  // The read itself failed because its connection was closed; done replaced that error with the
  // cancelled context's.
  EXPECT_TRUE(Is(*stuckErr, ErrCanceled)) << stuckErr->Text();
  EXPECT_EQ(stuckEnd.get(), "");
  Result<ConnPtr> last = pending.get();
  ASSERT_FALSE(last.ok());
  // Close stores ErrNetClosing before it closes the wrapped listener, so the accept loop's own
  // failure comes too late to replace it.
  EXPECT_TRUE(Is(last.error(), ErrNetClosing)) << last.error().Text();
  (*got)->Close();
  first->Close();
  stuck->Close();
}

TEST(HandleContextListenerTest, HandledConnectionOfferedAtCloseIsClosed) {
  Fixture f;
  auto offered = std::make_shared<runtime::Event>();
  auto l = NewHandleContextListener(Background(), f.tcp,
                                    [offered](Context ctx, ConnPtr raw) -> awaitable<Result<ConnPtr>> {
                                      Result<ConnPtr> r = co_await ByteHandshake(ctx, raw);
                                      // Set before the handshake returns, so the task may not have
                                      // reached the hand-over when the test wakes up.
                                      offered->Set();
                                      co_return r;
                                    });
  ConnPtr first = f.Dial();
  EXPECT_FALSE(f.io.Run(WriteStr(first, "A")).err);
  Result<ConnPtr> got = f.Accept(l);
  ASSERT_TRUE(got.ok());
  // Cannot race with the first handshake: its Set came before its connection could be delivered,
  // and that has happened.
  offered->Reset();
  ConnPtr second = f.Dial();
  EXPECT_FALSE(f.io.Run(WriteStr(second, "B")).err);
  f.io.Run(offered->Wait());  // its handshake is done; nobody takes it
  auto end = f.io.Start(ReadAll(second));
  // The handshake task is either waiting in Send or about to call it. The closed channel refuses
  // the connection in both cases, and the task closes it itself.
  EXPECT_FALSE(l->Close());
  EXPECT_EQ(end.get(), "");
  (*got)->Close();
  first->Close();
  second->Close();
}

// A listener whose Accept does not end when it is closed (its cancellation is
// slow, or a connection was already on its way): the test hands out
// connections and ends Accept itself.
class SlowListener final : public network::Listener {
 public:
  awaitable<Result<ConnPtr>> Accept() override {
    // Ends only when the test sends a connection or closes the channel; Close below does not wake
    // it.
    std::optional<ConnPtr> c = co_await incoming->Receive();
    if (!c) co_return ErrNetClosing;
    co_return *c;
  }
  Error Close() override {
    // Records the call and nothing more, which leaves the accept loop parked inside Accept.
    closed = true;
    return Error();
  }
  network::AddrPtr Addr() const override { return nullptr; }
  // Buffered, so a test can queue a connection without waiting for the loop to take it.
  std::shared_ptr<runtime::Channel<ConnPtr>> incoming = std::make_shared<runtime::Channel<ConnPtr>>(4);
  std::atomic<bool> closed{false};
};

// A handshake that does nothing, so each connection goes straight to the hand-over.
awaitable<Result<ConnPtr>> Accepted(Context, ConnPtr raw) { co_return raw; }

// Close ends the accept loop before it returns: a pending Accept reports the
// close at once, and a connection the wrapped listener still hands out
// afterwards is closed, never delivered.
TEST(HandleContextListenerTest, CloseEndsTheAcceptLoopBeforeItReturns) {
  IoThreads io(2);
  auto slow = std::make_shared<SlowListener>();
  auto l = NewHandleContextListener(Background(), slow, Accepted);
  auto [a, b] = deadline::Pipe();
  auto first = runtime::SpawnFuture(io.ex(), l->Accept());
  EXPECT_TRUE(io.Run(slow->incoming->Send(ConnPtr(a))));
  Result<ConnPtr> got = first.get();
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->get(), a.get());
  auto pending = runtime::SpawnFuture(io.ex(), l->Accept());
  EXPECT_FALSE(l->Close());
  EXPECT_TRUE(slow->closed);
  // Bounded, so an Accept that is not woken fails the test here instead of blocking in get(). The
  // wrapped listener is still waiting, so only the closed hand-over can have ended it.
  ASSERT_EQ(pending.wait_for(std::chrono::seconds(10)), std::future_status::ready) << "Accept still waits";
  Result<ConnPtr> last = pending.get();
  ASSERT_FALSE(last.ok());
  EXPECT_TRUE(Is(last.error(), ErrNetClosing)) << last.error().Text();
  // A late connection from the wrapped listener is closed.
  auto [c, d] = deadline::Pipe();
  auto peer = io.Start(ReadAll(d));
  // The loop is still parked in the wrapped Accept and receives this connection. It then sees that
  // it has ended, closes the connection and returns, so the peer reads an empty stream.
  EXPECT_TRUE(io.Run(slow->incoming->Send(ConnPtr(c))));
  EXPECT_EQ(peer.get(), "");
  slow->incoming->Close();
  a->Close();
  b->Close();
  d->Close();
}

}  // namespace
}  // namespace core::net
