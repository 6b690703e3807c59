/*
 * Checks address rules by building them from text and running Match to its end. The first two
 * tests turn the lookup off and set only the destination address, so their tables exercise the bit
 * comparison and the family check alone. The last test supplies lookup callbacks that count their
 * calls, and shows how two rules share one answer through the same metadata record.
 */
#include "core/rules/common/ipcidr.h"

#include <gtest/gtest.h>

#include "core/common/runtime/runtime.h"
#include "core/rules/common/match_test_util.h"

namespace core::rules::common {
namespace {

using testutil::Matches;

// Dereferences the parse result unchecked, so callers must pass a literal that parses.
netip::Addr A(std::string_view s) { return *netip::ParseAddr(s); }

Metadata Dst(std::string_view ip) {
  Metadata m;
  m.DstIP = A(ip);
  return m;
}

TEST(IPCIDRTest, Matches) {
  struct Case {
    std::string prefix;
    std::string addr;
    bool want;
  } cases[] = {
      {"10.0.0.5/8", "10.200.1.1", true},  // bits beyond the length are ignored
      {"10.0.0.5/8", "11.0.0.5", false},
      {"10.0.0.0/8", "::ffff:10.0.0.1", false},  // mapped is IPv6
      {"::ffff:10.0.0.0/104", "10.0.0.1", false},
      {"::ffff:10.0.0.0/104", "::ffff:10.0.0.1", true},
      {"2001:db8::/32", "2001:db8:ffff::1", true},
      {"2001:db8::/32", "2001:db9::1", false},
      {"fe80::/64", "fe80::1%eth0", true},  // the zone is dropped
      {"2001:db8::1:2/127", "2001:db8::1:3", true},
      {"2001:db8::1:2/127", "2001:db8::1:4", false},
      {"2001:db8:0:0:8000::/65", "2001:db8::8000:0:0:1", true},
      {"2001:db8:0:0:8000::/65", "2001:db8::7fff:0:0:1", false},
      {"0.0.0.0/0", "203.0.113.9", true},
      {"0.0.0.0/0", "::1", false},
      {"::/0", "203.0.113.9", false},
      {"127.0.0.2/32", "127.0.0.2", true},
      {"127.0.0.2/32", "127.0.0.3", false},
  };
  for (const Case& c : cases) {
    // The no-resolve flag is on, so the result depends only on the address that Dst sets.
    auto r = NewIPCIDR(c.prefix, "P", false, true);
    ASSERT_TRUE(r) << c.prefix;
    EXPECT_EQ(Matches(*r, Dst(c.addr)), c.want) << c.prefix << " " << c.addr;
    EXPECT_EQ((*r)->Payload(), c.prefix);
  }
  auto r = NewIPCIDR("10.0.0.0/8", "P", false, true);
  EXPECT_FALSE(Matches(*r, Metadata{}));  // no address
  // In order: a length over 32, no length, a zone, an address that does not parse, a length over
  // 128 and empty text.
  for (std::string_view bad : {"10.0.0.0/33", "10.0.0.0", "fe80::1%eth0/64", "x/8", "::/129", ""}) {
    auto e = NewIPCIDR(bad, "P", false, false);
    ASSERT_FALSE(e) << bad;
    EXPECT_EQ(e.error(), ErrPayloadRule);
  }
}

TEST(IPSuffixTest, Matches) {
  struct Case {
    std::string payload;
    std::string addr;
    bool want;
  } cases[] = {
      {"0.0.0.3/8", "127.0.0.3", true},      {"0.0.0.3/8", "10.9.8.3", true},
      {"0.0.0.3/8", "127.0.0.4", false},     {"0.0.0.3/8", "::3", false},  // family differs
      {"1.2.3.4/32", "1.2.3.4", true},       {"1.2.3.4/32", "1.2.3.5", false},
      {"1.2.3.4/32", "9.2.3.4", false},      {"9.9.3.4/16", "1.2.3.4", true},
      {"9.9.3.4/16", "1.2.3.5", false},      {"0.0.0.5/3", "10.0.0.13", true},  // low 3 bits of the last byte
      {"0.0.0.5/3", "10.0.0.14", false},     {"0.0.1.0/9", "10.0.3.0", true},
      {"0.0.1.0/9", "10.0.2.0", false},      {"9.9.9.9/0", "1.2.3.4", true},
      {"9.9.9.9/0", "::1", false},           {"::1/8", "2001:db8::1", true},
      {"::1/8", "2001:db8::2", false},       {"::1/8", "0.0.0.1", false},
      {"::ffff:0.0.0.1/8", "::1", true},     {"2001:db8::1/128", "2001:db8::1", true},
      {"2001:db8::1/128", "2002:db8::1", false},
  };
  for (const Case& c : cases) {
    auto r = NewIPSuffix(c.payload, "P", false, true);
    ASSERT_TRUE(r) << c.payload;
    EXPECT_EQ(Matches(*r, Dst(c.addr)), c.want) << c.payload << " " << c.addr;
    EXPECT_EQ((*r)->Payload(), c.payload);
  }
  // A suffix length has the same limit as a prefix length, 32 for IPv4, because both factories
  // share one parser.
  EXPECT_EQ(NewIPSuffix("1.2.3.4/33", "P", false, false).error(), ErrPayloadRule);
}

// A destination rule without no-resolve looks the host up once per connection
// (the helper keeps the answer); a source rule or no-resolve never does.
TEST(AddressRuleTest, LazyLookup) {
  struct Case {
    bool src, noResolve;
    int lookups;
    // The expected result of the CIDR rule; the suffix rule is expected to miss in each row.
    bool matched;
  } cases[] = {
      {false, false, 1, true},
      {false, true, 0, false},
      {true, true, 0, true},
  };
  for (const Case& c : cases) {
    int lookups = 0;
    RuleMatchHelper helper;
    // Shared rather than copied, so that the address the callback writes is the one the rules
    // read.
    auto m = std::make_shared<Metadata>();
    m->Host = "only.a.name";
    m->SrcIP = A("10.0.0.7");
    helper.ResolveIP = [&]() -> boost::asio::awaitable<void> {
      // Both rules may call this callback, but the second call finds DstIP set and does not count.
      // That is why the first row expects 1 and not 2.
      if (!m->DstIP.IsValid()) {
        ++lookups;
        m->DstIP = A("10.0.0.8");
      }
      co_return;
    };
    auto cidr = *NewIPCIDR("10.0.0.0/24", "P", c.src, c.noResolve);
    auto suffix = *NewIPSuffix("0.0.0.99/8", "P", c.src, c.noResolve);
    // The suffix rule misses; the CIDR rule after it answers from the same lookup.
    EXPECT_FALSE(runtime::RunSync(suffix->Match(m, helper)).matched);
    EXPECT_EQ(runtime::RunSync(cidr->Match(m, helper)).matched, c.matched);
    EXPECT_EQ(lookups, c.lookups) << c.src << c.noResolve;
    EXPECT_EQ(cidr->RuleType(), c.src ? constant::SrcIPCIDR : constant::IPCIDR);
    EXPECT_EQ(suffix->RuleType(), c.src ? constant::SrcIPSuffix : constant::IPSuffix);
  }
  // A lookup that fails leaves no address: no match, and the next rule is tried.
  int calls = 0;
  RuleMatchHelper failing;
  failing.ResolveIP = [&]() -> boost::asio::awaitable<void> {
    ++calls;
    co_return;
  };
  Metadata named;
  named.Host = "nowhere.test";
  EXPECT_FALSE(Matches(*NewIPCIDR("0.0.0.0/0", "P", false, false), named, failing));
  EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace core::rules::common
