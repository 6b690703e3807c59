// The DNS over QUIC client against a responder on the core's own QUIC listener.
#include "core/dns/doq.h"

#include <gtest/gtest.h>

#include "core/common/network/socket.h"
#include "core/common/runtime/channel.h"
#include "core/component/ca/ca.h"
#include "core/component/ca/catest/catest.h"

namespace core::dns {
namespace {
namespace rt = core::runtime;
using dnsmsg::Msg;

// A DoQ responder on 127.0.0.1: reads each stream to its end, keeps the bytes, and
// answers by `empty` (a zero length) or with one A record.
struct DoQResponder {
  // Must stay declared before leaf, whose initializer signs with it: members are initialized in
  // declaration order.
  catest::Issued root = catest::MakeCA("DoQ Test Root");
  catest::Issued leaf = [this] {
    catest::LeafOptions opt;
    opt.ips = {"127.0.0.1"};
    return catest::MakeLeaf(&root, "doq.test", opt);
  }();
  std::shared_ptr<quic::Listener> listener;
  // Guards streams, which the stream coroutines append to and the tests read.
  std::mutex mu;
  std::vector<std::vector<uint8_t>> streams;
  std::atomic<int> accepted{0};
  bool empty = false;
  // After the first answer the connection is closed with code 0 (an idle close).
  std::atomic<bool> closeAfterAnswer{false};
  // Streams get no answer at all.
  std::atomic<bool> stall{false};

  explicit DoQResponder(bool emptyReply = false) : empty(emptyReply) {
    auto s = std::make_shared<ca::ServerTLSConfig>();
    s->Certificates = {leaf.Pair({})};
    s->NextProtos = {"doq"};
    // Port 0 lets the system pick a free port; the tests get it from Addr().
    auto pc = network::UDPConn::Listen(rt::GetExecutor(), {boost::asio::ip::make_address("127.0.0.1"), 0});
    EXPECT_TRUE(pc.ok());
    auto l = quic::Listener::Listen({*pc}, s, {});
    EXPECT_TRUE(l.ok());
    listener = *l;
    rt::Spawn(Serve());
  }
  ~DoQResponder() { listener->Close(); }
  std::string Addr() const { return listener->Addr()->String(); }

