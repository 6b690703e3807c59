// The geo files' loaders, the matchers built from them and the cached front, over files
// written by the test.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "core/common/runtime/runtime.h"
#include "core/component/geodata/geodata.h"
#include "core/component/geodata/loader.h"
#include "core/constant/path.h"
#include "core/log/log.h"

namespace core::geodata {
namespace {

// Builds one record. The attributes given by key are all set to boolean true, so two records made
// here can differ in their keys but not in an attribute's value.
Domain D(int32_t type, std::string value, std::vector<std::string> attrs = {}) {
  Domain d;
  d.type = type;
  d.value = std::move(value);
  for (auto& a : attrs) {
    Attribute at;
    at.key = std::move(a);
    at.typed = Attribute::Value::Bool;
    at.boolValue = true;
    d.attribute.push_back(std::move(at));
  }
  return d;
}

// The address is raw bytes, not text: four bytes for IPv4 as V4 makes them, sixteen for IPv6.
CIDR C(std::string ip, uint32_t prefix) { return CIDR{std::move(ip), prefix}; }
// The braces pick the character-list constructor, so zero bytes stay in the string: V4(127, 1, 0,
// 0) is four bytes long.
std::string V4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) { return std::string{char(a), char(b), char(c), char(d)}; }

// Returns the payloads logged while fn runs, in order. Subscribing comes before fn so that its
// first line is not missed, and a marker line logged after fn tells the reading loop where to
// stop.
template <class F>
std::vector<std::string> CaptureLogs(F fn) {
  auto sub = log::Subscribe();
  fn();
  log::Infoln("geodata capture done");
  std::vector<std::string> out;
  for (;;) {
    // RunSync blocks until a line arrives. Without the marker the loop would wait forever once
    // fn's own lines had been read.
    auto ev = runtime::RunSync(sub->Receive());
    if (!ev || ev->Payload == "geodata capture done") break;
    out.push_back(ev->Payload);
  }
  log::UnSubscribe(sub);
  return out;
}

// Gives a test its own home directory and empty matcher caches. The loaders resolve file names
// against the home directory, so a file put there with Write is the one they open.
class Home : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes that run side by side out of each other's files.
    dir_ = std::filesystem::temp_directory_path() / ("geodata-test-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    // The old home has to be saved before SetHomeDir replaces it, since TearDown puts it back.
    old_ = constant::Path().HomeDir();
    constant::Path().SetHomeDir(dir_.string());
    // The matcher caches outlive a single test. A matcher left by an earlier test for the same
    // code would otherwise answer here without the new file being read.
    ClearGeoSiteCache();
    ClearGeoIPCache();
  }
  void TearDown() override {
    constant::Path().SetHomeDir(old_);
    std::filesystem::remove_all(dir_);
    ClearGeoSiteCache();
    ClearGeoIPCache();
  }
  void Write(const std::string& name, const std::string& bytes) {
    // The temporary stream is closed at the end of the statement, so the bytes are on file when
    // Write returns. An existing file is truncated, which lets a test replace its content.
    std::ofstream(dir_ / name, std::ios::binary) << bytes;
  }
  std::filesystem::path dir_;
  std::string old_;
};

// CN and cn are the same code once case is ignored. The first has four records and the second has
// one, so the size of a result tells which entry was taken. The attribute ads appears in both
// spellings as well.
GeoSiteList Sites() {
  GeoSiteList l;
  l.entry.push_back({"US", {D(Domain::RootDomain, "us.example")}});
  l.entry.push_back({"CN", {D(Domain::RootDomain, "example.com", {"ads"}), D(Domain::Full, "full.example.org"),
                            D(Domain::Plain, "Ads", {"ADS", "cn"}), D(Domain::Regex, "^re[0-9]+\\.test$")}});
  l.entry.push_back({"cn", {D(Domain::Full, "second.example")}});
  return l;
}

