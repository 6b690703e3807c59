/*
 * Checks how ECH and REALITY options are parsed, how a UDP address text is resolved, and which
 * resolver DIRECT uses for UDP flows. Coroutines are run to their end with RunSync, so each test
 * reads as plain sequential code. The address and DIRECT tests change process-wide settings (the
 * IP4P switch, the resolver front, the direct resolver) and set them back at their end, since
 * other tests in the process share them.
 */
#include <gtest/gtest.h>

#include "core/adapter/outbound/ech.h"
#include "core/adapter/outbound/reality.h"
#include "core/adapter/outbound/util.h"
#include "core/common/runtime/runtime.h"
#include "core/adapter/outbound/builtin.h"
#include "core/component/dialer/testing.h"
#include "core/component/resolver/resolver.h"

namespace core::outbound::options_test {

TEST(ECHOptions, OffUnlessEnabledAndBadListFailsAtOnce) {
  // The list is not valid base64, yet Parse succeeds: with ECH off it returns before decoding.
  ECHOptions off{.Enable = false, .Config = "not base64 at all", .QueryServerName = ""};
  auto r = off.Parse();
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, nullptr);

  // The star at index 2 is the first character outside the base64 alphabet, which is the position
  // the error must name.
  ECHOptions bad{.Enable = true, .Config = "AB*D", .QueryServerName = ""};
  r = bad.Parse();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().String(), "base64 decode ech config string failed: illegal base64 data at input byte 2");

  ECHOptions fixed{.Enable = true, .Config = "AAEC", .QueryServerName = ""};  // 00 01 02
  r = fixed.Parse();
  ASSERT_TRUE(r);
  ASSERT_NE(*r, nullptr);
  // Two different names must get the same bytes, since a fixed list does not depend on the server
  // name.
  for (const char* name : {"a.example", "b.example"}) {
    auto list = runtime::RunSync((*r)->GetEncryptedClientHelloConfigList(Background(), name));
    ASSERT_TRUE(list);
    // The length is given because the list starts with a zero byte; built from the bare literal,
    // the string would be empty.
    EXPECT_EQ(*list, std::string("\x00\x01\x02", 3)) << name;
  }
}

struct RealityCase {
  std::string publicKey, shortID;
  std::string err;  // empty: success
  std::array<uint8_t, 8> want{};
};

TEST(RealityOptions, KeyAndShortIdTable) {
  // 32 bytes 0x01..0x20 in unpadded URL-safe base64.
  const std::string key = "AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyA";
  // A short ID is hex for at most 8 bytes, filled from the left and padded with zeros: "ab" gives
  // ab 00 00 00 00 00 00 00. The two refusals differ in letter case: 17 digits or "zz" are not
  // whole hex bytes and give "short ID", while 18 digits decode to 9 bytes, one too many, and give
  // "short id". The key must decode to exactly 32 bytes.
  const RealityCase cases[] = {
      {key, "", "", {}},
      {key, "0123456789abcdef", "", {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef}},
      {key, "ab", "", {0xab}},
      {key, "0123456789abcdef0", "invalid REALITY short ID"},
      {key, "0123456789abcdef01", "invalid REALITY short id"},
      {key, "zz", "invalid REALITY short ID"},
      {key + "=", "", "invalid REALITY public key"},
      {"AQID", "", "invalid REALITY public key"},                                          // 3 bytes
      {"AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyAh", "", "invalid REALITY public key"},  // 33 bytes
      {"AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eH+A", "", "invalid REALITY public key"},   // '+' is not URL-safe
  };
  for (const auto& c : cases) {
    RealityOptions o{.PublicKey = c.publicKey, .ShortID = c.shortID, .SupportX25519MLKEM768 = true};
    auto r = o.Parse();
    if (!c.err.empty()) {
      ASSERT_FALSE(r) << c.publicKey << " " << c.shortID;
      EXPECT_EQ(r.error().String(), c.err) << c.publicKey << " " << c.shortID;
      continue;
    }
    ASSERT_TRUE(r) << c.shortID << ": " << r.error().String();
    ASSERT_NE(*r, nullptr);
    EXPECT_EQ((*r)->ShortID, c.want) << c.shortID;
    EXPECT_EQ((*r)->PublicKey[0], 0x01);
    EXPECT_EQ((*r)->PublicKey[31], 0x20);
    EXPECT_TRUE((*r)->SupportX25519MLKEM768);
  }
  // Without a public key REALITY is off: a null configuration and no error.
  auto none = RealityOptions{}.Parse();
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, nullptr);
}

