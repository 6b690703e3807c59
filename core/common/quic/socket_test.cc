// The writer on loopback: a bulk stream leaves in segmented messages unless
// QUIC_GO_DISABLE_GSO says "true"; a packet connection that is not a kernel socket
// gets one datagram per write.
#include <atomic>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <stdlib.h>
#include <sys/socket.h>

#include <boost/asio/ip/udp.hpp>
#include <cstring>
#include <optional>

#include "core/common/network/socket.h"
#include "core/common/quic/endpoint.h"
#include "core/common/runtime/runtime.h"
#include "core/component/ca/catest/catest.h"
#include "core/component/ca/cert_pool.h"
#include "core/component/ca/tls_config.h"

namespace core::quic {
namespace {
namespace rt = core::runtime;

network::PacketConnPtr Loopback() {
  auto pc = network::UDPConn::Listen(rt::GetExecutor(), {boost::asio::ip::make_address("127.0.0.1"), 0});
  return pc.ok() ? network::PacketConnPtr(*pc) : nullptr;
}

// A packet connection of another kind in front of a kernel socket.
class Wrapped final : public network::PacketConn {
 public:
  explicit Wrapped(network::PacketConnPtr in) : in_(std::move(in)) {}
  network::awaitable<network::ReadFromResult> ReadFrom(std::span<uint8_t> p) override { return in_->ReadFrom(p); }
  network::awaitable<network::IOResult> WriteTo(std::span<const uint8_t> p, network::AddrPtr a) override {
    writes++;
    return in_->WriteTo(p, std::move(a));
  }
  Error Close() override { return in_->Close(); }
  network::AddrPtr LocalAddr() const override { return in_->LocalAddr(); }
  Error SetReadDeadline(network::Time t) override { return in_->SetReadDeadline(t); }
  Error SetWriteDeadline(network::Time t) override { return in_->SetWriteDeadline(t); }
  std::atomic<uint64_t> writes{0};  // the driver writes while the test reads

