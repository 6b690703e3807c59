/*
 * Checks the netip values mainly through text: tables of literals are parsed, and the canonical
 * text or the exact error message is compared as a whole, so rewording a message in the parser
 * breaks a table here. MustAddr turns literals into addresses for most suites, which means a fault
 * in ParseAddr surfaces far beyond the parsing tests. The suites share no state and need no order.
 * Later suites build on that parsing to check byte access, ordering, masks, Asio conversion,
 * hashing and formatting.
 */
#include "core/common/netip/netip.h"

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <unordered_set>

namespace core::netip {
namespace {

// Uses EXPECT because the ASSERT macros need a function returning void. A bad literal is therefore
// recorded as a failure and the test goes on with the invalid address, without dereferencing a
// failed result.
Addr MustAddr(std::string_view s) {
  auto r = ParseAddr(s);
  EXPECT_TRUE(r.ok()) << s << ": " << r.error().Text();
  return r.ok() ? *r : Addr();
}

TEST(AddrTest, ParseAndCanonicalText) {
  struct Case {
    std::string_view in, want;
  };
  const Case cases[] = {
      {"1.2.3.4", "1.2.3.4"},
      {"0.0.0.0", "0.0.0.0"},
      {"255.255.255.255", "255.255.255.255"},
      {"::", "::"},
      {"::1", "::1"},
      {"2001:DB8::1", "2001:db8::1"},
      {"2001:0db8:0000:0000:0000:0000:0000:0001", "2001:db8::1"},
      // The longest run of zero groups is compressed, the first one on a tie.
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},
      {"2001:0:0:1:0:0:0:1", "2001:0:0:1::1"},
      // A single zero group is not compressed.
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},
      {"1:0:0:0:0:0:0:0", "1::"},
      {"0:0:0:0:0:0:0:1", "::1"},
      {"::ffff:1.2.3.4", "::ffff:1.2.3.4"},
      {"::FFFF:0102:0304", "::ffff:1.2.3.4"},
      {"::ffff:1.2.3.4%eth0", "::ffff:1.2.3.4%eth0"},
      {"fe80::1%eth0", "fe80::1%eth0"},
      {"::1.2.3.4", "::102:304"},
      {"64:ff9b::1.2.3.4", "64:ff9b::102:304"},
  };
  for (const auto& c : cases) {
    auto r = ParseAddr(c.in);
    // ASSERT leaves the test here, as the lines below dereference the result.
    ASSERT_TRUE(r.ok()) << c.in << ": " << r.error().Text();
    EXPECT_EQ(r->String(), c.want) << c.in;
    // The canonical text reads back as the same value.
    EXPECT_EQ(MustAddr(r->String()), *r) << c.in;
  }
  // The invalid address has two texts: a visible one for people and an empty one for encodings.
  EXPECT_EQ(Addr().String(), "invalid IP");
  EXPECT_EQ(Addr().MarshalText(), "");
  EXPECT_EQ(MustAddr("2001:db8::1").StringExpanded(), "2001:0db8:0000:0000:0000:0000:0000:0001");
}

