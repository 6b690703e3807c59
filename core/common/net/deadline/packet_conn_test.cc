/*
 * Exercises the deadline wrappers that NewNetPacketConn builds, in which a read under a deadline
 * runs in the background and its result may outlive the caller that asked for it. Most tests share
 * one sequence: start a read, wait until the fake inner connection blocks, move the deadline, push
 * a datagram, then check which later read receives it. The coroutine helpers hold the connection
 * by shared pointer, so it lives as long as the read. Assertions run on the test thread while the
 * reads run on IoThreads, so each step waits for the state it depends on. The closing stress test
 * uses a real UDP socket.
 */
#include "core/common/net/deadline/packet_conn.h"

#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "core/common/net/packet/testing.h"
#include "core/common/network/socket.h"
#include "core/common/network/testing.h"

namespace core::deadline {
namespace packet_conn_test {
using network::awaitable;
using network::testing::IoThreads;
using packet::testing::Bytes;
using packet::testing::CountingAllocator;
using packet::testing::Datagram;
using packet::testing::FakeAddrPacketConn;
using packet::testing::FakePacketConn;
using packet::testing::Text;

network::Socksaddr From(const char* text) { return network::Socksaddr::FromAddrPort(*netip::ParseAddrPort(text)); }

using FakeEnhanced = packet::testing::FakeEnhancedPacketConn;
using FakeEnhancedAddr = packet::testing::FakeEnhancedAddrPacketConn;

// The buffer lives in the coroutine frame and stays valid while the read is suspended. out is
// written just before the end, so it must outlive the read; null means that the text is not
// wanted.
awaitable<network::ReadFromResult> ReadFrom(network::PacketConnPtr c, size_t n, std::string* out) {
  std::vector<uint8_t> b(n);
  network::ReadFromResult r = co_await c->ReadFrom(b);
  // Only the first r.n bytes belong to the datagram. After a timeout r.n is 0, so out becomes
  // empty.
  if (out != nullptr) *out = Text(std::span<const uint8_t>(b.data(), r.n));
  co_return r;
}
awaitable<packet::WaitReadFromResult> WaitReadFrom(network::PacketConnPtr c) {
  // The cast is not checked: pass only a connection that offers EnhancePacketConn. The caller also
  // takes over r.put and has to call it when it is set.
  auto* e = dynamic_cast<packet::EnhancePacketConn*>(c.get());
  packet::WaitReadFromResult r = co_await e->WaitReadFrom();
  co_return r;
}
awaitable<std::string> ReadPacket(network::PacketConnPtr c, size_t room, Error* err) {
  auto* s = dynamic_cast<network::AddrPacketConn*>(c.get());
  buf::Buffer b = buf::NewSize(room);
  network::ReadPacketResult r = co_await s->ReadPacket(b);
  *err = r.err;
  co_return Text(b.Bytes()) + "@" + r.destination.String();
}

// Spins with no time limit, so a condition that never comes true hangs the test. f runs on the
// calling thread while the io threads change what it looks at.
template <class F>
void WaitUntil(F f) {
  while (!f()) std::this_thread::yield();
}

// Callers discover the optional interfaces by dynamic_cast, so the wrapper has to offer what the
// inner connection offers and nothing more. The four fakes cover each combination of the two
// interfaces.
TEST(NetPacketConnTest, VariantFollowsWhatTheConnectionOffers) {
  struct Case {
    network::PacketConnPtr conn;
    bool enhance, sing;
  };
  std::vector<Case> cases = {
      {std::make_shared<FakePacketConn>(), false, false},
      {std::make_shared<FakeEnhanced>(), true, false},
      {std::make_shared<FakeAddrPacketConn>(), false, true},
      {std::make_shared<FakeEnhancedAddr>(), true, true},
  };
  for (auto& c : cases) {
    auto v = NewNetPacketConn(c.conn);
    EXPECT_EQ(dynamic_cast<packet::EnhancePacketConn*>(v.get()) != nullptr, c.enhance);
    EXPECT_EQ(dynamic_cast<network::AddrPacketConn*>(v.get()) != nullptr, c.sing);
    // The richer variants are not NetPacketConn themselves, so code that needs one has to go
    // through their Net().
    EXPECT_EQ(dynamic_cast<NetPacketConn*>(v.get()) != nullptr, !c.enhance && !c.sing);
    EXPECT_EQ(dynamic_cast<EnhanceSingPacketConn*>(v.get()) != nullptr, c.enhance && c.sing);
    // The static_cast turns the inner pointer into its Object base, so both sides compare the same
    // subobject address.
    EXPECT_EQ(v->Upstream().get(), static_cast<network::Object*>(c.conn.get()));
    EXPECT_FALSE(v->NeedAdditionalReadDeadline());
    // Nothing has been read and no deadline is set, so no data could be lost by reading from the
    // inner connection instead.
    EXPECT_TRUE(v->ReaderReplaceable());
  }
  auto enhanced = std::make_shared<FakeEnhanced>();
  EXPECT_NE(dynamic_cast<EnhancePacketConn*>(deadline::NewEnhancePacketConn(enhanced).get()), nullptr);
}

// With no deadline there is nothing to emulate: the read goes straight to the inner connection and
// leaves neither a background read nor a stored result behind.
TEST(NetPacketConnTest, NoDeadlineReadsDirectly) {
  IoThreads io;
  auto fake = std::make_shared<FakePacketConn>();
  auto c = std::make_shared<NetPacketConn>(fake);
  fake->Push(Datagram{Bytes("abc"), From("1.2.3.4:5"), Error()});
  std::string got;
  auto r = io.Run(ReadFrom(c, 16, &got));
  EXPECT_EQ(got, "abc");
  EXPECT_EQ(r.addr->String(), "1.2.3.4:5");
  EXPECT_FALSE(c->BackgroundReadPending());
  EXPECT_TRUE(c->ReaderReplaceable());
}

// A read whose deadline passes gets the timeout; the datagram that its
// background read receives later serves the next read, cut to its buffer.
TEST(NetPacketConnTest, LateDatagramServesNextReadCutToItsBuffer) {
  // The clock is declared before io and the connection, so it is destroyed after them and outlives
  // whatever still uses it.
  clock::FakeClock fake;
  clock::ScopedClock use(&fake);
  IoThreads io;
  auto inner = std::make_shared<FakePacketConn>();
  auto c = std::make_shared<NetPacketConn>(inner);
  EXPECT_FALSE(c->SetReadDeadline(clock::Now() + std::chrono::milliseconds(50)));
  auto pending = io.Start(ReadFrom(c, 300, nullptr));
  // Advance has to come after the timer is set and the inner read is blocked. Moved earlier, the
  // clock could make the read find its deadline already passed and start no background read.
  ASSERT_TRUE(fake.WaitForTimers(1));
  WaitUntil([&] { return inner->Waiting(); });
  EXPECT_TRUE(c->BackgroundReadPending());
  // While the background read is in flight, a caller that bypassed the wrapper would compete with
  // it for the next datagram.
  EXPECT_FALSE(c->ReaderReplaceable());
  fake.Advance(std::chrono::milliseconds(50));
  auto r = pending.get();
  EXPECT_TRUE(Is(r.err, ErrDeadlineExceeded));
  EXPECT_EQ(r.n, 0u);
  EXPECT_EQ(r.addr, nullptr);

  // Without this the deadline would still count as passed and the next read would time out as
  // well.
  EXPECT_FALSE(c->SetReadDeadline(network::kNoDeadline));
  inner->Push(Datagram{std::vector<uint8_t>(300, 'x'), From("10.0.0.1:53"), Error()});
  // The push is picked up on an io thread, so wait until the background read has finished before
  // looking at what it left.
  WaitUntil([&] { return !c->BackgroundReadPending(); });
  EXPECT_FALSE(c->ReaderReplaceable());  // a result waits
  std::string got;
  r = io.Run(ReadFrom(c, 100, &got));
  EXPECT_FALSE(r.err);
  EXPECT_EQ(got, std::string(100, 'x'));
  EXPECT_EQ(r.addr->String(), "10.0.0.1:53");
  EXPECT_TRUE(c->ReaderReplaceable());
  // The other 200 bytes are gone: the next read is the next datagram.
  inner->Push(Datagram{Bytes("next"), From("10.0.0.2:53"), Error()});
  r = io.Run(ReadFrom(c, 100, &got));
  EXPECT_EQ(got, "next");
  // Three reads on c needed only two inner reads, because the second was served from the stored
  // result.
  EXPECT_EQ(inner->Reads(), 2);
}

TEST(NetPacketConnTest, PastDeadlineAtOnceAndBackgroundErrorReachesNextRead) {
  IoThreads io;
  auto inner = std::make_shared<FakePacketConn>();
  auto c = std::make_shared<NetPacketConn>(inner);
  EXPECT_FALSE(c->SetReadDeadline(clock::Now() - std::chrono::seconds(1)));
  // No datagram is ever pushed here, so a read that overlooked the passed deadline would block
  // instead of returning.
  auto r = io.Run(ReadFrom(c, 16, nullptr));
  EXPECT_TRUE(Is(r.err, ErrDeadlineExceeded));
  // Still passed: a second read fails at once too.
  r = io.Run(ReadFrom(c, 16, nullptr));
  EXPECT_TRUE(Is(r.err, ErrDeadlineExceeded));

  // A future deadline starts a background read; Close makes it fail, and the
  // failure is the next read's result.
  EXPECT_FALSE(c->SetReadDeadline(clock::Now() + std::chrono::hours(1)));
  // An hour is far beyond the run of the test, so the read can end only through Close and not
  // through its deadline.
  auto pending = io.Start(ReadFrom(c, 16, nullptr));
  // Close has to meet a read that is already blocked in the inner connection, or the background
  // failure would not be exercised.
  WaitUntil([&] { return inner->Waiting(); });
  EXPECT_FALSE(c->Close());
  r = pending.get();
  EXPECT_TRUE(Is(r.err, ErrNetClosing)) << r.err.Text();
  EXPECT_EQ(r.n, 0u);
}

// A direct read has handed the caller's buffer to the inner connection and cannot be moved to the
// background afterwards. A deadline set at that point switches the emulation off for good.
TEST(NetPacketConnTest, DeadlineDuringBlockedDirectReadDisablesEmulation) {
  IoThreads io;
  auto inner = std::make_shared<FakePacketConn>();
  auto c = std::make_shared<NetPacketConn>(inner);
  auto pending = io.Start(ReadFrom(c, 16, nullptr));
  // Both conditions matter: the flag shows that the direct path was chosen, and Waiting shows that
  // the read has reached the inner connection. A deadline set before that could send the read down
  // the background path.
  WaitUntil([&] { return c->InDirectRead() && inner->Waiting(); });
  EXPECT_FALSE(c->SetReadDeadline(clock::Now() + std::chrono::hours(1)));
  EXPECT_TRUE(c->Disabled());
  inner->Push(Datagram{Bytes("direct"), From("1.1.1.1:1"), Error()});
  std::string got;
  // The first read must finish before the second push, so that "again" is left for the second
  // read.
  pending.get();
  // Every later read is direct: no background read even with a deadline.
  inner->Push(Datagram{Bytes("again"), From("1.1.1.1:1"), Error()});
  io.Run(ReadFrom(c, 16, &got));
  EXPECT_EQ(got, "again");
  EXPECT_FALSE(c->BackgroundReadPending());
  EXPECT_TRUE(c->ReaderReplaceable());
}

// Each read form over a fake that ignores deadlines: read once (text, error).
struct FormCase {
  const char* name;
  std::function<void(Datagram)> push;
  std::function<bool()> waiting;
  network::PacketConnPtr conn;
  // Each call starts a new read. Text and error come back as a pair so that the four forms can be
  // checked by the same code.
  std::function<awaitable<std::pair<std::string, Error>>()> read;
};

// Two connections serve four forms: e has ReadFrom and WaitReadFrom, s has ReadPacket and
// WaitReadPacket. Run in order, the second form of each pair therefore meets a connection whose
// emulation the first has already switched off.
std::vector<FormCase> EveryReadForm() {
  std::vector<FormCase> out;
  auto enhanced = std::make_shared<FakeEnhanced>();
  auto e = NewNetPacketConn(enhanced);
  auto addressed = std::make_shared<FakeAddrPacketConn>(true);
  auto s = NewNetPacketConn(addressed);
  auto waiter = dynamic_cast<SingPacketConn*>(s.get())->CreateReadWaiter().first;
  auto pushE = [enhanced](Datagram d) { enhanced->Push(std::move(d)); };
  auto waitingE = [enhanced] { return enhanced->Waiting(); };
  auto pushS = [addressed](Datagram d) { addressed->Push(std::move(d)); };
  auto waitingS = [addressed] { return addressed->Waiting(); };
  // The capture lives in the closure and not in the coroutine frame, so the FormCase must outlive
  // each read it starts. The same goes for the three forms below.
  out.push_back({"ReadFrom", pushE, waitingE, e, [e]() -> awaitable<std::pair<std::string, Error>> {
                   std::string got;
                   network::ReadFromResult r = co_await ReadFrom(e, 64, &got);
                   co_return std::pair{got, r.err};
                 }});
  out.push_back({"WaitReadFrom", pushE, waitingE, e, [e]() -> awaitable<std::pair<std::string, Error>> {
                   packet::WaitReadFromResult r = co_await WaitReadFrom(e);
                   std::string got = Text(r.data);
                   // The text is copied out first because put gives the memory behind r.data back.
                   // A failed read may carry no put, hence the test.
                   if (r.put) r.put();
                   co_return std::pair{got, r.err};
                 }});
  out.push_back({"ReadPacket", pushS, waitingS, s, [s]() -> awaitable<std::pair<std::string, Error>> {
                   Error err;
                   std::string got = co_await ReadPacket(s, 64, &err);
                   co_return std::pair{got.substr(0, got.find('@')), err};
                 }});
  out.push_back({"WaitReadPacket", pushS, waitingS, s, [waiter]() -> awaitable<std::pair<std::string, Error>> {
                   network::WaitPacketResult r = co_await waiter->WaitReadPacket();
                   std::string got = Text(r.buffer.Bytes());
                   r.buffer.Release();
                   co_return std::pair{got, r.err};
                 }});
  return out;
}

// A deadline that passed while a direct read was blocked, then cleared: once
// the emulation is off every later read is direct, in every form.
TEST(NetPacketConnTest, ClearedDeadlineAfterEmulationIsOffLeavesReadsDirect) {
  IoThreads io;
  // The returned vector lives until the loop ends, which keeps the closures alive for the
  // coroutines running inside it.
  for (FormCase& f : EveryReadForm()) {
    auto pending = io.Start(f.read());
    WaitUntil(f.waiting);
    EXPECT_FALSE(f.conn->SetReadDeadline(clock::Now() - std::chrono::seconds(1))) << f.name;
    EXPECT_FALSE(f.conn->SetReadDeadline(network::kNoDeadline)) << f.name;
    f.push(Datagram{Bytes("blocked"), From("1.1.1.1:1"), Error()});
    // The fake ignores deadlines, so the blocked read ends with the datagram and not with a
    // timeout, although a deadline passed in the meantime.
    EXPECT_EQ(pending.get().first, "blocked") << f.name;
    // Two rounds show that reads stay direct after the first one that follows the cleared
    // deadline.
    for (const char* text : {"later", "and later"}) {
      f.push(Datagram{Bytes(text), From("1.1.1.1:1"), Error()});
      auto [got, err] = io.Run(f.read());
      EXPECT_FALSE(err) << f.name << ": " << err.Text();
      EXPECT_EQ(got, text) << f.name;
    }
  }
}

// Close wakes a reader that waits behind a result of another read form.
TEST(NetPacketConnTest, CloseWakesAReaderWaitingBehindAnotherFormsResult) {
  IoThreads io;
  // These lambdas capture nothing and take the connection as a parameter, which is copied into the
  // coroutine frame, so the closure itself need not outlive the read.
  auto readFrom = [](network::PacketConnPtr v) -> awaitable<Error> {
    network::ReadFromResult r = co_await ReadFrom(v, 64, nullptr);
    co_return r.err;
  };
  auto waitReadFrom = [](network::PacketConnPtr v) -> awaitable<Error> {
    packet::WaitReadFromResult r = co_await WaitReadFrom(v);
    co_return r.err;
  };
  struct Case {
    const char* name;
    // leaves is the form whose timed-out read puts a result in the slot; waits is the form that
    // cannot take that result and has to queue behind it.
    std::function<awaitable<Error>(network::PacketConnPtr)> leaves, waits;
  } cases[] = {{"WaitReadFrom behind ReadFrom", readFrom, waitReadFrom},
               {"ReadFrom behind WaitReadFrom", waitReadFrom, readFrom}};
  for (const Case& c : cases) {
    auto inner = std::make_shared<FakeEnhanced>();
    auto v = NewNetPacketConn(inner);
    auto net = dynamic_cast<EnhancePacketConn*>(v.get())->Net();
    EXPECT_FALSE(v->SetReadDeadline(clock::Now() + std::chrono::hours(1)));
    auto late = io.Start(c.leaves(v));
    WaitUntil([&] { return inner->Waiting(); });
    // Moving the deadline into the past ends the pending read at once, with no sleeping, while its
    // background read goes on and collects the datagram pushed next.
    EXPECT_FALSE(v->SetReadDeadline(clock::Now() - std::chrono::seconds(1)));
    EXPECT_TRUE(Is(late.get(), ErrDeadlineExceeded)) << c.name;
    inner->Push(Datagram{Bytes("not yours"), From("2.2.2.2:2"), Error()});
    WaitUntil([&] { return net->HasPendingResult(); });
    // With the deadline cleared, Close is the one event left in this test that can end the next
    // reader.
    EXPECT_FALSE(v->SetReadDeadline(network::kNoDeadline));
    auto waiting = io.Start(c.waits(v));
    // A zero wait polls the future without blocking. If it were ready, the reader would have
    // returned although the slot holds the other form's result.
    EXPECT_EQ(waiting.f.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout) << c.name;
    EXPECT_FALSE(v->Close());
    // The time limit turns a reader that is never woken into a test failure. It has to be an
    // ASSERT, because get() below would block for ever.
    ASSERT_EQ(waiting.f.wait_for(std::chrono::seconds(10)), std::future_status::ready) << c.name << ": still waits";
    Error err = waiting.get();
    EXPECT_TRUE(Is(err, ErrNetClosing)) << c.name << ": " << err.Text();
  }
}

// A result of one read form is never handed to another: the other form's
// reader leaves it and the next reader of its own form gets it.
TEST(NetPacketConnTest, ResultOfAnotherFormIsLeftForItsOwnReader) {
  IoThreads io;
  auto inner = std::make_shared<FakeEnhanced>();
  auto v = NewNetPacketConn(inner);
  auto* e = dynamic_cast<EnhancePacketConn*>(v.get());
  ASSERT_NE(e, nullptr);
  auto net = e->Net();
  EXPECT_FALSE(v->SetReadDeadline(clock::Now() + std::chrono::hours(1)));
  // These steps leave a ReadFrom result in the slot: a read goes to the background, its deadline
  // is moved into the past, and the datagram arrives after the caller has gone.
  auto pending = io.Start(ReadFrom(v, 64, nullptr));
  WaitUntil([&] { return inner->Waiting(); });
  EXPECT_FALSE(v->SetReadDeadline(clock::Now() - std::chrono::seconds(1)));
  EXPECT_TRUE(Is(pending.get().err, ErrDeadlineExceeded));
  inner->Push(Datagram{Bytes("for ReadFrom"), From("2.2.2.2:2"), Error()});
  WaitUntil([&] { return net->HasPendingResult(); });

  // WaitReadFrom with a passed deadline: timeout, the readResult stays.
  auto w = io.Run(WaitReadFrom(v));
  EXPECT_TRUE(Is(w.err, ErrDeadlineExceeded));
  // A timed-out read hands out no buffer, so there is nothing for the caller to give back.
  EXPECT_FALSE(w.put);
  EXPECT_TRUE(net->HasPendingResult());
  // Without a deadline, a WaitReadFrom reader waits while the other form's
  // result is there, and goes on once a ReadFrom takes it.
  EXPECT_FALSE(v->SetReadDeadline(network::kNoDeadline));
  auto waiting = io.Start(WaitReadFrom(v));
  EXPECT_EQ(waiting.f.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  std::string got;
  // Taking the stored result empties the slot, which lets the waiting WaitReadFrom start an inner
  // read of its own and receive the next push.
  auto r = io.Run(ReadFrom(v, 64, &got));
  EXPECT_EQ(got, "for ReadFrom");
  inner->Push(Datagram{Bytes("for WaitReadFrom"), From("3.3.3.3:3"), Error()});
  w = waiting.get();
  EXPECT_EQ(Text(w.data), "for WaitReadFrom");
  EXPECT_EQ(w.addr->String(), "3.3.3.3:3");
  w.put();
}

TEST(NetPacketConnTest, WaitReadFromHandsOutTheLateBufferWhole) {
  // Declared first and so destroyed last, after the io threads and connections whose buffers it
  // counts.
  CountingAllocator counting;
  IoThreads io;
  auto inner = std::make_shared<FakeEnhanced>();
  auto v = NewNetPacketConn(inner);
  EXPECT_FALSE(v->SetReadDeadline(clock::Now() + std::chrono::hours(1)));
  auto pending = io.Start(WaitReadFrom(v));
  WaitUntil([&] { return inner->Waiting(); });
  EXPECT_FALSE(v->SetReadDeadline(clock::Now() - std::chrono::seconds(1)));
  auto w = pending.get();
  EXPECT_TRUE(Is(w.err, ErrDeadlineExceeded));
  inner->Push(Datagram{std::vector<uint8_t>(5000, 'y'), From("4.4.4.4:4"), Error()});
  // There is no need to wait for the background read here: the next WaitReadFrom receives its
  // result whether the datagram has arrived yet or not.
  EXPECT_FALSE(v->SetReadDeadline(network::kNoDeadline));
  w = io.Run(WaitReadFrom(v));
  EXPECT_FALSE(w.err);
  EXPECT_EQ(w.data.size(), 5000u);
  // One buffer is out, the one w refers to, and put brings the count back to 0. A second copy of
  // the 5000 bytes would show up here as 2.
  EXPECT_EQ(counting.Out(), 1);
  w.put();
  EXPECT_EQ(counting.Out(), 0);
}

TEST(SingPacketConnTest, ReadPacketAndTheReadWaiterShareTheSlot) {
  CountingAllocator counting;
  IoThreads io;
  auto inner = std::make_shared<FakeAddrPacketConn>(true);
  auto v = NewNetPacketConn(inner);
  auto* s = dynamic_cast<SingPacketConn*>(v.get());
  ASSERT_NE(s, nullptr);
  EXPECT_FALSE(v->SetReadDeadline(clock::Now() + std::chrono::hours(1)));
  Error err;
  auto pending = io.Start(ReadPacket(v, 64, &err));
  WaitUntil([&] { return inner->Waiting(); });
  EXPECT_FALSE(v->SetReadDeadline(clock::Now() - std::chrono::seconds(1)));
  // The coroutine writes err through a pointer, so it must have finished before err is read.
  pending.get();
  EXPECT_TRUE(Is(err, ErrDeadlineExceeded));
  // A domain name instead of an IP address checks that the stored result keeps the destination as
  // it was given.
  inner->Push(Datagram{Bytes("0123456789"), network::Socksaddr{{}, "late.example", 53}, Error()});
  EXPECT_FALSE(v->SetReadDeadline(network::kNoDeadline));
  // Copied into the free room, as much as fits; the rest is gone and the
  // pooled buffer is released.
  EXPECT_EQ(io.Run(ReadPacket(v, 4, &err)), "0123@late.example:53");
  EXPECT_FALSE(err);
  EXPECT_EQ(counting.Out(), 0);

  auto [waiter, ok] = s->CreateReadWaiter();
  ASSERT_TRUE(ok);
  // The waiter is the wrapper's own type, so its reads go through the same slot as ReadPacket and
  // obey the same deadline.
  ASSERT_NE(dynamic_cast<singPacketReadWaiter*>(waiter.get()), nullptr);
  EXPECT_FALSE(waiter->InitializeReadWaiter(network::ReadWaitOptions{0, 0, 1500}));
  // The options have to reach the inner waiter, since the wrapper only passes them on.
  EXPECT_EQ(inner->waitOptions.mtu, 1500u);
  auto wait = [](std::shared_ptr<network::PacketReadWaiter> w) -> awaitable<network::WaitPacketResult> {
    network::WaitPacketResult r = co_await w->WaitReadPacket();
    co_return r;
  };
  // The ReadPacket above emptied the slot, so the same sequence can run again on this connection,
  // now through the waiter.
  EXPECT_FALSE(v->SetReadDeadline(clock::Now() + std::chrono::hours(1)));
  auto pw = io.Start(wait(waiter));
  WaitUntil([&] { return inner->Waiting(); });
  EXPECT_FALSE(v->SetReadDeadline(clock::Now() - std::chrono::seconds(1)));
  EXPECT_TRUE(Is(pw.get().err, ErrDeadlineExceeded));
  inner->Push(Datagram{Bytes("waited"), From("5.5.5.5:5"), Error()});
  EXPECT_FALSE(v->SetReadDeadline(network::kNoDeadline));
  auto r = io.Run(wait(waiter));
  EXPECT_EQ(Text(r.buffer.Bytes()), "waited");
  EXPECT_EQ(r.destination.String(), "5.5.5.5:5");
  r.buffer.Release();
  EXPECT_EQ(counting.Out(), 0);

  // When the inner connection has no read waiter, the wrapper reports that through the second
  // value instead of offering one that cannot work.
  auto noWaiter = NewNetPacketConn(std::make_shared<FakeAddrPacketConn>(false));
  EXPECT_FALSE(dynamic_cast<SingPacketConn*>(noWaiter.get())->CreateReadWaiter().second);
}

// Setting a deadline while a read is just starting leaves the read with a
// deadline on one path or the other. The UDP socket honours its own deadline,
// so a read that ends up with none hangs and the test fails.
TEST(NetPacketConnStress, DeadlineRacingReadStartAlwaysApplies) {
  // Several threads let the start of the read overlap with SetReadDeadline on the test thread.
  IoThreads io(4);
  // Port 0 lets the system pick a free port for each socket.
  auto any = boost::asio::ip::udp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0);
  for (int i = 0; i < 500; i++) {
    auto udp = *network::UDPConn::Listen(io.ex(), any);
    auto c = NewNetPacketConn(udp);
    auto pending = io.Start(ReadFrom(c, 16, nullptr));
    // Yielding in every other round shifts the moment at which the deadline lands, so that it can
    // come before, during or after the start of the read.
    if (i % 2 == 0) std::this_thread::yield();
    c->SetReadDeadline(clock::Now() - std::chrono::seconds(1));
    // Must be an ASSERT: after a failed wait, get() would block on a read that has no deadline.
    ASSERT_EQ(pending.f.wait_for(std::chrono::seconds(10)), std::future_status::ready) << "read left without deadline, i=" << i;
    auto r = pending.get();
    EXPECT_TRUE(Is(r.err, ErrDeadlineExceeded)) << r.err.Text();
    c->Close();
  }
}

}  // namespace packet_conn_test
}  // namespace core::deadline
