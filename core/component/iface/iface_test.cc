/*
 * Runs the interface table against a scripted system list and a fake clock, so that lookups,
 * address picks and cache expiry give fixed results. For the fixture's cases, SetUp hands four
 * interfaces to SetSource, which also flushes the cache; the next lookup builds the table through
 * FakeSource::List, whose counter shows whether a build took place. Source and cache belong to the
 * whole process, so TearDown puts the system's source back. PrefixOf is tested on raw addresses
 * alone, and the last case reads the real system.
 */
#include "core/component/iface/iface.h"

#include <gtest/gtest.h>

#include <atomic>

#include "core/common/clock/clock.h"

namespace core::iface {
namespace {

netip::Addr IP(const char* s) { return *netip::ParseAddr(s); }

std::vector<uint8_t> Bytes(const char* ip) { return IP(ip).AsSlice(); }

RawAddress Addr(const char* ip, const char* mask) {
  RawAddress a;
  a.ip = Bytes(ip);
  if (mask != nullptr) a.mask = Bytes(mask);
  return a;
}

// While fail is set it wins over list. A test may change either one after SetSource, but the
// change shows only at the next build of the table.
class FakeSource final : public Source {
 public:
  std::vector<RawInterface> list;
  Error fail;
  std::atomic<int> calls{0};
  Result<std::vector<RawInterface>> List() override {
    calls++;
    if (fail) return fail;
    return list;
  }
};

class IfaceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    RawInterface eth0{2, 1500, "eth0", {}, FlagUp, std::vector<RawAddress>{}};
    eth0.addresses = std::vector<RawAddress>{Addr("fe80::1", "ffff:ffff:ffff:ffff::"),
                                             Addr("169.254.3.4", "255.255.0.0"),
                                             Addr("192.168.1.10", "255.255.255.0"),
                                             Addr("2001:db8::10", "ffff:ffff:ffff:ffff::")};
    RawInterface down{3, 1500, "down0", {}, 0, std::vector<RawAddress>{Addr("10.9.0.1", "255.255.0.0")}};
    // The error stands in place of the address list, which should keep this interface out of the
    // table without failing the whole build.
    RawInterface broken{4, 1500, "broken0", {}, FlagUp, Error::New("no addresses")};
    RawInterface ll{5, 1500, "ll0", {}, FlagUp, std::vector<RawAddress>{Addr("169.254.9.9", "255.255.0.0")}};
    src_->list = {eth0, down, broken, ll};
    SetSource(src_);
  }
  void TearDown() override { SetSource(nullptr); }

  clock::FakeClock fake_;
  // Declared after fake_, whose address it takes: members are built in order and destroyed in
  // reverse, so the clock outlives its use.
  clock::ScopedClock use_{&fake_};
  std::shared_ptr<FakeSource> src_ = std::make_shared<FakeSource>();
};

TEST(PrefixOf, MasksAndForms) {
  struct Case {
    RawAddress a;
    const char* want;  // "" = dropped
  } cases[] = {
      {Addr("192.168.1.10", "255.255.255.0"), "192.168.1.10/24"},
      {Addr("192.168.1.10", "255.0.255.0"), "192.168.1.10/0"},  // not one run of ones
      {Addr("192.168.1.10", nullptr), "192.168.1.10/32"},
      {Addr("::ffff:192.168.1.10", nullptr), "192.168.1.10/32"},
      {Addr("2001:db8::1", nullptr), "2001:db8::1/128"},
      {Addr("2001:db8::1", "ffff:ffff::"), "2001:db8::1/32"},
      {Addr("192.168.1.10", "ffff:ffff:ffff:ffff::"), ""},  // longer than the address
  };
  for (auto& c : cases) {
    auto p = PrefixOf(c.a);
    if (std::string(c.want).empty()) {
      EXPECT_FALSE(p.has_value()) << c.want;
    } else {
      ASSERT_TRUE(p.has_value()) << c.want;
      EXPECT_EQ(p->String(), c.want);
    }
  }
  RawAddress mapped;  // IPv4 in 16-byte form with a 4-byte mask
  mapped.ip = IP("::ffff:10.1.2.3").AsSlice();
  mapped.mask = Bytes("255.255.0.0");
  // The mask's 16 leading ones count against the 4-byte form of the address, hence /16 and not a
  // length out of 128.
  EXPECT_EQ(PrefixOf(mapped)->String(), "10.1.2.3/16");
  RawAddress other;
  other.kind = RawAddress::kOther;
  EXPECT_FALSE(PrefixOf(other).has_value());
}

TEST_F(IfaceTest, LookupsByNameAndAddress) {
  auto eth0 = ResolveInterface("eth0");
  ASSERT_TRUE(eth0.ok());
  EXPECT_EQ(eth0->Index, 2);
  EXPECT_EQ(eth0->Addresses.size(), 4u);
  EXPECT_EQ(ResolveInterface("nope0").error(), ErrIfaceNotFound);
  EXPECT_EQ(ResolveInterface("broken0").error(), ErrIfaceNotFound);  // its addresses failed

  EXPECT_EQ(ResolveInterfaceByAddr(IP("192.168.1.10"))->Name, "eth0");  // exact
  EXPECT_EQ(ResolveInterfaceByAddr(IP("192.168.1.77"))->Name, "eth0");  // routed
  EXPECT_EQ(ResolveInterfaceByAddr(IP("2001:db8::99"))->Name, "eth0");
  EXPECT_EQ(ResolveInterfaceByAddr(IP("169.254.9.9"))->Name, "ll0");
  EXPECT_EQ(ResolveInterfaceByAddr(IP("8.8.8.8")).error(), ErrIfaceNotFound);

  // An interface that is down is known by name only.
  EXPECT_TRUE(ResolveInterface("down0").ok());
  EXPECT_EQ(ResolveInterfaceByAddr(IP("10.9.0.1")).error(), ErrIfaceNotFound);
  EXPECT_FALSE(*IsLocalIp(IP("10.9.0.1")));
  EXPECT_TRUE(*IsLocalIp(IP("192.168.1.10")));
  // Unlike the lookup by address, this needs an exact match: .11 is inside eth0's /24 but is not
  // one of its addresses.
  EXPECT_FALSE(*IsLocalIp(IP("192.168.1.11")));
}

