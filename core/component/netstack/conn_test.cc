// Endpoints as stream connections on the runtime: a large echo through two
// stacks, half-close, deadlines and a close from another task.
#include <gtest/gtest.h>

#include <cstring>
#include <future>
#include <random>

#include "core/common/runtime/runtime.h"
#include "core/component/netstack/stack.h"

namespace core::netstack {
namespace {

using namespace std::chrono_literals;

// Two stacks joined by an in-memory link, where b collects the connections it accepts. The
// receivers are set before Start, so that packets have somewhere to go once the stacks run.
struct Pair {
  Pair() {
    auto [la, lb] = MemoryLink::Pair(9000, true);
    StackOptions oa, ob;
    oa.Link = la;
    ob.Link = lb;
    ob.OnAccept = [this](EndpointPtr ep) {
      std::lock_guard l(mu);
      accepted.push_back(NewConn(std::move(ep)));
    };
    a = Stack::New(oa);
    b = Stack::New(ob);
    // The link's callback holds the stack weakly: a packet that arrives after the stack is gone is
    // dropped.
    la->SetReceiver([s = std::weak_ptr<Stack>(a)](std::span<const uint8_t> p) {
      if (auto x = s.lock()) x->Deliver(p);
    });
    lb->SetReceiver([s = std::weak_ptr<Stack>(b)](std::span<const uint8_t> p) {
      if (auto x = s.lock()) x->Deliver(p);
    });
    a->Start();
    b->Start();
  }
  ~Pair() {
    a->Close();
    b->Close();
  }
  // Dial can return before the other side has run OnAccept, so this polls for up to 500 * 10 ms =
  // 5 s. It leaves the connection in the list, and a second call returns the same one.
  network::ConnPtr Accepted() {
    for (int i = 0; i < 500; ++i) {
      {
        std::lock_guard l(mu);
        if (!accepted.empty()) return accepted.front();
      }
      std::this_thread::sleep_for(10ms);
    }
    return nullptr;
  }
  StackPtr a, b;
  std::mutex mu;
  std::vector<network::ConnPtr> accepted;
};

netip::AddrPort At(const char* s) { return *netip::ParseAddrPort(s); }

TEST(Conn, EchoesLargeStreamsAndHalfCloses) {
  Pair p;
  auto c = runtime::RunSync(p.a->Dial(At("10.0.0.1:5000"), At("10.0.0.2:80")));
  ASSERT_TRUE(c.ok()) << c.error().Text();
  auto s = p.Accepted();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->RemoteAddr()->String(), "10.0.0.1:5000");
  EXPECT_EQ(s->LocalAddr()->String(), "10.0.0.2:80");
  // The server echoes until the end of the stream, then ends its side.
  auto server = runtime::SpawnFuture([s]() -> runtime::awaitable<void> {
    std::vector<uint8_t> buf(40000);
    for (;;) {
      auto r = co_await s->Read(buf);
      // Read reports an error with no bytes, so leaving here loses nothing still to be echoed.
      if (r.err) break;
      auto w = co_await s->Write(std::span<const uint8_t>(buf.data(), r.n));
      if (w.err) co_return;
    }
    s->CloseWrite();
  });
  // 32 MiB is a multiple of eight, so the last 8-byte copy below ends exactly at the end of the
  // buffer.
  std::vector<uint8_t> data(32 << 20);
  std::mt19937_64 rng(3);
  for (size_t i = 0; i < data.size(); i += 8) {
    uint64_t x = rng();
    std::memcpy(data.data() + i, &x, 8);
  }
  network::ConnPtr conn = *c;
  // Writing has to overlap with the reading below. If the echo were not drained, the server's
  // writes would run out of room, it would stop reading, and this write would stall too. The task
  // borrows data, which must outlive it; writer.get() waits for that.
  auto writer = runtime::SpawnFuture([conn, &data]() -> runtime::awaitable<Error> {
    auto w = co_await conn->Write(data);
    conn->CloseWrite();
    co_return w.err;
  });
  std::vector<uint8_t> got;
  got.reserve(data.size());
  Error end = runtime::RunSync([conn, &got]() -> runtime::awaitable<Error> {
    std::vector<uint8_t> buf(65536);
    for (;;) {
      auto r = co_await conn->Read(buf);
      got.insert(got.end(), buf.begin(), buf.begin() + static_cast<ptrdiff_t>(r.n));
      if (r.err) co_return r.err;
    }
  });
  // The end arrives only after the whole chain ran: this side's CloseWrite, the server's end of
  // stream, then the server's own CloseWrite.
  EXPECT_TRUE(Is(end, ErrEOF)) << end.Text();
  EXPECT_FALSE(writer.get());
  server.get();
  EXPECT_EQ(got.size(), data.size());
  EXPECT_TRUE(got == data);
  conn->Close();
  s->Close();
}

TEST(Conn, DeadlinesAndCloseEndPendingReads) {
  Pair p;
  auto c = runtime::RunSync(p.a->Dial(At("[fd00::1]:5000"), At("[fd00::2]:80")));
  ASSERT_TRUE(c.ok());
  network::ConnPtr conn = *c;
  std::vector<uint8_t> buf(10);
  // A deadline already past must fail the read at once, without waiting for a timer.
  conn->SetReadDeadline(clock::Now() - 1s);
  auto r = runtime::RunSync(conn->Read(buf));
  EXPECT_TRUE(Is(r.err, ErrDeadlineExceeded));
  conn->SetReadDeadline(clock::Now() + 100ms);
  auto t0 = std::chrono::steady_clock::now();
  r = runtime::RunSync(conn->Read(buf));
  EXPECT_TRUE(Is(r.err, ErrDeadlineExceeded));
  // The clock starts after the deadline was computed, so the measured wait can be a little under
  // 100 ms.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 90ms);
  // Without this the expired deadline would end the next read before Close could.
  conn->SetReadDeadline(network::kNoDeadline);
  auto pending = runtime::SpawnFuture([conn]() -> runtime::awaitable<Error> {
    std::vector<uint8_t> b(10);
    auto x = co_await conn->Read(b);
    co_return x.err;
  });
  // Gives the read time to reach its wait, so that Close has to wake it. Should the read start
  // late, it still returns ErrNetClosing, as it tests for a local close first.
  std::this_thread::sleep_for(50ms);
  conn->Close();
  EXPECT_TRUE(Is(pending.get(), ErrNetClosing));
  // The peer reads the end of the stream.
  auto s = p.Accepted();
  ASSERT_TRUE(s);
  auto e = runtime::RunSync(s->Read(buf));
  EXPECT_TRUE(Is(e.err, ErrEOF));
}

}  // namespace
}  // namespace core::netstack