TEST(AddrTest, ParseErrors) {
  struct Case {
    std::string_view in, want;
  };
  const Case cases[] = {
      {"", "ParseAddr(\"\"): unable to parse IP"},
      {"example.com", "ParseAddr(\"example.com\"): unexpected character (at \"example.com\")"},
      {"abc", "ParseAddr(\"abc\"): unable to parse IP"},
      {"%eth0", "ParseAddr(\"%eth0\"): missing IPv6 address"},
      {"1.2.3", "ParseAddr(\"1.2.3\"): IPv4 address too short"},
      {"1.2.3.4.5", "ParseAddr(\"1.2.3.4.5\"): IPv4 address too long"},
      {"1.2.3.256", "ParseAddr(\"1.2.3.256\"): IPv4 field has value >255"},
      {"01.2.3.4", "ParseAddr(\"01.2.3.4\"): IPv4 field has octet with leading zero"},
      {"1..2.3", "ParseAddr(\"1..2.3\"): IPv4 field must have at least one digit (at \".2.3\")"},
      {"1.2.3.4%eth0", "ParseAddr(\"1.2.3.4%eth0\"): unexpected character (at \"%eth0\")"},
      {"fe80::1%", "ParseAddr(\"fe80::1%\"): zone must be a non-empty string"},
      {"1::2::3", "ParseAddr(\"1::2::3\"): multiple :: in address (at \":3\")"},
      {"12345::", "ParseAddr(\"12345::\"): each group must have 4 or less digits (at \"12345::\")"},
      {"1:2:3:4:5:6:7", "ParseAddr(\"1:2:3:4:5:6:7\"): address string too short"},
      {"1:2:3:4:5:6:7:8:9", "ParseAddr(\"1:2:3:4:5:6:7:8:9\"): trailing garbage after address (at \"9\")"},
      {"1:2:3:4:5:6:7:8:9:", "ParseAddr(\"1:2:3:4:5:6:7:8:9:\"): trailing garbage after address (at \"9:\")"},
      {"1:2:3:4::5:6:7:8", "ParseAddr(\"1:2:3:4::5:6:7:8\"): the :: must expand to at least one field of zeros (at "
                           "\"1:2:3:4::5:6:7:8\")"},
      {"1:", "ParseAddr(\"1:\"): colon must be followed by more characters (at \":\")"},
      {"1:2:3:4:5:6:1.2.3.4:1", "ParseAddr(\"1:2:3:4:5:6:1.2.3.4:1\"): unexpected character (at \":1\")"},
      {"1:2:1.2.3.4", "ParseAddr(\"1:2:1.2.3.4\"): embedded IPv4 address must replace the final 2 fields of the "
                      "address (at \"1.2.3.4\")"},
      {"::g", "ParseAddr(\"::g\"): each colon-separated field must have at least one digit (at \"g\")"},
  };
  for (const auto& c : cases) {
    auto r = ParseAddr(c.in);
    ASSERT_FALSE(r.ok()) << c.in;
    EXPECT_EQ(r.error().Text(), c.want);
  }
}

TEST(AddrTest, FamiliesAndPredicates) {
  const Addr v4 = MustAddr("127.0.0.1"), mapped = MustAddr("::ffff:127.0.0.1");
  EXPECT_TRUE(v4.Is4());
  EXPECT_FALSE(v4.Is4In6());
  EXPECT_TRUE(mapped.Is6());
  EXPECT_TRUE(mapped.Is4In6());
  // Mapped and plain are distinct values until unmapped.
  EXPECT_NE(v4, mapped);
  EXPECT_EQ(mapped.Unmap(), v4);
  // Plain IPv4 carries no zone, so unmapping drops "%eth0".
  EXPECT_EQ(MustAddr("::ffff:1.2.3.4%eth0").Unmap().String(), "1.2.3.4");
  EXPECT_EQ(v4.BitLen(), 32);
  EXPECT_EQ(mapped.BitLen(), 128);
  EXPECT_EQ(Addr().BitLen(), 0);
  EXPECT_EQ(v4.WithZone("eth0"), v4);

  struct Case {
    std::string_view in;
    bool loopback, priv, unspecified;
  };
  const Case cases[] = {
      {"127.1.2.3", true, false, false},      {"::1", true, false, false},
      {"::ffff:127.0.0.1", true, false, false}, {"10.1.2.3", false, true, false},
      {"172.16.0.1", false, true, false},     {"172.32.0.1", false, false, false},
      {"192.168.1.1", false, true, false},    {"fd00::1", false, true, false},
      {"fc00::", false, true, false},         {"fe00::", false, false, false},
      {"0.0.0.0", false, false, true},        {"::", false, false, true},
      {"::%eth0", false, false, false},       {"8.8.8.8", false, false, false},
  };
  for (const auto& c : cases) {
    const Addr a = MustAddr(c.in);
    EXPECT_EQ(a.IsLoopback(), c.loopback) << c.in;
    EXPECT_EQ(a.IsPrivate(), c.priv) << c.in;
    EXPECT_EQ(a.IsUnspecified(), c.unspecified) << c.in;
  }
  // The invalid address must answer false here although it has no family to test against.
  EXPECT_FALSE(Addr().IsLoopback());
  EXPECT_FALSE(Addr().IsValid());
  EXPECT_TRUE(MustAddr("fe80::1").IsLinkLocalUnicast());
  EXPECT_TRUE(MustAddr("224.0.0.1").IsMulticast());
  EXPECT_TRUE(MustAddr("1.1.1.1").IsGlobalUnicast());
}

