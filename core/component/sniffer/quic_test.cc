/*
 * Drives the sniffer through a Flow, which wraps a FakeSender and records the hosts handed to the
 * replace callback. The tests build ClientHellos, seal them into Initial packets and check whether
 * the sniff is still open, which name it found and what the fake sender received. They cover key
 * derivation, split, overlapping and missing CRYPTO data, a table of refused and ignored
 * datagrams, the three-second limit under a fake clock, and sends racing with DoSniff and Close.
 */
#include "core/component/sniffer/quic.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "core/common/clock/clock.h"
#include "core/common/network/conn.h"
#include "core/common/runtime/runtime.h"
#include "core/component/sniffer/testing.h"
#include "core/component/sniffer/testing_quic.h"
#include "core/component/sniffer/testing_sender.h"

namespace core::sniffer {
namespace {

using testing::BuildClientHello;
using testing::FakeSender;
using testing::Frames;
using testing::HelloOptions;
using testing::Hex;
using testing::kRfcDcid;
using testing::PacketOpts;
using testing::Seal;

// RFC 9001, appendix A.1: the client's Initial keys for that connection ID.
TEST(QuicKeys, PublishedVersion1Values) {
  auto k = DeriveInitialKeys(kQuicVersion1, kRfcDcid);
  ASSERT_TRUE(k.ok());
  EXPECT_EQ(std::vector<uint8_t>(k->key.begin(), k->key.end()), Hex("1f369613dd76d5467730efcbe3b1a22d"));
  EXPECT_EQ(std::vector<uint8_t>(k->iv.begin(), k->iv.end()), Hex("fa044b2f42a3fd3b46fb255c"));
  EXPECT_EQ(std::vector<uint8_t>(k->hp.begin(), k->hp.end()), Hex("9f50449e04a0e810283a1e9933adedd2"));
  auto d29 = DeriveInitialKeys(kQuicDraft29, kRfcDcid);
  ASSERT_TRUE(d29.ok());
  // The draft has its own salt, so the same connection ID must give another key.
  EXPECT_NE(d29->key, k->key);
  EXPECT_TRUE(Is(DeriveInitialKeys(0x6b3343cf, kRfcDcid).error(), ErrNotQUIC));  // version 2
}

// Sends each datagram through a fresh wrapper; returns it with the fake.
struct Flow {
  std::shared_ptr<FakeSender> inner = std::make_shared<FakeSender>();
  std::vector<std::string> replaced;
  std::shared_ptr<quicPacketSender> sender;
  // The callback captures this, so a Flow must stay where it was built. The local sniffer may go,
  // as the wrapper keeps only the sender and the callback.
  Flow() {
    QuicSniffer sniffer(Ports{});
    auto wrapped = sniffer.WrapperSender(inner, [this](const constant::MetadataPtr& m, const std::string& host) {
      replaced.push_back(host);
      m->Host = host;
    });
    sender = std::dynamic_pointer_cast<quicPacketSender>(wrapped);
  }
  void Send(std::vector<uint8_t> datagram) { runtime::RunSync(sender->Send(testing::Datagram(std::move(datagram)))); }
};

TEST(QuicSniffer, WholeClientHelloInOneInitial) {
  Flow f;
  const auto hello = BuildClientHello({.sni = "quic.example"});
  // The ACK and PING around the CRYPTO frame must be stepped over without ending the sniff.
  f.Send(Seal(Frames().Ack().Crypto(0, hello).Ping()));
  EXPECT_TRUE(f.sender->Closed());
  EXPECT_EQ(f.sender->SniffResult(), "quic.example");
  auto md = std::make_shared<constant::Metadata>();
  Error err = runtime::RunSync(f.sender->DoSniff(md));  // returns at once: no clock moves
  EXPECT_TRUE(err.IsNil());
  EXPECT_EQ(md->Host, "quic.example");
  EXPECT_EQ(f.inner->doSniffCalls, 1);
  EXPECT_EQ(f.inner->sent.size(), 1u);
}

TEST(QuicSniffer, SplitClientHelloInEitherOrder) {
  HelloOptions opts{.sni = "split.example"};
  const auto hello = BuildClientHello(opts);
  const size_t half = hello.size() / 2;
  // In reverse order the stored range starts at half rather than 0, so nothing is assembled until
  // the other half arrives.
  const auto first = Seal(Frames().Crypto(0, std::span(hello).first(half)), {.pn = 0});
  const auto second = Seal(Frames().Crypto(half, std::span(hello).subspan(half)), {.pn = 1});
  for (bool reversed : {false, true}) {
    SCOPED_TRACE(reversed);
    Flow f;
    f.Send(reversed ? second : first);
    EXPECT_FALSE(f.sender->Closed());
    f.Send(reversed ? first : second);
    EXPECT_TRUE(f.sender->Closed());
    EXPECT_EQ(f.sender->SniffResult(), "split.example");
    EXPECT_EQ(f.inner->sent.size(), 2u);
  }
}

TEST(QuicSniffer, OverlappingCryptoFramesMerge) {
  const auto hello = BuildClientHello({.sni = "overlap.example"});
  Flow f;
  // The ranges go from [0,60) and [40,70) to [0,70); the second datagram then adds [70,end), which
  // only touches, and [10,20), which lies inside, leaving one range from 0.
  f.Send(Seal(Frames().Crypto(0, std::span(hello).first(60)).Crypto(40, std::span(hello).subspan(40, 30))));
  f.Send(Seal(Frames().Crypto(70, std::span(hello).subspan(70)).Crypto(10, std::span(hello).subspan(10, 10))));
  EXPECT_EQ(f.sender->SniffResult(), "overlap.example");
}

TEST(QuicSniffer, OneByteGapIsNotAssembled) {
  const auto hello = BuildClientHello();
  Flow f;
  // Byte 50 is missing, so [0,50) and [51,end) remain two ranges and TryAssemble leaves the sniff
  // open.
  f.Send(Seal(Frames().Crypto(0, std::span(hello).first(50)).Crypto(51, std::span(hello).subspan(51))));
  EXPECT_FALSE(f.sender->Closed());
  EXPECT_FALSE(f.sender->SniffResult());
}

TEST(QuicSniffer, DatagramOutcomes) {
  const auto hello = BuildClientHello();
  std::vector<uint8_t> shortHeader = Seal(Frames().Ping());
  shortHeader[0] &= 0x7f;
  std::vector<uint8_t> noFixedBit = Seal(Frames().Ping());
  noFixedBit[0] &= 0xbf;
  std::vector<uint8_t> tampered = Seal(Frames().Crypto(0, hello));
  // One flipped bit at the end leaves the header readable, so the failure comes from the
  // decryption.
  tampered[tampered.size() - 1] ^= 1;
  std::vector<uint8_t> cut = Seal(Frames().Crypto(0, hello));
  // The length field now points past the end of the datagram, which is refused before any
  // decryption.
  cut.resize(cut.size() - 10);
  struct Case {
    const char* name;
    std::vector<uint8_t> datagram;
    Error err;  // nil: accepted
    bool open;  // the sniff is still open afterwards
    // Used where the error object is private to quic.cc and can be compared only by its text.
    std::string errText = {};
  };
  // Some cases hang on exact bytes. "too short for a sample" has its packet number at offset 10
  // and so needs 30 bytes, but has 13. In "frame runs past end" 0x40 announces a two-byte integer
  // with one byte left, and pad 0 keeps padding from supplying the other. "crypto beyond 16384"
  // would end at 16388. The close frame's 0x02 is the length of "hi".
  const std::vector<Case> cases = {
      {"empty", {}, ErrNotQUIC, false},
      {"short header", shortHeader, ErrNotQUICInitial, false},
      {"fixed bit clear", noFixedBit, ErrNotQUICInitial, false},
      {"version 2", Seal(Frames().Ping(), {.version = 0x6b3343cf}), ErrNotQUIC, false},
      {"draft 29", Seal(Frames().Ping(), {.version = kQuicDraft29}), {}, true},
      {"handshake packet ignored", Seal(Frames().Ping(), {.type = 2}), {}, true},
      {"zero-length connection id", {0xc0, 0, 0, 0, 1, 0, 0, 0}, ErrNotQUIC, false},
      {"truncated version", {0xc0, 0, 0}, ErrNotQUIC, false},
      {"too short for a sample", {0xc0, 0, 0, 0, 1, 1, 9, 0, 0, 0x10, 1, 2, 3}, ErrNotQUIC, false},
      {"cut packet", cut, ErrNotQUIC, false},
      {"authentication fails", tampered, {}, false, "cipher: message authentication failed"},
      {"unknown frame", Seal(Frames().Raw({0x08, 0x00})), ErrNotQUICInitial, false},
      {"frame runs past end", Seal(Frames().Raw({0x06, 0x00, 0x40}), {.pad = 0}), ErrUnexpectedEOF, false},
      {"crypto beyond 16384", Seal(Frames().Crypto(16380, std::span(hello).first(8))), network::ErrShortBuffer, false},
      {"connection close", Seal(Frames().Raw({0x1c, 0x00, 0x06, 0x02, 'h', 'i'})), {}, true},
      {"coalesced packet ignored", Seal(Frames().Ping(), {.trailing = {0xff, 0xff}}), {}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Flow f;
    // Called directly, ReadQuicData reports the error but doesn't end the sniff; Send does that,
    // so the same flow can take the datagram again below.
    Error err = f.sender->ReadQuicData(c.datagram);
    if (!c.errText.empty()) {
      EXPECT_EQ(err.Text(), c.errText);
    } else if (c.err.IsNil()) {
      EXPECT_TRUE(err.IsNil()) << err.Text();
    } else {
      EXPECT_TRUE(Is(err, c.err)) << err.Text();
    }
    // Through Send: the sniff ends on an error, and the datagram always goes on.
    f.Send(c.datagram);
    EXPECT_EQ(f.sender->Closed(), !c.open);
    ASSERT_EQ(f.inner->sent.size(), 1u);
    EXPECT_EQ(f.inner->sent[0], c.datagram);
  }
}

TEST(QuicSniffer, HalfAClientHelloTimesOutAfterThreeSeconds) {
  clock::FakeClock fake;
  clock::ScopedClock use(&fake);
  const auto hello = BuildClientHello();
  Flow f;
  f.Send(Seal(Frames().Crypto(0, std::span(hello).first(hello.size() / 2))));
  auto md = std::make_shared<constant::Metadata>();
  auto done = runtime::SpawnFuture(runtime::GetExecutor(), f.sender->DoSniff(md));
  // Time may move only after DoSniff has set its timer; an earlier advance would not count towards
  // the three seconds.
  ASSERT_TRUE(fake.WaitForTimers(1));
  fake.Advance(std::chrono::milliseconds(2999));
  // A short wait in real time, to show that 2999 ms are not enough.
  EXPECT_EQ(done.wait_for(std::chrono::milliseconds(20)), std::future_status::timeout);
  fake.Advance(std::chrono::milliseconds(1));
  EXPECT_TRUE(done.get().IsNil());
  EXPECT_TRUE(f.sender->Closed());
  EXPECT_TRUE(md->Host.empty());
  EXPECT_TRUE(f.replaced.empty());
  EXPECT_EQ(f.inner->doSniffCalls, 1);
  // After the sniff, datagrams are only forwarded.
  f.Send(Seal(Frames().Crypto(hello.size() / 2, std::span(hello).subspan(hello.size() / 2))));
  EXPECT_FALSE(f.sender->SniffResult());
  EXPECT_EQ(f.inner->sent.size(), 2u);
}

TEST(QuicSniffer, CloseEndsTheSniffAndTheInnerSender) {
  Flow f;
  const auto hello = BuildClientHello();
  // Leaves the hello incomplete so that Close, not assembly, ends the sniff.
  f.Send(Seal(Frames().Crypto(0, std::span(hello).first(30))));
  f.sender->Close();
  EXPECT_TRUE(f.sender->Closed());
  EXPECT_EQ(f.inner->closeCalls, 1);
  auto md = std::make_shared<constant::Metadata>();
  EXPECT_TRUE(runtime::RunSync(f.sender->DoSniff(md)).IsNil());  // no wait once ended
  EXPECT_TRUE(md->Host.empty());
}

// Datagrams from several tasks while the setup task waits in DoSniff and the
// flow is closed from a third side: every datagram is forwarded, the sniff
// ends once, and the result (when found) is the right name.
TEST(QuicSniffer, ConcurrentSendDoSniffAndClose) {
  const auto hello = BuildClientHello({.sni = "race.example"});
  // The last part also takes the remainder of the division.
  const size_t third = hello.size() / 3;
  const std::vector<std::vector<uint8_t>> parts = {
      Seal(Frames().Crypto(0, std::span(hello).first(third))),
      Seal(Frames().Crypto(third, std::span(hello).subspan(third, third))),
      Seal(Frames().Crypto(2 * third, std::span(hello).subspan(2 * third))),
  };
  for (int round = 0; round < 20; ++round) {
    Flow f;
    auto md = std::make_shared<constant::Metadata>();
    auto sniffed = runtime::SpawnFuture(runtime::GetExecutor(), f.sender->DoSniff(md));
    std::vector<std::thread> senders;
    for (int t = 0; t < 3; ++t) {
      senders.emplace_back([&, t] {
        // Each thread starts at another part and wraps round, so thread 1 sends 1, 2, 0, 1, 2:
        // every thread delivers the whole hello, in its own order.
        for (int k = 0; k < 5; ++k) f.Send(parts[(t + k) % 3]);
      });
    }
    std::thread closer([&] {
      // Only odd rounds close early, so even rounds let the hello complete.
      if (round % 2 == 1) f.sender->Close();
    });
    for (auto& t : senders) t.join();
    closer.join();
    // Ends a sniff that is still waiting, so get returns without the three-second timeout.
    f.sender->Close();
    EXPECT_TRUE(sniffed.get().IsNil());
    EXPECT_EQ(f.inner->sent.size(), 15u);
    // In odd rounds Close may win, and then there is no name to compare.
    if (auto name = f.sender->SniffResult()) {
      EXPECT_EQ(*name, "race.example");
    }
    // Read after get, when DoSniff no longer touches md.
    if (!md->Host.empty()) {
      EXPECT_EQ(md->Host, "race.example");
    }
  }
}

TEST(QuicSniffer, Kind) {
  QuicSniffer q(Ports{});
  EXPECT_EQ(q.Protocol(), "quic");
  EXPECT_EQ(q.SupportNetwork(), constant::UDP);
  EXPECT_TRUE(Is(q.SniffData({}).error(), ErrUnsupported));
}

}  // namespace
}  // namespace core::sniffer
