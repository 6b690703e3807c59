/*
 * Tests the set from three sides: fixed cases for merging, lookup and errors, random sets compared
 * with plain prefix membership, and a byte comparison with a file written by a Python script.
 * Small helpers build a merged set, list its prefixes through Foreach, and carry it to and from
 * the binary form in memory. Header and Range16 put together raw bytes, so that the reader can be
 * given input a built set would not produce.
 */
#include "core/component/cidr/cidr.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

namespace core::cidr {
namespace {

// Dereferences the parse result unchecked, so it is only for literals known to be valid.
netip::Addr A(std::string_view s) { return *netip::ParseAddr(s); }

// An Error tests true when it holds a failure, hence EXPECT_FALSE. The set comes back merged and
// ready for lookups.
IpCidrSet Build(std::initializer_list<std::string_view> prefixes) {
  IpCidrSet s;
  for (auto p : prefixes) EXPECT_FALSE(s.AddIpCidrForString(p)) << p;
  EXPECT_FALSE(s.Merge());
  return s;
}

std::vector<std::string> Prefixes(const IpCidrSet& s) {
  std::vector<std::string> out;
  // Returning true keeps the walk going, so the whole set is listed.
  s.Foreach([&](const netip::Prefix& p) {
    out.push_back(p.String());
    return true;
  });
  return out;
}

std::string Bin(const IpCidrSet& s) {
  std::ostringstream out;
  EXPECT_FALSE(s.WriteBin(out));
  return out.str();
}

Result<IpCidrSet> Read(const std::string& bytes) {
  std::istringstream in(bytes);
  return ReadIpCidrSet(in);
}

TEST(IpCidrSet, MergeJoinsTouchingRangesAndForeachGivesFewestPrefixes) {
  struct Case {
    std::initializer_list<std::string_view> add;
    std::vector<std::string> prefixes;
  } cases[] = {
      {{"10.0.0.0/25", "10.0.0.128/25"}, {"10.0.0.0/24"}},
      {{"10.0.0.5/24"}, {"10.0.0.0/24"}},
      {{"10.0.2.0/24", "10.0.0.0/24"}, {"10.0.0.0/24", "10.0.2.0/24"}},
      {{"10.0.0.0/8", "10.1.0.0/16"}, {"10.0.0.0/8"}},
      // IPv6 sorts after IPv4 whatever the order added.
      {{"2001:db8::/32", "192.0.2.0/24"}, {"192.0.2.0/24", "2001:db8::/32"}},
      {{"0.0.0.0/0", "::/0"}, {"0.0.0.0/0", "::/0"}},
      // 10.0.0.1 to 10.0.0.6 after joining three ranges is not one block.
      {{"10.0.0.1/32", "10.0.0.2/31", "10.0.0.4/31"}, {"10.0.0.1/32", "10.0.0.2/31", "10.0.0.4/31"}},
      {{"255.255.255.255/32", "255.255.255.254/32"}, {"255.255.255.254/31"}},
  };
  for (const Case& c : cases) EXPECT_EQ(Prefixes(Build(c.add)), c.prefixes);
}

TEST(IpCidrSet, IsContain) {
  const IpCidrSet s = Build({"10.0.0.0/24", "10.0.2.0/24", "fe80::/64", "::ffff:172.16.0.0/108"});
  struct Case {
    std::string_view addr;
    bool in;
  } cases[] = {
      {"10.0.0.0", true},        {"10.0.0.255", true}, {"10.0.1.1", false},       {"10.0.2.7", true},
      {"9.255.255.255", false},  {"fe80::1%eth0", true}, {"fe80:0:0:1::1", false},
      {"::ffff:10.0.0.1", false},  // mapped: IPv6, never in an IPv4 range
      {"172.16.0.1", false},       // and the reverse
      {"::ffff:172.16.0.1", true},
  };
  for (const Case& c : cases) EXPECT_EQ(s.IsContain(A(c.addr)), c.in) << c.addr;
  EXPECT_FALSE(s.IsContainForString("not an address"));
  EXPECT_TRUE(s.IsContainForString("10.0.0.9"));
  // A default-constructed address belongs to neither family, so no set holds it.
  EXPECT_FALSE(s.IsContain(netip::Addr()));
  EXPECT_FALSE(IpCidrSet().MatchIp(A("10.0.0.1")));
}

TEST(IpCidrSet, AddErrors) {
  IpCidrSet s;
  Error e = s.AddIpCidrForString("10.0.0.0/33");
  ASSERT_TRUE(e);
  // Compared with the parser's own message, since the set should pass that error on unchanged.
  EXPECT_EQ(e.Text(), netip::ParsePrefix("10.0.0.0/33").error().Text());
  // A prefix carrying a zone is refused too.
  EXPECT_TRUE(s.AddIpCidrForString("fe80::/64%eth0"));
  Error bad = s.AddIpCidr(netip::Prefix());
  ASSERT_TRUE(bad);
  // Only the fixed 24 characters are compared; what follows depends on how an invalid prefix
  // prints.
  EXPECT_EQ(bad.Text().substr(0, 24), "not valid ipcidr range: ");
  // None of the three failed adds may leave a range behind.
  EXPECT_TRUE(s.IsEmpty());
}

TEST(IpCidrSet, BinaryFormRoundTripTurnsMappedEndsIntoIPv4) {
  const IpCidrSet v4 = Build({"10.0.0.0/24", "2001:db8::/48"});
  const std::string bin = Bin(v4);
  // One version byte, eight count bytes and two ranges of 32 bytes make 73.
  ASSERT_EQ(bin.size(), 1 + 8 + 2 * 32);
  EXPECT_EQ(bin.substr(9, 16), std::string("\0\0\0\0\0\0\0\0\0\0\xff\xff\x0a\0\0\0", 16));
  auto back = Read(bin);
  ASSERT_TRUE(back);
  EXPECT_EQ(Prefixes(*back), Prefixes(v4));
  // Writing the set that was read must give the same bytes again.
  EXPECT_EQ(Bin(*back), bin);

  // A mapped IPv6 range reads back as the IPv4 range it maps.
  const IpCidrSet mapped = Build({"::ffff:10.0.0.0/104"});
  // Before the round trip the range is IPv6, so the plain IPv4 address is outside it.
  EXPECT_FALSE(mapped.IsContain(A("10.0.0.1")));
  auto read = Read(Bin(mapped));
  ASSERT_TRUE(read);
  EXPECT_TRUE(read->IsContain(A("10.0.0.1")));
  // The mapped prefix spends 96 bits on the fixed part, so /104 becomes /8.
  EXPECT_EQ(Prefixes(*read), std::vector<std::string>{"10.0.0.0/8"});
}

// Writes the version and a count but no ranges, so the count can disagree with what follows.
std::string Header(int64_t n) {
  std::ostringstream out;
  out.put(1);
  EXPECT_FALSE(WriteCount(out, n));
  return out.str();
}

// Writes both ends unchecked, which allows backward and mixed-family ranges. IPv4 ends come out
// mapped, as in WriteBin.
std::string Range16(std::string_view from, std::string_view to) {
  std::string out;
  for (auto t : {from, to}) {
    auto b = A(t).As16();
    out.append(reinterpret_cast<const char*>(b.data()), 16);
  }
  return out;
}

TEST(IpCidrSet, BinaryFormErrors) {
  // This form is 41 bytes long. Cutting it at 5 stops inside the count and at 30 inside the range,
  // while a count of 2 with one range ends on a boundary and so gives plain "EOF".
  const std::string good = Bin(Build({"10.0.0.0/24"}));
  struct Case {
    std::string bytes;
    std::string error;
  } cases[] = {
      {"", "EOF"},
      {"\x02" + good.substr(1), "version is invalid"},
      {Header(0), "length is invalid"},
      {Header(-1), "length is invalid"},
      {Header(int64_t{1} << 40), "length is invalid"},  // no huge allocation either
      {good.substr(0, 5), "unexpected EOF"},
      {good.substr(0, 30), "unexpected EOF"},
      {Header(2) + good.substr(9), "EOF"},
      {Header(1) + Range16("10.0.0.9", "10.0.0.1"), "not valid ipcidr range: 10.0.0.9-10.0.0.1"},
      {Header(1) + Range16("10.0.0.1", "2001:db8::1"), "not valid ipcidr range: 10.0.0.1-2001:db8::1"},
  };
  for (const Case& c : cases) {
    auto r = Read(c.bytes);
    // Has to stop the test on a success, because the next line reads the error.
    ASSERT_FALSE(r) << c.error;
    EXPECT_EQ(r.error().Text(), c.error);
  }
  // Unsorted, overlapping ranges from a file are merged on reading.
  auto r = Read(Header(2) + Range16("10.0.0.128", "10.0.0.255") + Range16("10.0.0.0", "10.0.0.130"));
  // Sorted by start, the ranges are .0 to .130 and .128 to .255; they overlap and join into the
  // full /24.
  ASSERT_TRUE(r);
  EXPECT_EQ(Prefixes(*r), std::vector<std::string>{"10.0.0.0/24"});
}

// IsContain agrees with naive membership over the prefixes added, and the Foreach
// prefixes cover exactly the same addresses.
TEST(IpCidrSet, MatchesNaiveMembership) {
  // The fixed seed gives the same sets on every run, so a failure can be repeated.
  std::mt19937 rng(7);
  for (int round = 0; round < 200; ++round) {
    IpCidrSet s;
    std::vector<netip::Prefix> added;
    const int n = 1 + static_cast<int>(rng() % 12);
    for (int i = 0; i < n; ++i) {
      // A small corner of each family so that ranges meet often.
      const bool v6 = rng() % 3 == 0;
      const uint8_t x = static_cast<uint8_t>(rng() % 64);
      const netip::Addr a = v6 ? netip::Addr::From16({0x20, 0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, x})
                               : netip::Addr::From4({10, 0, 0, x});
      // Lengths run from 26 to 32 for IPv4 and 122 to 128 for IPv6, so a block spans at most 64
      // addresses and stays within last bytes 0 to 63.
      const int bits = v6 ? 122 + static_cast<int>(rng() % 7) : 26 + static_cast<int>(rng() % 7);
      added.push_back(netip::Prefix::From(a, bits));
      ASSERT_FALSE(s.AddIpCidr(added.back()));
    }
    ASSERT_FALSE(s.Merge());
    std::vector<netip::Prefix> cover;
    s.Foreach([&](const netip::Prefix& p) {
      cover.push_back(p);
      return true;
    });
    for (int v6 = 0; v6 < 2; ++v6) {
      // Going on to 79 also probes 16 addresses that no added prefix can reach.
      for (int x = 0; x < 80; ++x) {
        const auto b = static_cast<uint8_t>(x);
        const netip::Addr a = v6 ? netip::Addr::From16({0x20, 0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, b})
                                 : netip::Addr::From4({10, 0, 0, b});
        bool naive = false;
        int covered = 0;
        for (const auto& p : added) naive = naive || p.Contains(a);
        // Counts the covering prefixes instead of stopping at the first, so an address covered
        // twice shows up as 2.
        for (const auto& p : cover) covered += p.Contains(a);
        EXPECT_EQ(s.IsContain(a), naive) << a.String();
        EXPECT_EQ(covered, naive ? 1 : 0) << a.String();  // disjoint and exact
      }
    }
    for (size_t i = 1; i < s.ToIPSet().size(); ++i) {
      const auto& prev = s.ToIPSet()[i - 1];
      const auto& next = s.ToIPSet()[i];
      // Neighbouring ranges need at least one address between them; touching ones should have been
      // joined by Merge.
      EXPECT_TRUE(prev.to < next.from && prev.to.Next() != next.from);
    }
  }
}

}  // namespace
}  // namespace core::cidr