 private:
  network::PacketConnPtr in_;
};

// Sends 2 MiB from a client on `pc` to a listener and returns the client's counters.
struct EcnSeen {
  bool clientValidated = false, serverValidated = false, clientFailed = false;
};
SocketCounters Upload(network::PacketConnPtr pc, std::string& err, EcnSeen* ecn = nullptr) {
  auto root = catest::MakeCA("Quic Socket Root");
  auto leaf = catest::MakeLeaf(&root, "example.test");
  auto stls = std::make_shared<ca::ServerTLSConfig>();
  stls->Certificates = {leaf.Pair({})};
  stls->NextProtos = {"t"};
  auto ctls = std::make_shared<ca::TLSConfig>();
  ctls->ServerName = "example.test";
  ctls->RootCAs = ca::CertPool::New();
  ctls->RootCAs->AddCert(root.cert);
  ctls->NextProtos = {"t"};
  auto l = Listener::Listen({Loopback()}, stls, Config{});
  if (!l.ok()) {
    err = l.error().Text();
    return {};
  }
  SocketCounters out;
  err = rt::RunSync([&]() -> rt::awaitable<std::string> {
    Config config;
    auto c = co_await Dial(Background(), pc, (*l)->Addr(), ctls, config);
    if (!c.ok()) co_return std::string(c.error().Text());
    auto s = co_await (*l)->Accept(Background());
    if (!s.ok()) co_return std::string(s.error().Text());
    auto st = co_await (*c)->OpenStreamSync(Background());
    if (!st.ok()) co_return std::string(st.error().Text());
    constexpr size_t kSize = 2 << 20;
    // Written beside the reads: the window is smaller than the whole.
    StreamPtr writer = *st;
    rt::Spawn([writer]() -> rt::awaitable<void> {
      std::vector<uint8_t> data(kSize, 5);
      co_await writer->Write(data);
      writer->CloseWrite();
    });
    auto in = co_await (*s)->AcceptStream(Background());
    if (!in.ok()) co_return std::string(in.error().Text());
    size_t got = 0;
    std::vector<uint8_t> buf(65536);
    for (;;) {
      auto r = co_await (*in)->Read(buf);
      got += r.n;
      if (r.err) break;
    }
    out = (*c)->SocketStats();
    if (ecn) {
      ecn->clientValidated = (*c)->Core().ECNValidated();
      ecn->clientFailed = (*c)->Core().ECNFailed();
      ecn->serverValidated = (*s)->Core().ECNValidated();
    }
    (*c)->CloseWithError(0, "");
    co_return got == kSize ? std::string() : "moved " + std::to_string(got);
  }());
  (*l)->Close();
  return out;
}

TEST(QuicSocket, SegmentedSendsFollowTheSwitchAndTheSocketKind) {
  struct Case {
    const char* name;
    const char* env;  // nullptr: unset
    bool wrapped;
    bool segmented;
  } cases[] = {
      {"true", "true", false, false}, {"unset", nullptr, false, true}, {"TRUE", "TRUE", false, false},
      {"false", "false", false, true},     {"1", "1", false, false},       {"yes (not a true)", "yes", false, true},
      {"another packet connection", nullptr, true, false},
  };
  {
    ::unsetenv("QUIC_GO_DISABLE_GSO");
    PacketWriter probe(Loopback());
    if (!probe.Segmenting()) GTEST_SKIP() << "the kernel does not segment UDP (UDP_SEGMENT)";
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.env) {
      ::setenv("QUIC_GO_DISABLE_GSO", c.env, 1);
    } else {
      ::unsetenv("QUIC_GO_DISABLE_GSO");
    }
    auto pc = Loopback();
    std::shared_ptr<Wrapped> wrapped;
    if (c.wrapped) pc = wrapped = std::make_shared<Wrapped>(pc);
    std::string err;
    SocketCounters n = Upload(pc, err);
    ASSERT_EQ(err, "");
    EXPECT_GT(n.Datagrams, 1000u);
    if (c.segmented) {
      EXPECT_GT(n.SegmentedSends, 0u);
      EXPECT_LT(n.SystemCalls, n.Datagrams);
    } else {
      EXPECT_EQ(n.SegmentedSends, 0u);
      EXPECT_EQ(n.Segments, 0u);
    }
    if (c.wrapped) EXPECT_EQ(n.SystemCalls, n.Datagrams);
    // One write per datagram (the close, after the counters were read, adds one).
    if (wrapped) {
      EXPECT_GE(wrapped->writes.load(), n.Datagrams);
      EXPECT_LE(wrapped->writes.load(), n.Datagrams + 1);
    }
  }
  ::unsetenv("QUIC_GO_DISABLE_GSO");
}

TEST(QuicSocket, SwitchesReadTrueForms) {
  for (const char* v : {"true", "1", "t", "T", "TRUE", "True"}) {
    ::setenv("QUIC_GO_DISABLE_ECN", v, 1);
    EXPECT_TRUE(ReadSocketSwitches().DisableECN) << v;
  }
  for (const char* v : {"false", "0", "", "yes", "on"}) {
    ::setenv("QUIC_GO_DISABLE_ECN", v, 1);
    EXPECT_FALSE(ReadSocketSwitches().DisableECN) << v;
  }
  ::unsetenv("QUIC_GO_DISABLE_ECN");
  EXPECT_FALSE(ReadSocketSwitches().DisableECN);
}

// A segmented train read back through the reader: every datagram intact and in
// order, cut out of coalesced messages (UDP_GRO), each with the ECN codepoint the
// sender's TOS byte carried unless QUIC_GO_DISABLE_ECN is set.
TEST(QuicSocket, ReaderCutsCoalescedMessagesAndReadsTheCodepoint) {
  for (bool ecnOff : {false, true}) {
    SCOPED_TRACE(ecnOff ? "ECN off" : "ECN on");
    if (ecnOff) {
      ::setenv("QUIC_GO_DISABLE_ECN", "true", 1);
    } else {
      ::unsetenv("QUIC_GO_DISABLE_ECN");
    }
    auto a = Loopback(), b = Loopback();
    ASSERT_TRUE(a && b);
    static_cast<network::UDPConn*>(a.get())->WithFd([](int fd) {
      int tos = 2;  // ECT(0)
      ::setsockopt(fd, IPPROTO_IP, IP_TOS, &tos, sizeof tos);
    });
    PacketWriter w(a);
    PacketReader r(b);
    std::vector<Bytes> train;
    for (int i = 0; i < 40; ++i) train.push_back(Bytes(i == 39 ? 300 : 1200, static_cast<uint8_t>(i)));
    std::vector<Bytes> got;
    ReadCounters rc;
    rt::RunSync([&]() -> rt::awaitable<void> {
      co_await w.Write(train, b->LocalAddr());
      while (got.size() < train.size()) {
        if (co_await r.Read()) break;
        for (const ReceivedDatagram& d : r.Batch()) {
          got.emplace_back(d.Data.begin(), d.Data.end());
          EXPECT_EQ(d.From->String(), a->LocalAddr()->String());
        }
      }
      rc = r.Counters();
    }());
    EXPECT_EQ(got, train);
    if (w.Segmenting()) {
      EXPECT_GT(w.Counters().SegmentedSends, 0u);
      EXPECT_GT(rc.Coalesced, 0u);  // the kernel kept them together: cut here
    }
    EXPECT_LT(rc.SystemCalls, 40u);
    EXPECT_EQ(rc.ECN[2], ecnOff ? 0u : 40u);
    EXPECT_EQ(rc.ECN[0], ecnOff ? 40u : 0u);
    a->Close();
    b->Close();
  }
  ::unsetenv("QUIC_GO_DISABLE_ECN");
}

// Control data as the kernel writes it, and broken forms: the parser takes what is
// whole and stops at the first entry that is not.
TEST(QuicSocket, ReceiveControlParsing) {
  auto entry = [](int level, int type, const void* data, size_t len) {
    Bytes b(CMSG_SPACE(len), 0);
    cmsghdr h{};
    h.cmsg_len = CMSG_LEN(len);
    h.cmsg_level = level;
    h.cmsg_type = type;
    std::memcpy(b.data(), &h, sizeof h);
    std::memcpy(b.data() + CMSG_LEN(0), data, len);
    return b;
  };
  int seg = 1200, tclass = 3;
  uint8_t tos = 0x02;
  Bytes both = entry(SOL_UDP, 104, &seg, sizeof seg);
  Bytes t = entry(IPPROTO_IP, IP_TOS, &tos, 1);
  both.insert(both.end(), t.begin(), t.end());
  struct Case {
    const char* name;
    Bytes control;
    size_t segment;
    bool hasTos;
    uint8_t tos;
  } cases[] = {
      {"segment size and TOS", both, 1200, true, 2},
      {"IPv6 traffic class", entry(IPPROTO_IPV6, IPV6_TCLASS, &tclass, sizeof tclass), 0, true, 3},
      {"empty", {}, 0, false, 0},
      {"cut short", Bytes(both.begin(), both.begin() + 10), 0, false, 0},
      {"a length past the end", [&] {
         Bytes b = both;
         cmsghdr h;
         std::memcpy(&h, b.data(), sizeof h);
         h.cmsg_len = 4096;
         std::memcpy(b.data(), &h, sizeof h);
         return b;
       }(), 0, false, 0},
      {"a zero length", Bytes(64, 0), 0, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ReceiveControl rc = ParseReceiveControl(c.control);
    EXPECT_EQ(rc.SegmentSize, c.segment);
    EXPECT_EQ(rc.HasTOS, c.hasTos);
    EXPECT_EQ(rc.TOS, c.tos);
  }
}

// ECN on loopback, which keeps the TOS byte: both ends mark, the peer's counts
// validate it, and the sender's counters show the marked datagrams; with
// QUIC_GO_DISABLE_ECN=true nothing is marked and nothing validated.
TEST(QuicSocket, EcnValidatesOnLoopbackAndFollowsTheSwitch) {
  for (bool off : {false, true}) {
    SCOPED_TRACE(off ? "QUIC_GO_DISABLE_ECN=true" : "unset");
    if (off) {
      ::setenv("QUIC_GO_DISABLE_ECN", "true", 1);
    } else {
      ::unsetenv("QUIC_GO_DISABLE_ECN");
    }
    std::string err;
    EcnSeen seen;
    SocketCounters n = Upload(Loopback(), err, &seen);
    ASSERT_EQ(err, "");
    if (off) {
      EXPECT_EQ(n.ECNMarked, 0u);
      EXPECT_FALSE(seen.clientValidated);
      EXPECT_FALSE(seen.serverValidated);
    } else {
      EXPECT_GT(n.ECNMarked, 1000u);
      EXPECT_TRUE(seen.clientValidated);
      EXPECT_TRUE(seen.serverValidated);
    }
    EXPECT_FALSE(seen.clientFailed);
  }
  ::unsetenv("QUIC_GO_DISABLE_ECN");
}

// A peer that acknowledges marked packets without ECN counts (a path that bleaches
// the codepoint) fails the validation: marking stops for good.
TEST(QuicConnectionEcn, AcksWithoutCountsFailTheValidation) {
  TransportParameters peer;
  peer.InitialMaxData = 1 << 20;
  peer.InitialMaxStreamDataBidiRemote = 1 << 20;
  peer.InitialMaxStreamsBidi = 4;
  Config config;
  config.DisablePathMTUDiscovery = true;
  MonoTime now = 1'000'000'000;
  auto c = Connection::Established(config, false, peer, now);
  c->EnableECN();
  auto id = c->OpenStream(true);
  ASSERT_TRUE(id.ok());
  ASSERT_TRUE(c->Write(*id, Bytes(5000, 1)).ok());
  uint8_t ecn = 0;
  int marked = 0, sent = 0;
  for (Bytes d = c->Send(now, ecn); !d.empty(); d = c->Send(now, ecn)) {
    sent++;
    marked += ecn == 2 ? 1 : 0;
  }
  ASSERT_GT(sent, 0);
  EXPECT_EQ(marked, sent);
  Frame ack;
  ack.Type = FrameType::kAck;
  ack.Ranges = {{0, static_cast<uint64_t>(sent - 1)}};
  Bytes payload;
  AppendFrame(payload, ack);
  c->ReceiveFrames(payload, now + 10 * kMillisecond);
  EXPECT_TRUE(c->ECNFailed());
  ASSERT_TRUE(c->Write(*id, Bytes(3000, 2)).ok());
  for (Bytes d = c->Send(now, ecn); !d.empty(); d = c->Send(now, ecn)) EXPECT_EQ(ecn, 0);
}

}  // namespace
}  // namespace core::quic