TEST_F(IfaceTest, Picks) {
  auto eth0 = *ResolveInterface("eth0");
  // No destination: the first address that is not link-local.
  EXPECT_EQ(eth0.PickIPv4Addr(netip::Addr())->GetAddr().String(), "192.168.1.10");
  EXPECT_EQ(eth0.PickIPv6Addr(netip::Addr())->GetAddr().String(), "2001:db8::10");
  // A destination inside a prefix picks it, link-local or not.
  EXPECT_EQ(eth0.PickIPv4Addr(IP("169.254.1.1"))->GetAddr().String(), "169.254.3.4");
  EXPECT_EQ(eth0.PickIPv6Addr(IP("fe80::99"))->GetAddr().String(), "fe80::1");
  EXPECT_EQ(eth0.PickIPv4Addr(IP("8.8.8.8"))->GetAddr().String(), "192.168.1.10");
  auto ll = *ResolveInterface("ll0");
  // The only IPv4 address of ll0 is link-local, and it does not serve as a fallback.
  EXPECT_EQ(ll.PickIPv4Addr(netip::Addr()).error(), ErrAddrNotFound);
  EXPECT_EQ(ll.PickIPv6Addr(IP("2001:db8::1")).error(), ErrAddrNotFound);
}

TEST_F(IfaceTest, LocalAddressForNetworks) {
  struct Case {
    const char* network;
    const char* dst;
    const char* want;
  } cases[] = {
      {"tcp", "", "192.168.1.10:7"},          {"udp", "2001:db8::5", "[2001:db8::10]:7"},
      {"tcp4", "2001:db8::5", "192.168.1.10:7"}, {"udp6", "", "[2001:db8::10]:7"},
      {"tcp", "::ffff:1.2.3.4", "192.168.1.10:7"}, {"ip", "", "error: addr not found"},
  };
  // The network's suffix outranks the destination's family: "tcp4" with 2001:db8::5 still gives
  // the IPv4 address. Without a suffix the destination decides, a mapped one counting as IPv4, and
  // with no destination the result is IPv4.
  for (const auto& c : cases) {
    netip::Addr dst = std::string(c.dst).empty() ? netip::Addr() : IP(c.dst);
    auto r = LookupLocalAddrFromIfaceName("eth0", c.network, dst, 7);
    std::string got = r ? (*r)->String() : "error: " + r.error().String();
    EXPECT_EQ(got, c.want) << c.network << " " << c.dst;
    if (r) {
      // The address reports its network without the family digit: "tcp4" becomes "tcp".
      EXPECT_EQ((*r)->Network(), std::string(c.network).substr(0, 3));
    }
  }
  EXPECT_EQ(LookupLocalAddrFromIfaceName("nope0", "tcp", netip::Addr(), 0).error(), ErrIfaceNotFound);
}

TEST_F(IfaceTest, CacheLivesTwentySecondsOrUntilFlushed) {
  (void)ResolveInterface("eth0");
  (void)ResolveInterfaceByAddr(IP("192.168.1.10"));
  // A lookup by name and one by address share a single build.
  EXPECT_EQ(src_->calls.load(), 1);
  src_->list.pop_back();  // ll0 goes away: not seen while the cache lives
  fake_.Advance(std::chrono::seconds(19));
  EXPECT_TRUE(ResolveInterface("ll0").ok());
  EXPECT_EQ(src_->calls.load(), 1);
  // Now 21 s after the build. The lookup at 19 s did not renew the window; had it done so, ll0
  // would still be found here.
  fake_.Advance(std::chrono::seconds(2));
  EXPECT_FALSE(ResolveInterface("ll0").ok());
  EXPECT_EQ(src_->calls.load(), 2);
  FlushCache();
  (void)Interfaces();
  EXPECT_EQ(src_->calls.load(), 3);
}

TEST_F(IfaceTest, BuildErrorIsKeptForTheWindow) {
  src_->fail = Error::New("netlink refused");
  FlushCache();
  EXPECT_EQ(ResolveInterface("eth0").error().Text(), "netlink refused");
  src_->fail = Error();
  // The source works again, yet the stored error is still returned, and to another kind of lookup
  // than the one that met it.
  EXPECT_EQ(IsLocalIp(IP("192.168.1.10")).error().Text(), "netlink refused");
  fake_.Advance(std::chrono::seconds(21));
  EXPECT_TRUE(ResolveInterface("eth0").ok());
}

// Uses the machine's own interfaces, so it needs a loopback named "lo" that is up and holds
// 127.0.0.1.
TEST(SystemSource, FindsLoopback) {
  SetSource(nullptr);
  auto lo = ResolveInterface("lo");
  ASSERT_TRUE(lo.ok()) << lo.error().Text();
  EXPECT_GT(lo->Index, 0);
  EXPECT_TRUE(lo->Flags & FlagUp);
  EXPECT_EQ(ResolveInterfaceByAddr(IP("127.0.0.1"))->Name, "lo");
  EXPECT_TRUE(*IsLocalIp(IP("127.0.0.1")));
}

}  // namespace
}  // namespace core::iface
