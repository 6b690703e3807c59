/*
 * Checks the WaitReadFrom forms, the datagram reader, the socket address conversion and the
 * owner-holding and write-serialising wrappers. Fake connections serve queued datagrams where the
 * exact input matters, and loopback sockets serve where the system's behaviour does. A counting
 * allocator shows that buffers handed out come back. The writer tests run coroutines on several
 * threads against a connection that detects overlapping writes.
 */
#include "core/common/net/packet/packet.h"

#include <gtest/gtest.h>
#include <netinet/in.h>

#include "core/common/net/packet/ref.h"
#include "core/common/net/packet/testing.h"
#include "core/common/net/packet/thread_safe.h"
#include "core/common/network/testing.h"
#include "core/common/runtime/runtime.h"

namespace core::packet {
namespace {
namespace asio = boost::asio;
using network::testing::IoThreads;
using testing::Bytes;
using testing::CountingAllocator;
using testing::Datagram;
using testing::FakeAddrPacketConn;
using testing::FakePacketConn;
using testing::Text;

// Takes the connection by value, so the coroutine frame keeps it alive until the read has ended,
// whatever the test does with its own pointer.
awaitable<WaitReadFromResult> Wait(EnhancePacketConnPtr c) { co_return co_await c->WaitReadFrom(); }

std::shared_ptr<network::UDPConn> ListenUDP(IoThreads& io, const char* ip) {
  // Port 0 lets the system pick a free port, so tests do not collide; they read the chosen one
  // back through LocalAddr.
  auto r = network::UDPConn::Listen(io.ex(), asio::ip::udp::endpoint(asio::ip::make_address(ip), 0));
  EXPECT_TRUE(r.ok()) << r.error().Text();
  return *r;
}

// A plain socket of the test that sends to `to`.
struct Sender {
  Sender(IoThreads& io, const network::AddrPtr& to) : s(io.io()) {
    ep = *network::UDPEndpointOf(to.get());
    s.open(ep.protocol());
    s.bind(asio::ip::udp::endpoint(ep.address(), 0));
  }
  void Send(std::string_view text) { s.send_to(asio::buffer(text.data(), text.size()), ep); }
  std::string Local() const { return network::MakeUDPAddr(s.local_endpoint())->String(); }
  asio::ip::udp::socket s;
  asio::ip::udp::endpoint ep;
};

// Offers WaitReadFrom by itself. Only its identity matters to the test, so its operations do
// nothing and return empty results.
class EnhancedByHand final : public EnhancePacketConn {
 public:
  awaitable<WaitReadFromResult> WaitReadFrom() override { co_return WaitReadFromResult{}; }
  awaitable<ReadFromResult> ReadFrom(std::span<uint8_t>) override { co_return ReadFromResult{}; }
  awaitable<IOResult> WriteTo(std::span<const uint8_t>, AddrPtr) override { co_return IOResult{}; }
  Error Close() override { return Error(); }
  AddrPtr LocalAddr() const override { return nullptr; }
  Error SetReadDeadline(Time) override { return Error(); }
  Error SetWriteDeadline(Time) override { return Error(); }
};

TEST(NewEnhancePacketConnTest, PicksTheFormByWhatTheConnectionIs) {
  IoThreads io;
  auto enhanced = std::make_shared<EnhancedByHand>();
  // The same pointer comes back: a connection that already has the form gets no second layer.
  EXPECT_EQ(NewEnhancePacketConn(enhanced).get(), enhanced.get());
  auto udp = ListenUDP(io, "127.0.0.1");
  EXPECT_NE(dynamic_cast<enhanceUDPConn*>(NewEnhancePacketConn(udp).get()), nullptr);
  auto plain = std::make_shared<FakePacketConn>();
  auto generic = NewEnhancePacketConn(plain);
  EXPECT_NE(dynamic_cast<enhancePacketConn*>(generic.get()), nullptr);
  EXPECT_TRUE(testing::ChainReaches(generic, plain.get()));  // the chain leads to it
  auto addressed = std::make_shared<FakeAddrPacketConn>();
  EXPECT_NE(dynamic_cast<enhanceSingPacketConn*>(NewEnhancePacketConn(addressed).get()), nullptr);
  udp->Close();
}

TEST(EnhancePacketConnTest, GenericFormHandsOutThePooledBuffer) {
  // Declared first and therefore destroyed last, after the threads and connections that may still
  // hold buffers.
  CountingAllocator counting;
  IoThreads io;
  auto plain = std::make_shared<FakePacketConn>();
  auto c = NewEnhancePacketConn(plain);
  auto from = network::Socksaddr::FromAddrPort(*netip::ParseAddrPort("10.1.2.3:53"));
  plain->Push(Datagram{Bytes("hello"), from, Error()});
  WaitReadFromResult r = io.Run(Wait(c));
  EXPECT_FALSE(r.err);
  EXPECT_EQ(Text(r.data), "hello");
  EXPECT_EQ(r.addr->String(), "10.1.2.3:53");
  ASSERT_TRUE(r.put);
  // The datagram still occupies its one buffer here; only the call to `put` brings the count back
  // to 0.
  EXPECT_EQ(counting.Out(), 1);
  r.put();
  EXPECT_EQ(counting.Out(), 0);
  r.put();  // a second call gives back nothing more
  EXPECT_EQ(counting.Out(), 0);

  // Nothing received and an error: no data, no release function, the error,
  // and the pool has its buffer back.
  Error boom = Error::New("boom");
  plain->Push(Datagram{{}, from, boom});
  r = io.Run(Wait(c));
  EXPECT_TRUE(r.data.empty());
  EXPECT_FALSE(r.put);
  EXPECT_TRUE(Is(r.err, boom));
  EXPECT_EQ(counting.Out(), 0);
}

TEST(EnhancePacketConnTest, AddressedFormKeepsDomainNames) {
  CountingAllocator counting;
  IoThreads io;
  // Both ways of reading, with and without a read waiter, must give the same results, so one set
  // of expectations covers them.
  for (bool withWaiter : {false, true}) {
    SCOPED_TRACE(withWaiter ? "read waiter" : "ReadPacket");
    auto addressed = std::make_shared<FakeAddrPacketConn>(withWaiter);
    auto c = NewEnhancePacketConn(addressed);
    EXPECT_EQ(static_cast<enhanceSingPacketConn*>(c.get())->HasReadWaiter(), withWaiter);
    // Three datagrams are queued up front and read back in this order: a domain name sender, an IP
    // sender, and an error that arrives together with a byte of data.
    addressed->Push(Datagram{Bytes("name"), network::Socksaddr{{}, "example.com", 443}, Error()});
    addressed->Push(Datagram{Bytes("ip"), network::Socksaddr::FromAddrPort(*netip::ParseAddrPort("[::1]:53")), Error()});
    addressed->Push(Datagram{Bytes("x"), network::Socksaddr{{}, "bad.example", 1}, Error::New("refused")});

    WaitReadFromResult r = io.Run(Wait(c));
    EXPECT_EQ(Text(r.data), "name");
    ASSERT_TRUE(r.addr);
    EXPECT_EQ(r.addr->String(), "example.com:443");
    EXPECT_EQ(r.addr->AddrString(), "example.com");
    r.put();
    r = io.Run(Wait(c));
    EXPECT_EQ(Text(r.data), "ip");
    // An IP sender must become a real IP and port address, not a name that merely prints the same.
    ASSERT_NE(dynamic_cast<const netip::IPPortAddr*>(r.addr.get()), nullptr);
    EXPECT_EQ(r.addr->String(), "[::1]:53");
    r.put();
    // An error releases the buffer and comes with the converted address.
    r = io.Run(Wait(c));
    EXPECT_TRUE(r.data.empty());
    EXPECT_FALSE(r.put);
    EXPECT_EQ(r.err.Text(), "refused");
    EXPECT_EQ(r.addr->String(), "bad.example:1");
    if (withWaiter) {
      EXPECT_EQ(addressed->initialized.load(), 3);  // before every wait, with empty options
    }
    EXPECT_EQ(addressed->waitOptions.mtu, 0u);
    // Checked inside the loop, so each of the two ways has to return its own buffers.
    EXPECT_EQ(counting.Out(), 0);
  }
}

TEST(EnhanceUDPConnTest, WaitsThenReceivesIntoAPooledBuffer) {
  IoThreads io;
  for (const char* ip : {"127.0.0.1", "::1"}) {
    SCOPED_TRACE(ip);
    auto udp = ListenUDP(io, ip);
    auto c = NewEnhancePacketConn(udp);
    Sender sender(io, udp->LocalAddr());
    // Started before anything is sent, so the read has to wait for the socket to become readable.
    auto pending = io.Start(Wait(c));
    // Nothing waiting: the read stays pending.
    EXPECT_EQ(pending.f.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
    sender.Send("01234567890123456789");
    WaitReadFromResult r = pending.get();
    EXPECT_FALSE(r.err);
    EXPECT_EQ(Text(r.data), "01234567890123456789");
    ASSERT_TRUE(r.addr);
    EXPECT_EQ(r.addr->Network(), "udp");
    EXPECT_EQ(r.addr->String(), sender.Local());
    r.put();
    // Two datagrams already queued are two reads, one datagram each.
    sender.Send("a");
    sender.Send("bc");
    r = io.Run(Wait(c));
    EXPECT_EQ(Text(r.data), "a");
    // Assigning over `r` releases the previous datagram, because the move assignment of `put`
    // calls the old function first. That is why "a" needs no explicit call.
    r = io.Run(Wait(c));
    EXPECT_EQ(Text(r.data), "bc");
    // An empty datagram gives no data but its sender.
    sender.Send("");
    r = io.Run(Wait(c));
    EXPECT_TRUE(r.data.empty());
    EXPECT_FALSE(r.put);
    EXPECT_FALSE(r.err);
    // The sender is what tells an empty datagram from a read that brought nothing.
    EXPECT_EQ(r.addr->String(), sender.Local());
    // Close ends a pending wait.
    pending = io.Start(Wait(c));
    EXPECT_EQ(pending.f.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
    c->Close();
    r = pending.get();
    EXPECT_TRUE(Is(r.err, ErrNetClosing)) << r.err.Text();
  }
}

TEST(EnhanceUDPConnTest, LargeDatagramsArriveWhole) {
  IoThreads io;
  auto udp = ListenUDP(io, "127.0.0.1");
  auto c = NewEnhancePacketConn(udp);
  Sender sender(io, udp->LocalAddr());
  // The counter is not tied to one socket, so the test compares it with its earlier value instead
  // of 0.
  const uint64_t dropped = TruncatedDatagrams();
  // Past the packet buffer, up to the largest UDP payload over IPv4; then a small one
  // again, which is still read into the packet buffer.
  for (size_t size : {buf::kUDPBufferSize - 1, buf::kUDPBufferSize, buf::kUDPBufferSize + 1, size_t{20000},
                      size_t{65507}, size_t{5}}) {
    SCOPED_TRACE(size);
    // The largest size, 65507, is 65535 less 20 bytes of IPv4 header and 8 of UDP header.
    std::string sent(size, 'x');
    // The letters repeat every 26 bytes, so index 27 holds 'b'. Misplaced bytes show up that a
    // uniform fill would hide.
    for (size_t i = 0; i < size; i++) sent[i] = static_cast<char>('a' + i % 26);
    sender.Send(sent);
    WaitReadFromResult r = io.Run(Wait(c));
    EXPECT_FALSE(r.err);
    EXPECT_EQ(r.data.size(), size);
    // Compared inside EXPECT_TRUE, so a mismatch does not print two strings of up to 65507 bytes.
    EXPECT_TRUE(Text(r.data) == sent);
    EXPECT_EQ(r.addr->String(), sender.Local());
  }
  EXPECT_EQ(TruncatedDatagrams(), dropped);
  c->Close();
}

TEST(ReadDatagramTest, EmptyDatagramIsABufferWithNothingInIt) {
  IoThreads io;
  auto udp = ListenUDP(io, "127.0.0.1");
  Sender sender(io, udp->LocalAddr());
  sender.Send("");
  // Queued behind the empty datagram before the first read, so the test also shows that reading
  // nothing does not consume the next one.
  sender.Send(std::string(30000, 'z'));
  ReceivedDatagram d = io.Run(ReadDatagram(udp));
  EXPECT_FALSE(d.err);
  // The buffer exists although its length is 0. This separates an empty datagram from a failed
  // read, whose buffer is null, as the end of the test checks.
  EXPECT_TRUE(d.data);
  EXPECT_EQ(d.data.Len(), 0u);
  EXPECT_EQ(d.addr->String(), sender.Local());
  d = io.Run(ReadDatagram(udp));
  EXPECT_EQ(d.data.Len(), 30000u);
  udp->Close();
  d = io.Run(ReadDatagram(udp));
  EXPECT_TRUE(Is(d.err, ErrNetClosing)) << d.err.Text();
  EXPECT_FALSE(d.data);
}

TEST(EnhanceUDPConnTest, HonoursTheSocketReadDeadline) {
  IoThreads io;
  auto udp = ListenUDP(io, "127.0.0.1");
  auto c = NewEnhancePacketConn(udp);
  // Set on the wrapper, which passes it to the socket. No datagram is ever sent, so only the
  // deadline can end the wait below.
  EXPECT_FALSE(c->SetReadDeadline(clock::Now() - std::chrono::seconds(1)));
  WaitReadFromResult r = io.Run(Wait(c));
  EXPECT_TRUE(Is(r.err, ErrDeadlineExceeded)) << r.err.Text();
  EXPECT_FALSE(r.put);
  c->Close();
}

TEST(SockaddrToUDPAddrTest, Families) {
  sockaddr_in in{};
  in.sin_family = AF_INET;
  in.sin_port = htons(5353);
  // 0x7f000001 is 127.0.0.1. Port and address are stored in network byte order, hence the
  // conversions.
  in.sin_addr.s_addr = htonl(0x7f000001);
  EXPECT_EQ(SockaddrToUDPAddr(reinterpret_cast<sockaddr*>(&in), sizeof in)->String(), "127.0.0.1:5353");

  sockaddr_in6 in6{};
  in6.sin6_family = AF_INET6;
  in6.sin6_port = htons(53);
  // Bytes fe 80, then zeros up to a final 1, spell fe80::1; scope id 3 becomes the zone "3".
  in6.sin6_addr.s6_addr[0] = 0xfe;
  in6.sin6_addr.s6_addr[1] = 0x80;
  in6.sin6_addr.s6_addr[15] = 1;
  in6.sin6_scope_id = 3;
  auto a = SockaddrToUDPAddr(reinterpret_cast<sockaddr*>(&in6), sizeof in6);
  EXPECT_EQ(a->String(), "[fe80::1%3]:53");
  EXPECT_EQ(a->GetAddrPort()->GetAddr().Zone(), "3");
  in6.sin6_scope_id = 0;
  EXPECT_EQ(SockaddrToUDPAddr(reinterpret_cast<sockaddr*>(&in6), sizeof in6)->String(), "[fe80::1]:53");
  // IPv4 senders on a dual-stack socket keep their 16-byte form.
  sockaddr_in6 mapped{};
  mapped.sin6_family = AF_INET6;
  mapped.sin6_port = htons(80);
  // Ten zero bytes followed by two of 0xff mark an IPv4-mapped address, and the last four bytes
  // hold 10, 0, 0 and 1. The expected text keeps the ::ffff: prefix.
  mapped.sin6_addr.s6_addr[10] = mapped.sin6_addr.s6_addr[11] = 0xff;
  mapped.sin6_addr.s6_addr[12] = 10;
  mapped.sin6_addr.s6_addr[15] = 1;
  EXPECT_EQ(SockaddrToUDPAddr(reinterpret_cast<sockaddr*>(&mapped), sizeof mapped)->String(), "[::ffff:10.0.0.1]:80");

  sockaddr other{};
  other.sa_family = AF_UNIX;
  EXPECT_EQ(SockaddrToUDPAddr(&other, sizeof other), nullptr);
  // The family is still IPv6 here, so the null result can only come from the length.
  EXPECT_EQ(SockaddrToUDPAddr(reinterpret_cast<sockaddr*>(&in6), 8), nullptr);  // short
}

TEST(RefPacketConnTest, HoldsTheOwnerAndKeepsTheAddressedForms) {
  IoThreads io;
  auto owner = std::make_shared<int>(7);
  // Watches the owner's lifetime without extending it.
  std::weak_ptr<int> weak = owner;
  auto plain = std::make_shared<FakePacketConn>();
  auto ref = NewRefPacketConn(plain, owner);
  EXPECT_NE(dynamic_cast<refPacketConn*>(ref.get()), nullptr);
  // A plain connection must not look addressed once wrapped, since callers find out by a cast like
  // this one.
  EXPECT_EQ(dynamic_cast<network::AddrPacketConn*>(ref.get()), nullptr);
  owner.reset();
  // The test has given up its reference, so the wrapper alone now keeps the owner alive.
  EXPECT_FALSE(weak.expired());
  plain->Push(Datagram{Bytes("x"), network::Socksaddr::FromAddrPort(*netip::ParseAddrPort("1.2.3.4:5")), Error()});
  auto r = io.Run(Wait(ref));
  EXPECT_EQ(Text(r.data), "x");
  ref.reset();
  EXPECT_TRUE(weak.expired());

  auto addressed = std::make_shared<FakeAddrPacketConn>();
  auto refSing = NewRefPacketConn(addressed, std::make_shared<int>(1));
  auto* asSing = dynamic_cast<network::AddrPacketConn*>(refSing.get());
  ASSERT_NE(asSing, nullptr);
  addressed->Push(Datagram{Bytes("pkt"), network::Socksaddr{{}, "a.example", 9}, Error()});
  // Works on a raw pointer, which is enough because refSing outlives the blocking Run below.
  auto read = [](network::AddrPacketConn* c) -> awaitable<std::string> {
    buf::Buffer b = buf::NewPacket();
    network::ReadPacketResult r = co_await c->ReadPacket(b);
    co_return Text(b.Bytes()) + "@" + r.destination.String();
  };
  EXPECT_EQ(io.Run(read(asSing)), "pkt@a.example:9");
}

// Writes that take turns on the executor: a second writer inside the wrapped
// connection while the first is still there is an interleaving.
class SlowWriter final : public FakePacketConn, public network::AddrPacketConn {
 public:
  awaitable<IOResult> WriteTo(std::span<const uint8_t> p, AddrPtr) override {
    co_await Enter();
    co_return IOResult{p.size(), Error()};
  }
  awaitable<network::ReadPacketResult> ReadPacket(buf::Buffer&) override { co_return network::ReadPacketResult{}; }
  awaitable<Error> WritePacket(buf::Buffer b, network::Socksaddr) override {
    // The buffer was passed by value and belongs to this call; its contents do not matter, so it
    // goes back before the simulated delay.
    b.Release();
    co_await Enter();
    co_return Error();
  }
  // Atomic, because the writers run on several I/O threads.
  std::atomic<int> overlaps{0};
  std::atomic<int> writes{0};

 private:
  awaitable<void> Enter() {
    // exchange returns the old value, so true means another writer has entered and not yet left.
    // The three yields that follow keep the writer inside long enough for others to run.
    if (inside_.exchange(true)) overlaps++;
    for (int i = 0; i < 3; i++) co_await runtime::Yield();
    inside_.store(false);
    writes++;
  }
  std::atomic<bool> inside_{false};
};

// With `packets` set, even rounds use WritePacket and odd ones WriteTo: 50 rounds give 25 of each.
// The two forms thus compete with each other, which separate locks for each would not survive.
awaitable<void> Writes(EnhancePacketConnPtr c, int n, bool packets) {
  auto to = netip::NewUDPAddr(netip::Addr::IPv4Unspecified(), 1);
  // Lives in the coroutine frame across every co_await, so the span given to WriteTo stays valid
  // until the write is done.
  std::vector<uint8_t> data(8, 1);
  for (int i = 0; i < n; i++) {
    if (packets && i % 2 == 0) {
      auto* s = dynamic_cast<network::AddrPacketConn*>(c.get());
      buf::Buffer b = buf::NewSize(8);
      b.Write(data);
      network::Socksaddr dest{{}, "x", 1};
      co_await s->WritePacket(std::move(b), std::move(dest));
    } else {
      co_await c->WriteTo(data, to);
    }
  }
}

void RunWriters(int writers, int each) {
  IoThreads io(4);
  auto inner = std::make_shared<SlowWriter>();
  auto c = NewThreadSafePacketConn(inner);
  ASSERT_NE(dynamic_cast<threadSafeSingPacketConn*>(c.get()), nullptr);
  // A copier that went around the wrapper and wrote to the inner connection would also go around
  // its serialising.
  EXPECT_FALSE(c->WriterReplaceable());
  std::vector<IoThreads::Pending<bool>> all;
  for (int w = 0; w < writers; w++) {
    // Everything is passed by value, since these coroutines outlive the loop iteration. Writers
    // with an even index mix both write forms: of two writers, the first mixes and the second uses
    // WriteTo only.
    all.push_back(io.Start([](EnhancePacketConnPtr c, int n, bool p) -> awaitable<bool> {
      co_await Writes(c, n, p);
      co_return true;
    }(c, each, w % 2 == 0)));
  }
  // The counters are final only once every writer has finished.
  for (auto& p : all) p.get();
  EXPECT_EQ(inner->overlaps.load(), 0);
  // Also proves that no write was lost: 2 writers of 50 must reach 100.
  EXPECT_EQ(inner->writes.load(), writers * each);
}

TEST(ThreadSafePacketConnTest, TwoWritersNeverInterleave) { RunWriters(2, 50); }

// The same check under more contention: 16 writers share four threads and must complete 3200
// writes.
TEST(ThreadSafePacketConnStress, ManyWritersNeverInterleave) { RunWriters(16, 200); }

}  // namespace
}  // namespace core::packet
