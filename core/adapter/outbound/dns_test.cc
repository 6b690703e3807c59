// The DNS outbound: queries written to its packet flows and streams are answered
// by the installed DNS service, SERVFAIL without one; oversized queries are dropped.
#include <gtest/gtest.h>

#include "core/adapter/outbound/dns.h"
#include "core/common/dnsmsg/dnsmsg.h"
#include "core/common/runtime/runtime.h"
#include "core/component/resolver/resolver.h"
#include "tests/support/dns_query.h"

namespace core::outbound {
namespace dns_test {

namespace rt = core::runtime;

using testsupport::QueryOf;

// A well-formed query of exactly n bytes.
std::vector<uint8_t> QueryOfSize(size_t n, uint16_t id) { return testsupport::QueryOfSize("pad.example.", n, id); }

// Answers every A question with 10.0.0.<id & 0xff>.
class FixedService final : public resolver::Service {
 public:
  rt::awaitable<Result<dnsmsg::Msg>> ServeMsg(Context, dnsmsg::Msg q) override {
    dnsmsg::Msg r;
    r.SetReply(q);
    r.id = 0;  // the relay makes it a reply to the query
    r.answer.push_back(
        dnsmsg::NewA(q.question[0].name, 60, netip::Addr::From4({10, 0, 0, static_cast<uint8_t>(q.id & 0xff)})));
    co_return r;
  }
};

class DnsOutbound : public ::testing::Test {
 protected:
  // The service slot is shared by the whole process, so a FixedService left in it would answer the
  // queries of the test that expects SERVFAIL.
  void TearDown() override { resolver::CoreDNSService.Store(nullptr); }
  static std::shared_ptr<Dns> Make() {
    DnsOption o;
    o.Name = "dns-out";
    return NewDnsWithOption(o);
  }
  static constant::PacketConnPtr Listen(const std::shared_ptr<Dns>& d, constant::MetadataPtr m) {
    auto pc = rt::RunSync(d->ListenPacketContext(Background(), std::move(m)));
    // The ASSERT macros return without a value and do not compile in this function, so a failure
    // is recorded and nullptr returned instead.
    EXPECT_TRUE(pc.ok());
    return pc ? *pc : nullptr;
  }
  // DstIP is left unset, so the outbound has to fill one in when the flow opens.
  static std::shared_ptr<constant::Metadata> Flow() {
    auto m = std::make_shared<constant::Metadata>();
    m->Host = "dns.example";
    m->DstPort = 53;
    return m;
  }
  static size_t Write(const constant::PacketConnPtr& pc, const std::vector<uint8_t>& q) {
    auto to = netip::NewUDPAddr(netip::Addr::From4({198, 51, 100, 1}), 53);
    auto r = rt::RunSync(pc->WriteTo(q, to));
    EXPECT_TRUE(r.err.IsNil()) << r.err.Text();
    return r.n;
  }
  static Result<dnsmsg::Msg> Read(const constant::PacketConnPtr& pc) {
    // Larger than the 2048-byte limit on queued answers, so ReadFrom does not have to cut one
    // short.
    std::vector<uint8_t> b(4096);
    auto r = rt::RunSync(pc->ReadFrom(b));
    if (r.err) return r.err;
    // An answer carries the address its query was written to, so this text must match the constant
    // in Write.
    EXPECT_EQ(r.addr->String(), "198.51.100.1:53");
    return dnsmsg::Msg::Unpack(std::span(b.data(), r.n));
  }
};

TEST_F(DnsOutbound, IdentityAndJSON) {
  auto d = Make();
  EXPECT_EQ(d->Name(), "dns-out");
  EXPECT_EQ(d->Type().String(), "Dns");
  EXPECT_TRUE(d->SupportUDP());
  EXPECT_EQ(d->Addr(), "");
  // The first literal ends with the quote that opens the id, and the last begins with the one that
  // closes it.
  EXPECT_EQ(*d->MarshalJSON(), R"({"type":"Dns","id":")" + d->Id() + R"("})");
}

TEST_F(DnsOutbound, FlowWithoutAddressGetsTheMarkerAddress) {
  auto d = Make();
  auto m = Flow();
  auto pc = Listen(d, m);
  // The outbound writes into the metadata object it was given, so the change shows in the caller's
  // m.
  EXPECT_EQ(m->DstIP.String(), "127.0.0.2");
  EXPECT_EQ(pc->LocalAddr()->Network(), "dns-out");
  EXPECT_EQ(pc->LocalAddr()->RawAddr()->String(), "127.0.0.1:53");
  EXPECT_EQ(pc->Chains(), constant::Chain{"dns-out"});
  pc->Close();
}

TEST_F(DnsOutbound, WithoutServiceEveryQueryGetsServfailWithItsId) {
  auto pc = Listen(Make(), Flow());
  // The two bytes of the id differ, so a swapped byte order would show up below as 0x3412.
  EXPECT_EQ(Write(pc, QueryOf("a.example.", 0x1234)), QueryOf("a.example.", 0x1234).size());
  auto r = Read(pc);
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(r->id, 0x1234);
  EXPECT_TRUE(r->response);
  EXPECT_EQ(r->rcode, dnsmsg::RcodeServerFailure);
  pc->Close();
}

TEST_F(DnsOutbound, QueriesUpTo2048BytesAreAnsweredLongerOnesDropped) {
  resolver::CoreDNSService.Store(std::make_shared<FixedService>());
  auto pc = Listen(Make(), Flow());
  // The ids tell the answers apart: the long query is written first with id 1, yet the reads below
  // must yield 2 and then 3.
  const auto tooLong = QueryOfSize(2049, 1);
  const auto longest = QueryOfSize(2048, 2);
  ASSERT_EQ(tooLong.size(), 2049u);
  ASSERT_EQ(longest.size(), 2048u);
  // Dropped, but reported written in full.
  EXPECT_EQ(Write(pc, tooLong), 2049u);
  EXPECT_EQ(Write(pc, longest), 2048u);
  auto r = Read(pc);
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(r->id, 2);
  ASSERT_EQ(r->answer.size(), 1u);
  EXPECT_EQ(r->answer[0].String(), "pad.example.\t60\tIN\tA\t10.0.0.2");
  // The next answer is that of the next query: the long one never comes.
  Write(pc, QueryOf("b.example.", 3));
  r = Read(pc);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->id, 3);
  pc->Close();
}

TEST_F(DnsOutbound, ClosedFlowRefusesWritesAndEndsReads) {
  auto pc = Listen(Make(), Flow());
  // A query whose answer waits in the queue when the flow closes gives its buffer back.
  Write(pc, QueryOf("a.example.", 1));
  // The queue holds one answer; while the first is unread, the task of the other query waits to
  // send until Close cancels the flow's context.
  Write(pc, QueryOf("b.example.", 2));
  EXPECT_TRUE(pc->Close().IsNil());
  // Close may be repeated: it cancels the same context again and still returns no error.
  EXPECT_TRUE(pc->Close().IsNil());
  auto to = netip::NewUDPAddr(netip::Addr::From4({198, 51, 100, 1}), 53);
  auto w = rt::RunSync(pc->WriteTo(QueryOf("c.example.", 3), to));
  EXPECT_EQ(w.err.Text(), "use of closed network connection");
  std::vector<uint8_t> b(512);
  EXPECT_EQ(rt::RunSync(pc->ReadFrom(b)).err.Text(), "use of closed network connection");
}

TEST_F(DnsOutbound, StreamAnswersLengthPrefixedQueriesInOrder) {
  resolver::CoreDNSService.Store(std::make_shared<FixedService>());
  auto d = Make();
  auto c = rt::RunSync(d->DialContext(Background(), Flow()));
  ASSERT_TRUE(c.ok());
  auto conn = *c;
  EXPECT_EQ(conn->Chains(), constant::Chain{"dns-out"});
  auto run = [conn]() -> rt::awaitable<std::vector<uint16_t>> {
    std::vector<uint8_t> out;
    for (uint16_t id : {7, 9}) {
      auto q = QueryOf("s.example.", id);
      // The length goes high byte first: a 300-byte query would be preceded by 0x01 0x2c. Both
      // queries share one buffer, so the server has to split them by these lengths.
      out.push_back(static_cast<uint8_t>(q.size() >> 8));
      out.push_back(static_cast<uint8_t>(q.size()));
      out.insert(out.end(), q.begin(), q.end());
    }
    // A pipe write waits for the reader, and the server answers the first query
    // before it reads the second: write from a task of its own.
    rt::Spawn([conn, out]() -> rt::awaitable<void> {
      auto w = co_await conn->Write(out);
      EXPECT_TRUE(w.err.IsNil());
    });
    std::vector<uint16_t> ids;
    for (int i = 0; i < 2; ++i) {
      uint8_t len[2];
      size_t got = 0;
      // A stream read may return fewer bytes than asked for, so even the two length bytes are
      // gathered in a loop.
      while (got < 2) {
        auto r = co_await conn->Read(std::span(len + got, 2 - got));
        // A failed or empty read returns the ids found so far, so the final comparison fails
        // instead of this loop spinning.
        if (r.err || r.n == 0) co_return ids;
        got += r.n;
      }
      // Length bytes 0x01 0x2c give 256 + 44 = 300.
      std::vector<uint8_t> msg((static_cast<size_t>(len[0]) << 8) | len[1]);
      got = 0;
      while (got < msg.size()) {
        auto r = co_await conn->Read(std::span(msg).subspan(got));
        if (r.err || r.n == 0) co_return ids;
        got += r.n;
      }
      auto m = dnsmsg::Msg::Unpack(msg);
      if (m) ids.push_back(m->id);
    }
    co_return ids;
  };
  EXPECT_EQ(rt::RunSync(run()), (std::vector<uint16_t>{7, 9}));
  // The serving task runs under the background context, so closing this end is what lets it
  // finish.
  conn->Close();
}

}  // namespace dns_test
}  // namespace core::outbound