// Covers the byte forms, the sort order and stepping by one, with the carries and range ends where
// 128-bit arithmetic in two 64-bit halves is easy to get wrong.
TEST(AddrTest, BytesCompareNextPrev) {
  const Addr a = Addr::From4({1, 2, 3, 4});
  EXPECT_EQ(a.String(), "1.2.3.4");
  EXPECT_EQ(a.As4(), (std::array<uint8_t, 4>{1, 2, 3, 4}));
  const auto b16 = a.As16();
  // In the mapped form bytes 10 and 11 are ff and the IPv4 bytes fill 12 to 15, so the last one is
  // 4.
  EXPECT_EQ(b16[10], 0xff);
  EXPECT_EQ(b16[11], 0xff);
  EXPECT_EQ(b16[15], 4);
  // From16 keeps the family its length implies: mapped bytes give an IPv6 address, not a plain
  // IPv4 one.
  EXPECT_EQ(Addr::From16(b16).String(), "::ffff:1.2.3.4");
  // Three bytes fit neither family, so the result equals a default Addr.
  EXPECT_EQ(Addr::FromSlice(std::vector<uint8_t>{1, 2, 3}), Addr());
  EXPECT_EQ(a.AsSlice().size(), 4u);

  // Family first, then address, then zone.
  std::vector<Addr> sorted = {MustAddr("fe80::1%b"), MustAddr("::1"), Addr(), MustAddr("fe80::1%a"),
                              MustAddr("10.0.0.1"), MustAddr("9.0.0.1"), MustAddr("fe80::1")};
  std::sort(sorted.begin(), sorted.end());
  std::vector<std::string> texts;
  for (auto& s : sorted) texts.push_back(s.String());
  EXPECT_EQ(texts, (std::vector<std::string>{"invalid IP", "9.0.0.1", "10.0.0.1", "::1", "fe80::1", "fe80::1%a",
                                             "fe80::1%b"}));

  // The step carries across bytes: 0x010203ff plus one is 0x01020400.
  EXPECT_EQ(MustAddr("1.2.3.255").Next().String(), "1.2.4.0");
  EXPECT_EQ(MustAddr("1.2.4.0").Prev().String(), "1.2.3.255");
  // IPv4 must end at its own 32 bits. In the mapped form, adding one here would carry into the
  // ffff marker and yield an unrelated IPv6 address instead of the invalid one.
  EXPECT_FALSE(MustAddr("255.255.255.255").Next().IsValid());
  EXPECT_FALSE(MustAddr("0.0.0.0").Prev().IsValid());
  // The low 32 bits overflow into the next group: 0xffffffff plus one is 0x100000000, printed as
  // groups 1, 0, 0.
  EXPECT_EQ(MustAddr("::ffff:ffff").Next().String(), "::1:0:0");
  // The low 64 bits are all zero here, so the step back must borrow from the high half, leaving it
  // zero and the low half all ones.
  EXPECT_EQ(MustAddr("::1:0:0:0:0").Prev().String(), "::ffff:ffff:ffff:ffff");
  EXPECT_FALSE(MustAddr("ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff").Next().IsValid());
  EXPECT_FALSE(MustAddr("::").Prev().IsValid());
  EXPECT_EQ(MustAddr("fe80::1%eth0").Next().String(), "fe80::2%eth0");
}

