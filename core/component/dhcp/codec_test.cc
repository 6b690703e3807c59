/*
 * Checks the codec in both directions without a socket. The DISCOVER is inspected byte by byte and
 * by a small option walk of its own, so a mistake in ParseReply cannot hide one in the builder.
 * Replies are made by RawReply from hand-written option bytes and go through OfferDNS, first as a
 * table of cases and then cut at each possible length.
 */
#include "core/component/dhcp/codec.h"

#include "core/component/dhcp/testing.h"

#include <gtest/gtest.h>

namespace core::dhcp {
namespace {

// Inside this unnamed namespace the function hides the codec's struct of the same name, so a call
// here gives raw datagram bytes.
std::vector<uint8_t> Reply(uint32_t xid, const std::vector<uint8_t>& options) {
  return testing::RawReply(xid, options);
}

std::vector<std::string> Texts(const std::vector<netip::Addr>& a) {
  std::vector<std::string> out;
  for (const auto& x : a) out.push_back(x.String());
  return out;
}

TEST(DhcpCodec, DiscoverCarriesHardwareAddressXidBroadcastAndAsksForDNS) {
  const std::vector<uint8_t> mac = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
  auto d = BuildDiscover(mac, 0xdeadbeef);
  ASSERT_TRUE(d.ok());
  const auto& b = *d;
  ASSERT_GE(b.size(), 300u);
  EXPECT_EQ(b[0], 1);  // BOOTREQUEST
  EXPECT_EQ(b[2], 6);
  EXPECT_EQ((std::vector<uint8_t>(b.begin() + 4, b.begin() + 8)), (std::vector<uint8_t>{0xde, 0xad, 0xbe, 0xef}));
  EXPECT_EQ(b[10] & 0x80, 0x80);  // broadcast flag
  EXPECT_EQ((std::vector<uint8_t>(b.begin() + 28, b.begin() + 34)), mac);
  EXPECT_EQ((std::vector<uint8_t>(b.begin() + 236, b.begin() + 240)), (std::vector<uint8_t>{99, 130, 83, 99}));
  // Walk the options: message type DISCOVER and a parameter list holding 6.
  int type = 0;
  bool asksDNS = false;
  // The walk reads the length byte without a bounds check, relying on the builder's own
  // well-formed options. It stops at the end mark, before the padding.
  for (size_t i = 240; i < b.size() && b[i] != 255;) {
    if (b[i] == 0) {
      ++i;
      continue;
    }
    uint8_t code = b[i], len = b[i + 1];
    if (code == 53) type = b[i + 2];
    // std::find returns the end of this option's value when 6 is absent, so the search cannot
    // match a byte of a later option.
    if (code == 55) asksDNS = std::find(b.begin() + i + 2, b.begin() + i + 2 + len, 6) != b.begin() + i + 2 + len;
    i += 2 + len;
  }
  EXPECT_EQ(type, 1);
  EXPECT_TRUE(asksDNS);
  // The request parses with the same reader apart from being a request.
  EXPECT_FALSE(ParseReply(b).ok());
}

TEST(DhcpCodec, DiscoverRefusesBadHardwareAddress) {
  EXPECT_FALSE(BuildDiscover({}, 1).ok());
  // 16 bytes is the longest address accepted, so 17 is the first length refused at that end.
  EXPECT_FALSE(BuildDiscover(std::vector<uint8_t>(17, 1), 1).ok());
}

TEST(DhcpCodec, OfferCases) {
  const uint32_t xid = 0x01020304;
  struct Case {
    const char* name;
    std::vector<uint8_t> datagram;
    // nullopt means the datagram is not our offer; an empty list means it is, but names no
    // servers.
    std::optional<std::vector<std::string>> want;
  };
  const std::vector<Case> cases = {
      {"two servers in order", Reply(xid, {53, 1, 2, 6, 8, 10, 77, 0, 1, 10, 77, 0, 9, 255}),
       std::vector<std::string>{"10.77.0.1", "10.77.0.9"}},
      {"split option joined", Reply(xid, {6, 4, 1, 1, 1, 1, 53, 1, 2, 0, 0, 6, 4, 2, 2, 2, 2, 255}),
       std::vector<std::string>{"1.1.1.1", "2.2.2.2"}},
      {"no end mark", Reply(xid, {53, 1, 2, 6, 4, 9, 9, 9, 9}), std::vector<std::string>{"9.9.9.9"}},
      {"options after the end mark ignored", Reply(xid, {53, 1, 2, 255, 6, 4, 9, 9, 9, 9}), std::vector<std::string>{}},
      {"offer without DNS", Reply(xid, {53, 1, 2, 1, 4, 255, 255, 255, 0, 255}), std::vector<std::string>{}},
      {"another xid", Reply(xid + 1, {53, 1, 2, 6, 4, 1, 1, 1, 1, 255}), std::nullopt},
      {"an ACK", Reply(xid, {53, 1, 5, 6, 4, 1, 1, 1, 1, 255}), std::nullopt},
      {"no message type", Reply(xid, {6, 4, 1, 1, 1, 1, 255}), std::nullopt},
      {"option past the end", Reply(xid, {53, 1, 2, 6, 8, 1, 1, 1, 1}), std::nullopt},
      {"length byte missing", Reply(xid, {53, 1, 2, 6}), std::nullopt},
      {"DNS not in whole addresses", Reply(xid, {53, 1, 2, 6, 5, 1, 1, 1, 1, 1, 255}), std::nullopt},
      {"message type of two bytes", Reply(xid, {53, 2, 2, 2, 255}), std::nullopt},
      {"short datagram", std::vector<uint8_t>(239, 0), std::nullopt},
      {"empty", {}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = OfferDNS(c.datagram, xid);
    // This must be an ASSERT: when only one side has a value, going on would dereference an empty
    // optional.
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (got) {
      EXPECT_EQ(Texts(*got), *c.want);
    }
  }
  auto bad = Reply(xid, {53, 1, 2, 6, 4, 1, 1, 1, 1, 255});
  // Offset 236 holds the first cookie byte.
  bad[236] = 0;  // cookie gone
  EXPECT_FALSE(OfferDNS(bad, xid).has_value());
  bad = Reply(xid, {53, 1, 2, 255});
  bad[0] = 1;  // a request
  EXPECT_FALSE(OfferDNS(bad, xid).has_value());
}

TEST(DhcpCodec, EveryTruncationOfAnOfferIsSafe) {
  auto full = Reply(7, {53, 1, 2, 6, 8, 10, 0, 0, 1, 10, 0, 0, 2, 255});
  // The full offer has 240 + 14 = 254 bytes. A cut at 243 keeps just the message type and gives an
  // empty list, cuts from 244 to 252 break the DNS option, and 253 loses only the end mark, so
  // both servers remain.
  for (size_t n = 0; n < full.size(); ++n) {
    auto got = OfferDNS(std::span<const uint8_t>(full.data(), n), 7);
    if (got) {
      EXPECT_LE(got->size(), 2u);
    }
  }
}

}  // namespace
}  // namespace core::dhcp
