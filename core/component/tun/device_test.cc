/*
 * Checks the planned policy rules and the refusal of a ready-made descriptor, neither of which
 * touches the kernel. PlanRules returns plain structs, which Describe flattens to strings such as
 * "9001 lookup 2022", so one vector comparison covers both content and order. Open is tried only
 * on a path that returns before /dev/net/tun is opened, so the test needs no privileges.
 */
#include "core/component/tun/device.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

namespace core::tun {
namespace {

netip::Prefix P(const char* text) { return *netip::ParsePrefix(text); }

// Selectors that are unset add nothing to the text, so an unexpected one shows up as a mismatch.
std::string Describe(const netlink::Rule& r) {
  std::string s = std::to_string(r.priority) + " ";
  if (r.dst) s += "to " + r.dst->String() + " ";
  if (r.uidRange) s += "uid " + std::to_string(r.uidRange->first) + "-" + std::to_string(r.uidRange->second) + " ";
  if (r.srcPortRange)
    s += "sport " + std::to_string(r.srcPortRange->first) + "-" + std::to_string(r.srcPortRange->second) + " ";
  if (r.dstPortRange)
    s += "dport " + std::to_string(r.dstPortRange->first) + "-" + std::to_string(r.dstPortRange->second) + " ";
  if (!r.inInterface.empty()) s += "iif " + r.inInterface + " ";
  return s + "lookup " + std::to_string(r.table);
}

TEST(PlanRules, ExclusionsToMainFirstThenIncludesToOwnTable) {
  Options o;
  o.IPRoute2TableIndex = 2022;
  o.IPRoute2RuleIndex = 9000;
  o.Inet4RouteExcludeAddress = {P("10.9.0.0/24")};
  o.Inet6RouteExcludeAddress = {P("fd00::/8")};
  o.ExcludeInterface = {"veth1"};
  o.ExcludeUID = {{1000, 1000}};
  o.ExcludeSrcPort = {{22, 22}};
  o.ExcludeDstPort = {{8000, 8100}};
  // An include replaces the catch-all rule, so none is expected below; fd00::/8 must stay out too,
  // as IPv4 is asked for.
  o.IncludeUID = {{2000, 2999}};
  std::vector<std::string> got;
  for (const auto& r : PlanRules(o, AF_INET)) got.push_back(Describe(r));
  EXPECT_EQ(got, (std::vector<std::string>{
                     "9000 to 10.9.0.0/24 lookup 254",
                     "9000 iif veth1 lookup 254",
                     "9000 uid 1000-1000 lookup 254",
                     "9000 sport 22-22 lookup 254",
                     "9000 dport 8000-8100 lookup 254",
                     "9001 uid 2000-2999 lookup 2022",
                 }));
  got.clear();
  // Without includes, one rule with no selector sends what is left to table 2022.
  o = Options{};
  o.Inet6RouteExcludeAddress = {P("fd00::/8")};
  for (const auto& r : PlanRules(o, AF_INET6)) got.push_back(Describe(r));
  EXPECT_EQ(got, (std::vector<std::string>{"9000 to fd00::/8 lookup 254", "9001 lookup 2022"}));
}

TEST(Open, RefusesAFileDescriptorAtOnce) {
  Options o;
  o.Name = "tunfd";
  o.FileDescriptor = 3;
  auto d = Open(o);
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().Text(), "invalid argument");
}

}  // namespace
}  // namespace core::tun