// Runs both loaders over one file. They must agree on the records, while their error texts differ,
// because the memconservative loader puts the file name and a prefix around the inner error.
TEST_F(Home, BothLoadersFindTheFirstEntryIgnoringCase) {
  Write("GeoSite.dat", Marshal(Sites()));
  for (const char* name : {"standard", "memconservative"}) {
    auto loader = GetGeoDataLoader(name);
    ASSERT_TRUE(loader) << name;
    auto list = loader->LoadSiteByPath("GeoSite.dat", "cn");
    ASSERT_TRUE(list) << name << list.error().Text();
    // Four records mean that CN was taken although the request said cn. The later entry spelled
    // exactly cn would give one.
    ASSERT_EQ(list->size(), 4u) << name;
    EXPECT_EQ((*list)[1].value, "full.example.org");
    EXPECT_EQ((*list)[0].attribute[0].key, "ads");
  }
  auto std = GetGeoDataLoader("standard");
  EXPECT_EQ(std->LoadSiteByPath("GeoSite.dat", "jp").error().Text(), "list jp not found");
  auto mem = GetGeoDataLoader("memconservative");
  EXPECT_EQ(mem->LoadSiteByPath("GeoSite.dat", "jp").error().Text(),
            "failed to decode geodata file: GeoSite.dat, base error: list jp not found in GeoSite.dat");
  EXPECT_EQ(mem->LoadSiteByBytes("", "cn").error().Text(), "memConservative do not support LoadSiteByBytes");
  // The registry looks names up exactly, so the beginning of a registered name finds nothing.
  EXPECT_EQ(GetGeoDataLoader("memc").error().Text(), "unable to locate GeoData loader memc");
}

// Feeds damaged or unusual files to the memconservative loader. A layout the scan refuses must
// lead to a warning and a decode of the whole file, which then either finds the entry or gives the
// decoder's own error.
TEST_F(Home, ScannerFaultsFallBackOrFailCleanly) {
  // One complete CN entry, to be cut short in a case below.
  const std::string good = Marshal(GeoSiteList{{Sites().entry[1]}});
  // The code field after the domains: the scan refuses the layout, the whole file answers.
  std::string reordered;
  {
    // A record of 13 bytes: a type field of two, then the tag, the length 9 and the nine
    // characters of x.example.
    const std::string domain = std::string("\x08\x03\x12\x09", 4) + "x.example";
    std::string entry = std::string("\x12", 1) + char(domain.size()) + domain;
    // The text cn is a separate literal because a hex escape runs on through hex digits, and c is
    // one. The finished entry is 15 bytes of domain field and 4 of code field, 19 in all, so one
    // length byte is enough.
    entry += std::string("\x0a\x02", 2) + "cn";
    reordered = std::string("\x0a", 1) + char(entry.size()) + entry;
  }
  struct Case {
    const char* name;
    std::string bytes;
    std::string want;  // "" for success with the first record's value in `value`
    std::string value;
    bool warns;
  };
  // The empty file ends where an entry could start, which means not found and no warning. The
  // others break a check in the scan. In the short entry, L1 is 1 while a five-letter code needs 5
  // + 1 + 1 = 7 bytes. In the next, FF 7F reads as 16383 with four bytes left in the file. Ten
  // continued varint bytes are refused before the eleventh is read.
  const std::vector<Case> cases = {
      {"code after domains", reordered, "", "x.example", true},
      {"empty file", "", "list cn not found in GeoSite.dat", "", false},
      {"entry shorter than its code", std::string("\x0a\x01\x0a\x05", 4) + "cnxyz", "proto:", "", true},
      {"entry length past the end", std::string("\x0a\xff\x7f\x0a\x02", 5) + "cn", "proto:", "", true},
      {"cut inside the entry asked for", good.substr(0, good.size() - 3), "proto:", "", true},
      {"varint of eleven bytes", std::string("\x0a") + std::string(10, '\xff') + "\x01", "proto:", "", true},
      {"not a list", "garbage!", "proto:", "", true},
  };
  for (const auto& c : cases) {
    Write("GeoSite.dat", c.bytes);
    // A new loader for each case brings an empty entry cache. With a shared one, the entry cached
    // by the first case would answer the later ones, as path and code stay the same.
    auto mem = GetGeoDataLoader("memconservative");
    Result<std::vector<Domain>> got = Error::New("unset");
    auto logs = CaptureLogs([&] { got = mem->LoadSiteByPath("GeoSite.dat", "cn"); });
    bool warned = false;
    // The whole line is compared, so the test also fixes the wording and the file name in it.
    for (const auto& l : logs) warned = warned || l == "failed to decode geosite file: GeoSite.dat, fallback to the original ReadFile method";
    EXPECT_EQ(warned, c.warns) << c.name;
    if (c.want.empty()) {
      ASSERT_TRUE(got) << c.name << ": " << got.error().Text();
      EXPECT_EQ(got->at(0).value, c.value) << c.name;
    } else {
      ASSERT_FALSE(got) << c.name;
      // Just a part of the text is looked for, because the loader puts its prefix in front of the
      // decoding error.
      EXPECT_NE(got.error().Text().find(c.want), std::string::npos) << c.name << ": " << got.error().Text();
    }
  }
}