  rt::awaitable<void> Serve() {
    // The local copy keeps the listener alive while Accept is pending, even once the responder
    // itself is gone. Closing the listener makes Accept fail, which ends the loop.
    auto l = listener;
    for (;;) {
      auto c = co_await l->Accept(Background());
      if (!c.ok()) co_return;
      accepted++;
      quic::QuicConnPtr conn = *c;
      rt::Spawn([this, conn]() -> rt::awaitable<void> {
        for (;;) {
          auto st = co_await conn->AcceptStream(Background());
          if (!st.ok()) co_return;
          quic::StreamPtr s = *st;
          // Each stream gets its own coroutine, so a slow or stalled one does not hold up the
          // others on the connection.
          rt::Spawn([this, s, conn]() -> rt::awaitable<void> {
            std::vector<uint8_t> all, buf(4096);
            // Ends on the first read error, normally the EOF after the client's FIN. Bytes
            // delivered along with the error are kept, since they are appended before the check.
            for (;;) {
              auto r = co_await s->Read(buf);
              all.insert(all.end(), buf.begin(), buf.begin() + static_cast<ptrdiff_t>(r.n));
              if (r.err) break;
            }
            {
              // Recorded before any answer and before the stall check, so a test that has its
              // reply, or timed out waiting for one, can count on finding the stream here.
              std::lock_guard lk(mu);
              streams.push_back(all);
            }
            // A zero length is the default answer; it also goes out when the query cannot be
            // unpacked.
            std::vector<uint8_t> out{0, 0};
            if (!empty && all.size() > 2) {
              auto q = Msg::Unpack(std::span(all).subspan(2));
              if (q.ok()) {
                Msg r;
                r.SetReply(*q);
                r.answer.push_back(dnsmsg::NewA(q->question[0].name, 60, *netip::ParseAddr("192.0.2.9")));
                auto p = *r.Pack();
                out = {static_cast<uint8_t>(p.size() >> 8), static_cast<uint8_t>(p.size())};
                out.insert(out.end(), p.begin(), p.end());
              }
            }
            // Leaves without writing or ending the stream, so the client's read stays pending
            // until its context ends.
            if (stall) co_return;
            co_await s->Write(out);
            s->CloseWrite();
            // The exchange clears the flag, so one setting closes one connection. The 50 ms pause
            // gives the answer time to reach the client before the close does.
            if (closeAfterAnswer.exchange(false)) {
              co_await rt::Sleep(std::chrono::milliseconds(50));
              conn->CloseWithError(0, "");
            }
          });
        }
      });
    }
  }
};

Msg DoQQuery(uint16_t id, std::string name = "a.example.") {
  Msg q;
  q.SetQuestion(std::move(name), dnsmsg::TypeA);
  q.id = id;
  return q;
}

class DoQClient : public ::testing::Test {
 protected:
  // Certificates added by a test go into state shared by the whole process; clearing it keeps one
  // test's root from being accepted in the next.
  void TearDown() override { ca::ResetCertificate(); }
};

TEST_F(DoQClient, WireFormAndIdRestored) {
  auto r = rt::RunSync([]() -> rt::awaitable<std::string> {
    DoQResponder resp;
    EXPECT_FALSE(ca::AddCertificate(resp.root.CertPEM()));
    auto c = newDoQ(resp.Addr(), nullptr, {}, nullptr, "");
    // 4660 is 0x1234: both bytes are nonzero, so the zero checks on the wire below would catch an
    // id that was sent unchanged.
    auto got = co_await c->ExchangeContext(Background(), DoQQuery(4660));
    if (!got.ok()) co_return std::string(got.error().Text());
    EXPECT_EQ(got->id, 4660);
    EXPECT_EQ(got->answer.size(), 1u);
    std::lock_guard lk(resp.mu);
    EXPECT_EQ(resp.streams.size(), 1u);
    const auto& w = resp.streams.front();
    // 2-byte length, then the message with id 0; the stream ended after it (FIN).
    EXPECT_EQ((size_t{w[0]} << 8 | w[1]), w.size() - 2);
    EXPECT_EQ(w[2], 0);
    EXPECT_EQ(w[3], 0);
    c->Close();
    co_return std::string();
  }());
  EXPECT_EQ(r, "");
}

TEST_F(DoQClient, EmptyReplyAndTooLargeQuery) {
  auto r = rt::RunSync([]() -> rt::awaitable<std::string> {
    DoQResponder resp(true);
    EXPECT_FALSE(ca::AddCertificate(resp.root.CertPEM()));
    auto c = newDoQ(resp.Addr(), nullptr, {}, nullptr, "");
    auto got = co_await c->ExchangeContext(Background(), DoQQuery(1));
    EXPECT_FALSE(got.ok());
    if (!got.ok()) {
      EXPECT_EQ(std::string(got.error().Text()), "received empty response from " + resp.Addr());
    }
    // Too large: refused before any connection is used.
    const int dials = c->Dials();
    Msg big = DoQQuery(2);
    // With the name written in full a record takes 25 bytes (11 for the name, 14 for the rest), so
    // 3000 of them make 75,000 bytes, above the limit of 65,535.
    for (int i = 0; i < 3000; i++) big.answer.push_back(dnsmsg::NewA("a.example.", 60, *netip::ParseAddr("192.0.2.1")));
    auto tooBig = co_await c->ExchangeContext(Background(), big);
    EXPECT_FALSE(tooBig.ok());
    if (!tooBig.ok()) {
      EXPECT_NE(std::string(tooBig.error().Text()).find("DNS message is too large: "), std::string::npos) << tooBig.error().Text();
    }
    EXPECT_EQ(c->Dials(), dials);
    c->Close();
    co_return std::string();
  }());
  EXPECT_EQ(r, "");
}

// The server closed the kept connection with code 0: the next query fails once on it,
// opens a new connection and succeeds. A query cancelled during its read is not retried.
TEST_F(DoQClient, RetryAfterAnIdleCloseAndNoneAfterCancel) {
  auto r = rt::RunSync([]() -> rt::awaitable<std::string> {
    DoQResponder resp;
    EXPECT_FALSE(ca::AddCertificate(resp.root.CertPEM()));
    auto c = newDoQ(resp.Addr(), nullptr, {}, nullptr, "");
    resp.closeAfterAnswer = true;
    auto first = co_await c->ExchangeContext(Background(), DoQQuery(1));
    EXPECT_TRUE(first.ok());
    // Well past the responder's 50 ms pause, so the close has arrived before the second query
    // starts.
    co_await rt::Sleep(std::chrono::milliseconds(300));
    auto second = co_await c->ExchangeContext(Background(), DoQQuery(2));
    EXPECT_TRUE(second.ok()) << (second.ok() ? "" : second.error().Text());
    // One dial for the first query and one for the replacement, whether the dead connection shows
    // up when the stream is opened or later in the exchange.
    EXPECT_EQ(c->Dials(), 2);

    resp.stall = true;
    // When the 300 ms run out, the pending read fails and the context is done, which stops the
    // retry loop although a connection was open.
    auto [ctx, cancel] = WithTimeout(Background(), std::chrono::milliseconds(300));
    auto third = co_await c->ExchangeContext(ctx, DoQQuery(3));
    cancel();
    EXPECT_FALSE(third.ok());
    EXPECT_EQ(c->Dials(), 2);
    {
      std::lock_guard lk(resp.mu);
      // One stream per query; a retry of the stalled one would have shown up as a fourth stream or
      // a third dial.
      EXPECT_EQ(resp.streams.size(), 3u);
    }
    c->Close();
    co_return std::string();
  }());
  EXPECT_EQ(r, "");
}

TEST_F(DoQClient, ConcurrentFirstQueriesOpenOneConnection) {
  auto r = rt::RunSync([]() -> rt::awaitable<std::string> {
    DoQResponder resp;
    EXPECT_FALSE(ca::AddCertificate(resp.root.CertPEM()));
    auto c = newDoQ(resp.Addr(), nullptr, {}, nullptr, "");
    // Room for all 16 results, so TrySend never finds the channel full and the loop below gets
    // every one.
    auto done = std::make_shared<rt::Channel<bool>>(16);
    for (int i = 0; i < 16; i++) {
      rt::Spawn([c, done, i]() -> rt::awaitable<void> {
        // Ids 100 to 115 are all sent as 0, so matching them shows that each query got its own id
        // back.
        auto got = co_await c->ExchangeContext(Background(), DoQQuery(static_cast<uint16_t>(100 + i)));
        done->TrySend(got.ok() && got->id == 100 + i);
      });
    }
    int ok = 0;
    for (int i = 0; i < 16; i++) {
      auto v = co_await done->Receive(Background());
      if (v.ok() && *v) ok++;
    }
    EXPECT_EQ(ok, 16);
    // The queries that waited for the first dial found its connection on the second look at conn_;
    // the responder's own count confirms it.
    EXPECT_EQ(c->Dials(), 1);
    EXPECT_EQ(resp.accepted.load(), 1);
    c->Close();
    co_return std::string();
  }());
  EXPECT_EQ(r, "");
}

}  // namespace
}  // namespace core::dns
