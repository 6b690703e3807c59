// The TUN record: its text, the order Sort gives the 22 lists, and what Equal
// compares.
#include "core/listener/config/tun.h"

#include <gtest/gtest.h>

namespace core::listener::config {
namespace {

// Each parse result is dereferenced unchecked, so the texts must be valid prefixes. Their order is
// kept, which lets a test start from an unsorted list.
std::vector<netip::Prefix> Prefixes(std::initializer_list<const char*> texts) {
  std::vector<netip::Prefix> out;
  for (const char* t : texts) out.push_back(*netip::ParsePrefix(t));
  return out;
}

std::vector<std::string> Texts(const std::optional<std::vector<netip::Prefix>>& l) {
  std::vector<std::string> out;
  for (const auto& p : *l) out.push_back(p.String());
  return out;
}

TEST(TunRecord, TextHasTheAlwaysWrittenMembersAndOnlyTheSetOthers) {
  // With nothing set, dns-hijack is still written, as null, while the other unset lists are left
  // out.
  EXPECT_EQ(Tun{}.String(), R"({"enable":false,"device":"","stack":"gVisor","dns-hijack":null,"auto-route":false,)"
                            R"("auto-detect-interface":false,"file-descriptor":0})");
  Tun t;
  t.Enable = true;
  t.Stack = constant::TunSystem;
  t.DNSHijack = std::vector<std::string>{"0.0.0.0:53"};
  t.MTU = 9000;
  t.Inet4Address = Prefixes({"198.18.0.1/30"});
  t.LoopbackAddress = std::vector<netip::Addr>{*netip::ParseAddr("10.7.0.1")};
  t.ExcludeDstPort = std::vector<uint16_t>{53};
  t.UDPTimeout = 300;
  t.RecvMsgX = true;
  EXPECT_EQ(t.String(), R"({"enable":true,"device":"","stack":"System","dns-hijack":["0.0.0.0:53"],)"
                        R"("auto-route":false,"auto-detect-interface":false,"mtu":9000,)"
                        R"("inet4-address":["198.18.0.1/30"],"loopback-address":["10.7.0.1"],)"
                        R"("exclude-dst-port":[53],"udp-timeout":300,"file-descriptor":0,"recvmsgx":true})");
}

TEST(TunRecord, SortOrdersPrefixesByFamilyThenLengthThenAddress) {
  Tun t;
  t.RouteAddress = Prefixes({"fd00::/8", "10.0.0.0/8", "192.168.0.0/16", "1.0.0.0/8", "::/0", "0.0.0.0/1"});
  t.Inet6RouteExcludeAddress = Prefixes({"fe80::/10", "fc00::/7"});
  t.IncludeUID = std::vector<uint32_t>{1000, 20, 300};
  t.DNSHijack = std::vector<std::string>{"udp://b:53", "a:53", "B:53"};
  t.LoopbackAddress = std::vector<netip::Addr>{*netip::ParseAddr("10.0.0.2"), *netip::ParseAddr("10.0.0.1")};
  t.ExcludeDstPort = std::vector<uint16_t>{80, 53};
  t.Sort();
  EXPECT_EQ(Texts(t.RouteAddress),
            (std::vector<std::string>{"0.0.0.0/1", "1.0.0.0/8", "10.0.0.0/8", "192.168.0.0/16", "::/0", "fd00::/8"}));
  EXPECT_EQ(Texts(t.Inet6RouteExcludeAddress), (std::vector<std::string>{"fc00::/7", "fe80::/10"}));
  EXPECT_EQ(*t.IncludeUID, (std::vector<uint32_t>{20, 300, 1000}));  // numbers, not their texts
  // 'B' is 0x42 and 'a' is 0x61, so the upper-case entry comes first.
  EXPECT_EQ(*t.DNSHijack, (std::vector<std::string>{"B:53", "a:53", "udp://b:53"}));  // bytes
  EXPECT_EQ((*t.LoopbackAddress)[0].String(), "10.0.0.2");  // kept
  EXPECT_EQ(*t.ExcludeDstPort, (std::vector<uint16_t>{80, 53}));  // kept
}

TEST(TunRecord, EqualAfterSortIgnoresRouteOrderButNotLoopbackOrderOrPortExclusionsOnly) {
  Tun a;
  a.Enable = true;
  a.RouteAddress = Prefixes({"10.0.0.0/8", "1.0.0.0/8"});
  a.LoopbackAddress = std::vector<netip::Addr>{*netip::ParseAddr("10.0.0.1"), *netip::ParseAddr("10.0.0.2")};
  Tun b = a;
  std::swap((*b.RouteAddress)[0], (*b.RouteAddress)[1]);
  // Equal compares the routes position by position, so both records have to be sorted before the
  // same set counts as equal.
  EXPECT_FALSE(a.Equal(b));
  a.Sort();
  b.Sort();
  EXPECT_TRUE(a.Equal(b));

  // Copied after a was sorted, so the port exclusions are the only difference, and Equal passes
  // over them.
  Tun ports = a;
  ports.ExcludeDstPort = std::vector<uint16_t>{53};
  ports.ExcludeSrcPortRange = std::vector<std::string>{"1000:2000"};
  EXPECT_TRUE(a.Equal(ports));

  Tun loop = a;
  std::swap((*loop.LoopbackAddress)[0], (*loop.LoopbackAddress)[1]);
  // Sort leaves LoopbackAddress alone, so the swap survives it and Equal sees the difference.
  loop.Sort();
  EXPECT_FALSE(a.Equal(loop));

  struct Case {
    const char* name;
    void (*change)(Tun&);
  };
  const Case cases[] = {
      {"stack", [](Tun& t) { t.Stack = constant::TunMixed; }},
      {"gso", [](Tun& t) { t.GSO = true; }},
      {"absent against empty list", [](Tun& t) { t.IncludePackage = std::vector<std::string>{}; }},
      {"prefix length", [](Tun& t) { (*t.RouteAddress)[0] = *netip::ParsePrefix("1.0.0.0/9"); }},
      {"sendmsgx", [](Tun& t) { t.SendMsgX = true; }},
  };
  for (const Case& c : cases) {
    Tun other = a;
    c.change(other);
    EXPECT_FALSE(a.Equal(other)) << c.name;
  }
}

}  // namespace
}  // namespace core::listener::config