namespace core::cidr {
namespace {

// tests/rule_forms/write_forms.py masks, merges and writes the same prefixes on its
// own: WriteBin gives its bytes, and the reader answers the same on its file.
TEST(IpCidrSet, MatchesTheIndependentWriter) {
  // WRITE_FORMS must be defined by the build as a string literal, since it is pasted between two
  // others in the command below.
  const std::string dir = ::testing::TempDir() + "ip-cidr-forms";
  std::filesystem::create_directories(dir);
  // Needs python3 on the path; a script that fails ends the test here rather than at a confusing
  // byte mismatch.
  ASSERT_EQ(std::system(("python3 " WRITE_FORMS " " + dir).c_str()), 0);
  std::ifstream f(dir + "/ipcidr.bin", std::ios::binary);
  // Takes the whole file as raw bytes; the empty braces stand for the end-of-stream iterator.
  const std::string theirs((std::istreambuf_iterator<char>(f)), {});
  // The list includes touching prefixes, host bits to mask, a mapped range and the lowest IPv4
  // address, so equal bytes show that both writers agree on each of these.
  const IpCidrSet ours = Build({"10.0.0.0/25", "10.0.0.128/25", "10.0.2.5/24", "192.0.2.0/24", "2001:db8::/32",
                                "::ffff:172.16.0.0/108", "0.0.0.0/32"});
  EXPECT_EQ(Bin(ours), theirs);
  auto read = Read(theirs);
  ASSERT_TRUE(read) << read.error().Text();
  // The mapped range reads back as IPv4.
  EXPECT_EQ(Prefixes(*read), (std::vector<std::string>{"0.0.0.0/32", "10.0.0.0/24", "10.0.2.0/24", "172.16.0.0/12",
                                                        "192.0.2.0/24", "2001:db8::/32"}));
  struct Case {
    std::string_view addr;
    bool in;
  } cases[] = {{"10.0.0.7", true},    {"10.0.1.7", false},          {"172.16.9.9", true},
               {"::ffff:172.16.9.9", false}, {"2001:db8::5", true}, {"0.0.0.0", true}};
  for (const Case& c : cases) EXPECT_EQ(read->IsContain(A(c.addr)), c.in) << c.addr;
}

}  // namespace
}  // namespace core::cidr