TEST(AddrPortTest, ParseAndText) {
  struct Case {
    std::string_view in, want;
  };
  const Case ok[] = {
      {"1.2.3.4:80", "1.2.3.4:80"},
      {"0.0.0.0:0", "0.0.0.0:0"},
      {"255.255.255.255:65535", "255.255.255.255:65535"},
      {"10.0.200.9:1080", "10.0.200.9:1080"},
      {"[::1]:443", "[::1]:443"},
      {"[fe80::1%eth0]:0", "[fe80::1%eth0]:0"},
      {"[::ffff:1.2.3.4]:65535", "[::ffff:1.2.3.4]:65535"},
  };
  for (const auto& c : ok) {
    auto r = ParseAddrPort(c.in);
    ASSERT_TRUE(r.ok()) << c.in << ": " << r.error().Text();
    EXPECT_EQ(r->String(), c.want);
  }
  // 65536 is one above the largest 16-bit port, and "+1" shows that a sign is refused. "::1:80" is
  // itself a valid IPv6 address, so without brackets the port could not be told apart. For
  // "host:80" the error of ParseAddr comes through unchanged and names only the host part.
  const Case bad[] = {
      {"1.2.3.4", "not an ip:port"},
      {":80", "no IP"},
      {"1.2.3.4:", "no port"},
      {"[::1:80", "missing ]"},
      {"1.2.3.4:65536", "invalid port \"65536\" parsing \"1.2.3.4:65536\""},
      {"1.2.3.4:+1", "invalid port \"+1\" parsing \"1.2.3.4:+1\""},
      {"[1.2.3.4]:80", "invalid ip:port \"[1.2.3.4]:80\", square brackets can only be used with IPv6 addresses"},
      {"::1:80", "invalid ip:port \"::1:80\", IPv6 addresses must be surrounded by square brackets"},
      {"host:80", "ParseAddr(\"host\"): unable to parse IP"},
  };
  for (const auto& c : bad) {
    auto r = ParseAddrPort(c.in);
    ASSERT_FALSE(r.ok()) << c.in;
    EXPECT_EQ(r.error().Text(), c.want);
  }
  EXPECT_EQ(AddrPort().String(), "invalid AddrPort");
  // With equal addresses the port decides the order.
  EXPECT_LT(AddrPort(MustAddr("1.2.3.4"), 1), AddrPort(MustAddr("1.2.3.4"), 2));
}