TEST(ResolveUDPAddr, LiteralsIP4PAndBadPorts) {
  resolver::SetIP4PEnable(true);
  struct Case {
    std::string address, want, err;
  };
  // In the IP4P row the group 1f90 is port 8080 and c000:201 is the bytes 192, 0, 2, 1. Port 65536
  // is one past the largest 16-bit value, so it fails by range, while "dns" fails by syntax:
  // service names are not looked up.
  const Case cases[] = {
      {"127.0.0.1:53", "127.0.0.1:53", ""},
      {"[::1]:853", "[::1]:853", ""},
      // An IP4P address carries IPv4 192.0.2.1 and port 8080; the given port is replaced.
      {"[2001::1f90:c000:201]:1", "192.0.2.1:8080", ""},
      {"127.0.0.1:65536", "", "strconv.ParseUint: parsing \"65536\": value out of range"},
      {"127.0.0.1:dns", "", "strconv.ParseUint: parsing \"dns\": invalid syntax"},
  };
  for (const auto& c : cases) {
    auto r = runtime::RunSync(resolveUDPAddr(Background(), "udp", c.address, constant::DNSPrefer()));
    if (!c.err.empty()) {
      ASSERT_FALSE(r) << c.address;
      EXPECT_EQ(r.error().String(), c.err);
      continue;
    }
    ASSERT_TRUE(r) << c.address << ": " << r.error().String();
    EXPECT_EQ((*r)->String(), c.want);
    EXPECT_EQ((*r)->Network(), "udp");
  }
  EXPECT_FALSE(runtime::RunSync(resolveUDPAddr(Background(), "udp", "no-port", constant::DNSPrefer())));
  resolver::SetIP4PEnable(false);
  // With the switch off the same text is an ordinary IPv6 address and keeps its given port 1.
  auto plain = runtime::RunSync(resolveUDPAddr(Background(), "udp", "[2001::1f90:c000:201]:1", constant::DNSPrefer()));
  ASSERT_TRUE(plain);
  EXPECT_EQ((*plain)->String(), "[2001::1f90:c000:201]:1");
}

}  // namespace core::outbound::options_test

namespace core::outbound::options_test {

// A resolver that only has to be told apart from another one: the fake front answers.
class MarkResolver final : public resolver::Resolver {
 public:
  void ClearCache() override {}
  runtime::awaitable<Result<dnsmsg::Msg>> ExchangeContext(Context, dnsmsg::Msg) override { co_return Error::New("none"); }
  bool Invalid() const override { return false; }
  // Lookups on this resolver fail, so an address seen in the test below can only come from the
  // fake front.
  runtime::awaitable<Result<resolver::AddrList>> LookupIP(Context, std::string) override { co_return Error::New("none"); }
  runtime::awaitable<Result<resolver::AddrList>> LookupIPv4(Context, std::string) override { co_return Error::New("none"); }
  runtime::awaitable<Result<resolver::AddrList>> LookupIPv6(Context, std::string) override { co_return Error::New("none"); }
  void ResetConnection() override {}
  runtime::awaitable<Result<std::vector<uint8_t>>> ResolveECH(Context, std::string) override { co_return Error::New("none"); }
};

TEST(Direct, UDPFlowsUseTheResolverForDirectTraffic) {
  auto front = std::make_shared<dialer::testing::FakeFront>();
  front->hosts["a.test"] = {dialer::testing::IP("192.0.2.9")};
  dialer::SetResolverFront(front);
  auto direct = NewDirect();
  // A new object for each call, because ResolveUDP writes its answer into the metadata.
  auto flow = [] {
    auto m = std::make_shared<constant::Metadata>();
    m->Host = "a.test";
    m->DstIP = *netip::ParseAddr("198.18.0.5");  // mapped back from a fake address
    return m;
  };

  // The same resolver as the core's: an address already set is kept.
  auto kept = flow();
  EXPECT_FALSE(runtime::RunSync(direct->ResolveUDP(Background(), kept)));
  EXPECT_EQ(kept->DstIP.String(), "198.18.0.5");
  EXPECT_TRUE(front->asked.empty());

  // A resolver of its own: the host is resolved again, by that resolver.
  auto own = std::make_shared<MarkResolver>();
  // The DIRECT made earlier must follow this change, so it has to read the setting when it
  // resolves, not when it is built.
  resolver::DirectOutboundResolver.Store(own);
  auto again = flow();
  EXPECT_FALSE(runtime::RunSync(direct->ResolveUDP(Background(), again)));
  EXPECT_EQ(again->DstIP.String(), "192.0.2.9");
  EXPECT_EQ(front->lastResolver, own);

  auto unknown = flow();
  // The front does not know this host. The call must fail and not fall back on the address already
  // set.
  unknown->Host = "b.test";
  Error e = runtime::RunSync(direct->ResolveUDP(Background(), unknown));
  ASSERT_TRUE(e);
  EXPECT_EQ(e.String(), "can't resolve ip: couldn't find ip");

  resolver::DirectOutboundResolver.Store(nullptr);
  dialer::SetResolverFront(nullptr);
}

}  // namespace core::outbound::options_test