// Wire bytes by hand: a varint, a tag, and a length-delimited field.
std::string Varint(uint64_t v) {
  std::string out;
  // The low seven bits go first, and the high bit says that more follow. 300 becomes AC 02: 300 &
  // 7F is 2C, with the high bit AC, and 300 >> 7 is 2.
  while (v >= 0x80) {
    out.push_back(static_cast<char>((v & 0x7F) | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
  return out;
}
// The field number sits above three bits of wire type. Field 1 with wire type 2 gives 0A, the byte
// the scan in loader.cc expects before an entry and before its code.
std::string Tag(uint32_t field, uint32_t wire) { return Varint(field << 3 | wire); }
// Field(1, "cn") gives 0A 02 63 6E. Calls nest, since a message inside a message is again a
// length-delimited payload.
std::string Field(uint32_t field, const std::string& payload) { return Tag(field, 2) + Varint(payload.size()) + payload; }

// The records read in place are the records the copying decoder makes, and a message
// either refuses is refused by the other with the same text: the loads build their
// matchers from the first.
TEST(Records, InPlaceDecodeAgreesWithTheCopyingOne) {
  // Pieces of a record: field 1 is its type, field 2 its value, and field 3 an attribute, itself a
  // message with the key in field 1 and a boolean in field 2.
  const std::string type2 = Tag(1, 0) + Varint(2);
  const std::string ads = Field(3, Field(1, "ads") + Tag(2, 0) + Varint(1));
  struct Case {
    const char* name;
    std::string entry;  // a GeoSite message
  } cases[] = {
      // Messages both decoders take.
      {"records with attributes", Field(1, "cn") + Field(2, type2 + Field(2, "a.example") + ads) +
                                      Field(2, Tag(1, 0) + Varint(3) + Field(2, "b.example") +
                                                   Field(3, Field(1, "X") + Tag(3, 0) + Varint(7)) + ads)},
      {"the last type and value win", Field(2, type2 + Field(2, "first.example") + Tag(1, 0) + Varint(3) +
                                                   Field(2, "last.example"))},
      {"unknown fields of every kind", Field(2, Field(2, "kw") + Tag(9, 0) + Varint(5) + Tag(10, 1) +
                                                    std::string(8, 'x') + Tag(11, 5) + "abcd" + Field(12, "z") +
                                                    Field(3, Field(1, "k") + Tag(4, 0) + Varint(1))) +
                                           Tag(7, 0) + Varint(1)},
      {"no records", Field(1, "cn")},
      {"a type outside the table", Field(2, Tag(1, 0) + Varint(7) + Field(2, "x"))},
      // Messages both refuse (from here on).
      {"a value of the wrong wire type", Field(2, Tag(2, 0) + Varint(1))},
      {"a type of the wrong wire type", Field(2, Field(1, "2"))},
      {"an attribute key of the wrong wire type", Field(2, Field(2, "a") + Field(3, Tag(1, 0) + Varint(1)))},
      {"an attribute flag of the wrong wire type", Field(2, Field(2, "a") + Field(3, Field(2, "yes")))},
      {"an attribute cut short", Field(2, Field(2, "a") + Field(3, Tag(1, 2) + Varint(9) + "ab"))},
      {"a value past its record", Field(2, Tag(2, 2) + Varint(50) + "short")},
      {"a record past the entry", Tag(2, 2) + Varint(40) + Field(2, "a")},
      {"a bad varint", Field(2, Tag(1, 0) + std::string(11, '\xff'))},
      {"an unsupported wire type", Field(2, Field(2, "a") + Tag(5, 3))},
      {"field number 0", Field(2, Tag(0, 0) + Varint(1))},
      {"a country code of the wrong wire type", Tag(1, 0) + Varint(1) + Field(2, Field(2, "a"))},
  };
  // Index of the first case that must be refused. The table's order carries the expectation, so a
  // new accepted case goes before this point and raises the number.
  const size_t firstRefused = 5;
  for (size_t n = 0; n < std::size(cases); ++n) {
    const Case& c = cases[n];
    GeoSite copied;
    std::vector<DomainRef> refs;
    const Error want = Unmarshal(c.entry, copied);
    // The records refer to the bytes of c.entry instead of owning copies, so the entry has to
    // outlive refs. The table does.
    const Error got = UnmarshalDomainRefs(c.entry, refs);
    EXPECT_EQ(bool(want), n >= firstRefused) << c.name << ": " << want.Text();
    // Has to be an ASSERT: if just one decoder succeeded, the record comparison below would set a
    // filled result against one that failed.
    ASSERT_EQ(bool(got), bool(want)) << c.name << ": " << want.Text() << " / " << got.Text();
    if (want) {
      EXPECT_EQ(got.Text(), want.Text()) << c.name;
      continue;
    }
    ASSERT_EQ(refs.size(), copied.domain.size()) << c.name;
    for (size_t i = 0; i < refs.size(); ++i) {
      const Domain& d = copied.domain[i];
      EXPECT_EQ(refs[i].GetType(), d.GetType()) << c.name << " " << i;
      EXPECT_EQ(refs[i].GetValue(), d.GetValue()) << c.name << " " << i;
      std::vector<std::string> keys;
      // Returning false for each key keeps the walk going to the last attribute, so keys ends up
      // complete and the call as a whole reports no match.
      EXPECT_FALSE(refs[i].AnyAttributeKey([&](std::string_view k) {
        keys.emplace_back(k);
        return false;
      }));
      std::vector<std::string> wantKeys;
      for (const auto& a : d.GetAttribute()) wantKeys.push_back(a.GetKey());
      EXPECT_EQ(keys, wantKeys) << c.name << " " << i;
      // The selectors cover the other case of a stored key (x for X, ADS for ads) and a key that
      // is absent. The test asks for the same answer from both record forms and leaves open which
      // answer that is.
      for (const char* sel : {"ads", "x", "ADS", "k", "none"}) {
        const AttributeList attrs = parseAttrs({sel});
        EXPECT_EQ(attrs.Match(refs[i]), attrs.Match(d)) << c.name << " " << i << " " << sel;
      }
    }
  }
}

// Runs the same records through both matcher kinds. The table has a column for each because they
// differ on case: for xads.com against the keyword Ads, and for RE12.test against the lower-case
// expression, the mph kind matches and the succinct kind does not.
TEST(Router, DomainMatcherKinds) {
  const std::vector<Domain> list = {D(Domain::RootDomain, "example.com"), D(Domain::Full, "Full.example.org"),
                                    D(Domain::Plain, "Ads"), D(Domain::Regex, "^re[0-9]+\\.test$")};
  auto succinct = router::NewSuccinctMatcherGroup(list);
  auto mph = router::NewMphMatcherGroup(list);
  ASSERT_TRUE(succinct && mph);
  struct Case {
    const char* name;
    bool succinct, mph;
  } cases[] = {
      {"example.com", true, true},        {"a.example.com", true, true},      {"A.Example.COM", true, true},
      {"a.example.com.cn", false, false}, {"notexample.com", false, false},   {"full.example.org", true, true},
      {"x.full.example.org", false, false}, {"xads.com", false, true},       {"xAds.com", true, true},
      {"re12.test", true, true},          {"RE12.test", false, true},         {"", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ((*succinct)->ApplyDomain(c.name), c.succinct) << c.name;
    EXPECT_EQ((*mph)->ApplyDomain(c.name), c.mph) << c.name;
  }
  EXPECT_EQ((*succinct)->Count(), 4);
  // A type outside the known ones is tolerated by the succinct kind, which still counts the
  // record, but makes the mph build fail.
  auto odd = std::vector<Domain>{D(7, "x"), D(Domain::Full, "y.example")};
  auto s7 = router::NewSuccinctMatcherGroup(odd);
  ASSERT_TRUE(s7);
  EXPECT_EQ((*s7)->Count(), 2);
  EXPECT_EQ(router::NewMphMatcherGroup(odd).error().Text(), "unsupported domain type 7");
  // No records still build a matcher, one that matches nothing, so its negation accepts a name
  // chosen at random.
  auto empty = router::NewSuccinctMatcherGroup({});
  EXPECT_TRUE(router::NewNotDomainMatcherGroup(*empty)->ApplyDomain("anything.example"));
  // Bad records fail when the matcher is built, not at lookup: an expression that does not
  // compile, an empty label, an empty name.
  EXPECT_FALSE(router::NewSuccinctMatcherGroup({D(Domain::Regex, "(")}).ok());
  EXPECT_EQ(router::NewSuccinctMatcherGroup({D(Domain::RootDomain, "a..example")}).error().Text(), "invalid domain");
  EXPECT_EQ(router::NewSuccinctMatcherGroup({D(Domain::Full, "")}).error().Text(), "invalid domain");
  // A domain record and a full record of one name, and a wildcard label.
  auto both = router::NewSuccinctMatcherGroup(
      {D(Domain::RootDomain, "Dup.example"), D(Domain::Full, "dup.example"), D(Domain::Full, "*.star.example")});
  ASSERT_TRUE(both);
  // The domain record must still cover subdomains although a full record has the same name. The
  // wildcard stands for exactly one label, hence a.star.example here and a.b.star.example in the
  // refused names.
  for (const char* yes : {"dup.example", "x.dup.example", "a.star.example"}) EXPECT_TRUE((*both)->ApplyDomain(yes)) << yes;
  for (const char* no : {"star.example", "a.b.star.example", "xdup.example"}) EXPECT_FALSE((*both)->ApplyDomain(no)) << no;
}

// The succinct kind answers as a domain trie holding the records' patterns, on the
// texts where the pattern's own form matters: capitals and non-ASCII (lower-cased
// first), a domain record that itself starts "+." and a wildcard label.
TEST(Router, SuccinctAnswersAsTheTrie) {
  const std::vector<Domain> list = {D(Domain::RootDomain, "Bücher.Example"),
                                    D(Domain::RootDomain, "+.plus.example"), D(Domain::Full, "+.full.example"),
                                    D(Domain::RootDomain, "*.star.example"), D(Domain::Full, "MiXed.example")};
  // The trie supplies the expected answers, so none are written by hand below.
  trie::DomainTrie<trie::Empty> t;
  for (const auto& d : list) {
    // A domain record goes in with "+." before its value, a full record as it stands. A domain
    // record whose value already starts that way therefore becomes +.+.plus.example. Insert
    // returns an error, which is false on success.
    ASSERT_FALSE(t.Insert(d.type == Domain::RootDomain ? "+." + d.value : d.value, {})) << d.value;
  }
  auto want = trie::NewDomainSet(t);
  auto got = router::NewSuccinctMatcherGroup(list);
  ASSERT_TRUE(got && want);
  for (const char* name : {"bücher.example", "a.bücher.example", "BÜCHER.example", "x", "plus.example",
                           "a.plus.example", "a.b.plus.example", "full.example", "a.full.example", "x.star.example",
                           "x.y.star.example", "star.example", "mixed.example", "a.mixed.example"}) {
    EXPECT_EQ((*got)->ApplyDomain(name), want->Has(name)) << name;
  }
}

TEST(Router, GeoIPMatcher) {
  // The second range is fifteen zero bytes and a one with prefix 128, which is the single address
  // ::1.
  auto m = router::NewGeoIPMatcher({C(V4(127, 1, 0, 0), 16), C(std::string(15, '\0') + '\x01', 128)});
  ASSERT_TRUE(m);
  EXPECT_TRUE((*m)->Match(netip::Addr::From4({127, 1, 2, 3})));
  EXPECT_FALSE((*m)->Match(netip::Addr::From4({127, 2, 0, 1})));
  EXPECT_TRUE((*m)->Match(netip::Addr::IPv6Loopback()));
  EXPECT_EQ((*m)->Count(), 2);
  EXPECT_TRUE(router::NewNotIpMatcherGroup(*m)->Match(netip::Addr::From4({10, 0, 0, 1})));
  // Five bytes are neither an IPv4 nor an IPv6 address. The next check has a valid address but a
  // prefix above the 32 bits of IPv4.
  EXPECT_EQ(router::NewGeoIPMatcher({C("12345", 8)}).error().Text(), "error when loading GeoIP: invalid IP: 12345");
  EXPECT_FALSE(router::NewGeoIPMatcher({C(V4(1, 2, 3, 4), 33)}).ok());
}

// Goes through the cached front: how a code string is split into negation, list name and
// attributes, which spellings share a cached matcher, and how long a cached matcher keeps
// answering.
TEST_F(Home, CachedMatchersNegationAndAttributes) {
  Write("GeoSite.dat", Marshal(Sites()));
  // Several attributes must all be on a record for it to be kept. cn@ads@cn leaves the keyword
  // record alone, so xAds.net matches and a.example.com does not. An empty attribute, as in cn@,
  // filters nothing out.
  struct Case {
    const char* code;
    const char* name;
    bool want;
  } cases[] = {
      {"cn", "a.example.com", true},      {"!cn", "a.example.com", false}, {" CN ", "full.example.org", true},
      {"cn@ads", "a.example.com", true},  {"cn@ads", "full.example.org", false},
      {"cn@ads@cn", "xAds.net", true},    {"cn@ads@cn", "a.example.com", false},
      {"cn@", "full.example.org", true},  {"us", "x.us.example", true},
  };
  for (const auto& c : cases) {
    auto m = LoadGeoSiteMatcher(c.code);
    ASSERT_TRUE(m) << c.code << ": " << m.error().Text();
    EXPECT_EQ((*m)->ApplyDomain(c.name), c.want) << c.code << " " << c.name;
  }
  EXPECT_EQ(LoadGeoSiteMatcher("@ads").error().Text(), "empty listname in rule: @ads");
  EXPECT_EQ(LoadGeoSiteMatcher("!").error().Text(), "country code could not be empty");
  // One cache entry for CN, cn and " cn ", and for cn@ads and cn@ads@.
  EXPECT_EQ(LoadGeoSiteMatcher("CN")->get(), LoadGeoSiteMatcher(" cn ")->get());
  // Comparing pointers shows that one matcher object is shared. Two equal matchers built
  // separately would fail here.
  EXPECT_EQ(LoadGeoSiteMatcher("cn@ads")->get(), LoadGeoSiteMatcher("cn@ads@")->get());
  // A list that exists but has no record with the attribute is not an error. The result is a
  // matcher with no records, and a log line says so.
  auto logs = CaptureLogs([] { EXPECT_EQ((*LoadGeoSiteMatcher("cn@nothing"))->Count(), 0); });
  EXPECT_NE(std::find(logs.begin(), logs.end(), "attribute match no rule: geosite: cn@nothing"), logs.end());
  EXPECT_TRUE(LoadGeoSiteMatcher("jp").error().Text().find("list jp not found") != std::string::npos);
  // A replaced file answers after the cache is cleared.
  Write("GeoSite.dat", Marshal(GeoSiteList{{{"cn", {D(Domain::Full, "new.example")}}}}));
  // The file already holds new.example, but the cached matcher built from the old content still
  // answers, so the name is not found until the cache is cleared.
  EXPECT_FALSE((*LoadGeoSiteMatcher("cn"))->ApplyDomain("new.example"));
  ClearGeoSiteCache();
  EXPECT_TRUE((*LoadGeoSiteMatcher("cn"))->ApplyDomain("new.example"));
}

TEST_F(Home, GeoIPMatcherFromFile) {
  GeoIPList l;
  l.entry.push_back({"CN", {C(V4(127, 10, 0, 0), 16)}, false});
  Write("GeoIP.dat", Marshal(l));
  auto m = LoadGeoIPMatcher("CN");
  ASSERT_TRUE(m) << m.error().Text();
  EXPECT_TRUE((*m)->Match(netip::Addr::From4({127, 10, 9, 9})));
  // The negated form, and cn in lower case finds the entry stored as CN.
  EXPECT_FALSE((*LoadGeoIPMatcher("!cn"))->Match(netip::Addr::From4({127, 10, 9, 9})));
  EXPECT_TRUE(LoadGeoIPMatcher("jp").error().Text().find("country code jp not found in GeoIP.dat") !=
              std::string::npos);
  // An unset error is false, so this line expects the file to pass.
  EXPECT_FALSE(Verify("GeoIP.dat"));
  // No such file was written, yet the error speaks of the name and not of a failed open.
  EXPECT_EQ(Verify("other.dat").Text(), "not support name");
  // Empty input decodes to an empty list, so the check fails on the absent cn entry and not on
  // decoding.
  EXPECT_TRUE(CheckGeoIPBytes("").Text().find("country cn not found") != std::string::npos);
}

}  // namespace
}  // namespace core::geodata