// Follows a prefix from parsing through masking, containment and overlap. The lengths are picked
// so that the boundary falls on a byte, inside a byte, and at both ends of the range.
TEST(PrefixTest, ParseMaskContainsOverlaps) {
  auto p = ParsePrefix("10.1.2.3/8");
  ASSERT_TRUE(p.ok());
  // Parsing keeps the host bits; Masked clears them.
  EXPECT_EQ(p->String(), "10.1.2.3/8");
  EXPECT_EQ(p->Masked().String(), "10.0.0.0/8");
  EXPECT_TRUE(p->Contains(MustAddr("10.255.0.1")));
  EXPECT_FALSE(p->Contains(MustAddr("11.0.0.1")));
  // An IPv4 prefix does not hold the mapped form, nor a prefix a zoned address.
  EXPECT_FALSE(p->Contains(MustAddr("::ffff:10.0.0.1")));
  auto v6 = ParsePrefix("fe80::/10");
  ASSERT_TRUE(v6.ok());
  // The first ten bits are fixed. febf begins 1111 1110 10, as fe80 does, but fec0 begins 1111
  // 1110 11 and falls outside.
  EXPECT_TRUE(v6->Contains(MustAddr("febf::1")));
  EXPECT_FALSE(v6->Contains(MustAddr("fe80::1%eth0")));
  EXPECT_FALSE(v6->Contains(MustAddr("fec0::1")));
  auto all = ParsePrefix("0.0.0.0/0");
  ASSERT_TRUE(all.ok());
  // A length of zero fixes no bits, so even the highest IPv4 address is inside.
  EXPECT_TRUE(all->Contains(MustAddr("255.255.255.255")));
  auto host = ParsePrefix("2001:db8::1/128");
  ASSERT_TRUE(host.ok());
  EXPECT_TRUE(host->IsSingleIP());
  EXPECT_TRUE(host->Contains(MustAddr("2001:db8::1")));
  EXPECT_FALSE(host->Contains(MustAddr("2001:db8::2")));
  // 72 bits are the upper 64 plus the first byte of the fifth group, 9a. So 9aff is inside and
  // 9b00 outside, which a check of the upper half alone would miss.
  auto v6mid = ParsePrefix("2001:db8:1234:5678:9abc::/72");
  ASSERT_TRUE(v6mid.ok());
  EXPECT_TRUE(v6mid->Contains(MustAddr("2001:db8:1234:5678:9aff::1")));
  EXPECT_FALSE(v6mid->Contains(MustAddr("2001:db8:1234:5678:9b00::1")));

  // Only the shorter length matters for overlap: the first 8 bits agree here. In the next check
  // both lengths are 16 and the second bytes, 0 and 1, differ.
  EXPECT_TRUE(ParsePrefix("10.0.0.0/8")->Overlaps(*ParsePrefix("10.1.0.0/16")));
  EXPECT_FALSE(ParsePrefix("10.0.0.0/16")->Overlaps(*ParsePrefix("10.1.0.0/16")));
  // Two zero-length prefixes have no bits to disagree on, so the family alone must keep them
  // apart.
  EXPECT_FALSE(ParsePrefix("0.0.0.0/0")->Overlaps(*ParsePrefix("::/0")));
  EXPECT_EQ(Prefix().String(), "invalid Prefix");
  // From reports a bad length through an invalid prefix, whereas GetPrefix below returns an error.
  EXPECT_FALSE(Prefix::From(MustAddr("1.2.3.4"), 33).IsValid());
  // From drops the zone but keeps the host bits.
  EXPECT_EQ(Prefix::From(MustAddr("fe80::1%eth0"), 64).String(), "fe80::1/64");
  // A length of 20 keeps the top four bits of the third byte. 7 is 0000 0111, so the byte becomes
  // 0, and so does the last one.
  EXPECT_EQ(MustAddr("192.168.7.9").GetPrefix(20)->String(), "192.168.0.0/20");
  EXPECT_FALSE(MustAddr("1.2.3.4").GetPrefix(33).ok());

  struct Case {
    std::string_view in, want;
  };
  // Lengths of 33 and 129 are one past each family's width. "08" is refused for its leading zero
  // although its value would fit, and "x/8" shows the address error nested inside the prefix
  // error.
  const Case bad[] = {
      {"10.0.0.0", "netip.ParsePrefix(\"10.0.0.0\"): no '/'"},
      {"10.0.0.0/33", "netip.ParsePrefix(\"10.0.0.0/33\"): prefix length out of range"},
      {"::/129", "netip.ParsePrefix(\"::/129\"): prefix length out of range"},
      {"10.0.0.0/08", "netip.ParsePrefix(\"10.0.0.0/08\"): bad bits after slash: \"08\""},
      {"10.0.0.0/-1", "netip.ParsePrefix(\"10.0.0.0/-1\"): bad bits after slash: \"-1\""},
      {"10.0.0.0/", "netip.ParsePrefix(\"10.0.0.0/\"): bad bits after slash: \"\""},
      {"fe80::1%eth0/64", "netip.ParsePrefix(\"fe80::1%eth0/64\"): IPv6 zones cannot be present in a prefix"},
      {"x/8", "netip.ParsePrefix(\"x/8\"): ParseAddr(\"x\"): unable to parse IP"},
  };
  for (const auto& c : bad) {
    auto r = ParsePrefix(c.in);
    ASSERT_FALSE(r.ok()) << c.in;
    EXPECT_EQ(r.error().Text(), c.want);
  }
}

TEST(SplitHostPortTest, Forms) {
  struct Case {
    std::string_view in, host, port, err;
  };
  const Case cases[] = {
      {"example.com:80", "example.com", "80", ""},
      {"[::1]:443", "::1", "443", ""},
      {"[fe80::1%eth0]:1", "fe80::1%eth0", "1", ""},
      {":80", "", "80", ""},
      {"host:", "host", "", ""},
      {"host", "", "", "address host: missing port in address"},
      {"::1:80", "", "", "address ::1:80: too many colons in address"},
      {"[::1]", "", "", "address [::1]: missing port in address"},
      {"[::1:80", "", "", "address [::1:80: missing ']' in address"},
      {"[::1]x:80", "", "", "address [::1]x:80: missing port in address"},
      {"a]:80", "", "", "address a]:80: unexpected ']' in address"},
  };
  for (const auto& c : cases) {
    auto r = SplitHostPort(c.in);
    if (c.err.empty()) {
      ASSERT_TRUE(r.ok()) << c.in << ": " << r.error().Text();
      EXPECT_EQ(r->host, c.host);
      EXPECT_EQ(r->port, c.port);
    } else {
      ASSERT_FALSE(r.ok()) << c.in;
      EXPECT_EQ(r.error().Text(), c.err);
    }
  }
  // The brackets let SplitHostPort recover the same host and port.
  EXPECT_EQ(JoinHostPort("::1", "80"), "[::1]:80");
  EXPECT_EQ(JoinHostPort("a.b", "80"), "a.b:80");
}

TEST(AsioTest, RoundTrip) {
  namespace ip = boost::asio::ip;
  EXPECT_EQ(FromAsio(ip::make_address("1.2.3.4")), MustAddr("1.2.3.4"));
  // A mapped address stays IPv6 on both sides.
  EXPECT_EQ(FromAsio(ip::make_address("::ffff:1.2.3.4")), MustAddr("::ffff:1.2.3.4"));
  EXPECT_EQ(ToAsio(MustAddr("::ffff:1.2.3.4")).to_string(), "::ffff:1.2.3.4");
  EXPECT_TRUE(ToAsio(MustAddr("1.2.3.4")).is_v4());
  // The loopback interface exists everywhere, so its name round-trips as a zone.
  const auto lo = ToAsio(MustAddr("fe80::1%lo"));
  // Zero is what an unknown interface name gives, so a nonzero id proves that the lookup
  // succeeded.
  EXPECT_NE(lo.to_v6().scope_id(), 0u);
  EXPECT_EQ(FromAsio(lo).String(), "fe80::1%lo");
  // A numeric zone is used as the id itself, so no interface numbered 7 has to exist.
  EXPECT_EQ(ToAsio(MustAddr("fe80::1%7")).to_v6().scope_id(), 7u);

  // ToEndpoint needs its protocol spelled out, as an AddrPort does not carry one; FromEndpoint
  // deduces it from the endpoint.
  const auto ep = ToEndpoint<ip::tcp>(*ParseAddrPort("[::1]:8080"));
  EXPECT_EQ(ep.port(), 8080);
  EXPECT_TRUE(ep.address().is_v6());
  EXPECT_EQ(FromEndpoint(ip::udp::endpoint(ip::make_address("127.0.0.1"), 53)).String(), "127.0.0.1:53");
}

TEST(HashTest, EqualValuesHashEqual) {
  std::unordered_set<Addr> set;
  set.insert(MustAddr("1.2.3.4"));
  set.insert(MustAddr("::ffff:1.2.3.4"));
  set.insert(MustAddr("fe80::1%a"));
  set.insert(MustAddr("fe80::1%b"));
  set.insert(MustAddr("1.2.3.4"));
  EXPECT_EQ(set.size(), 4u);
  EXPECT_TRUE(set.contains(MustAddr("fe80::1%a")));
  std::unordered_set<AddrPort> ports = {*ParseAddrPort("1.2.3.4:1"), *ParseAddrPort("1.2.3.4:2")};
  EXPECT_EQ(ports.size(), 2u);
  // These differ only in length, so bits must count in equality.
  std::unordered_set<Prefix> prefixes = {*ParsePrefix("10.0.0.0/8"), *ParsePrefix("10.0.0.0/16")};
  EXPECT_EQ(prefixes.size(), 2u);
}

TEST(FormatTest, AddressesFormatAsText) {
  // Address types go straight into the formatter; %q puts the same text in quotes.
  EXPECT_EQ(Sprintf("%s %v %q", MustAddr("::1"), *ParseAddrPort("1.2.3.4:5"), *ParsePrefix("::/0")),
            "::1 1.2.3.4:5 \"::/0\"");
  // %T gives the name held in kTypeName, not the C++ type name.
  EXPECT_EQ(Sprintf("%T", Addr()), "netip.Addr");
}

}  // namespace
}  // namespace core::netip
