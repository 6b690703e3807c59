// The geo rules over data files and databases the test writes into a home folder of its
// own (every download address is left empty, so nothing is fetched).
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <atomic>
#include <fstream>
#include <map>
#include <thread>

#include "core/common/runtime/runtime.h"
#include "core/component/geodata/geodata.h"
#include "core/component/mmdb/mmdb.h"
#include "core/constant/path.h"
#include "core/rules/common/geo.h"
#include "core/rules/parser.h"
#include "tests/support/mmdb_writer.h"

namespace core::rules::common {
namespace {

using geodata::CIDR;
using geodata::Domain;

// The four address bytes in network order. The braces pick the initializer-list constructor, so a
// zero byte is kept and does not end the string.
std::string V4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) { return std::string{char(a), char(b), char(c), char(d)}; }

class GeoRules : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running side by side out of each other's folders.
    dir_ = std::filesystem::temp_directory_path() / ("geo-rules-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    old_ = constant::Path().HomeDir();
    constant::Path().SetHomeDir(dir_.string());
    geodata::GeoSiteList sites;
    sites.entry.push_back({"cn", {Domain{Domain::RootDomain, "cn.example", {}}}});
    std::ofstream(dir_ / "GeoSite.dat", std::ios::binary) << geodata::Marshal(sites);
    geodata::GeoIPList ips;
    ips.entry.push_back({"cn", {CIDR{V4(127, 1, 0, 0), 16}}, false});
    std::ofstream(dir_ / "GeoIP.dat", std::ios::binary) << geodata::Marshal(ips);
    Mmdb("Country.mmdb", "GeoLite2-Country", "country", {"127.1.0.0/16=CN", "127.2.0.0/16=JP"});
    Mmdb("ASN.mmdb", "GeoLite2-ASN", "asn", {"127.1.0.0/16=64500:Example Net"});
    // Reloads and cache clearing come after the files are written, so that data from the previous
    // test is not used in this one.
    mmdb::ReloadIP();
    mmdb::ReloadASN();
    geodata::ClearGeoIPCache();
    geodata::ClearGeoSiteCache();
  }
  void TearDown() override {
    geodata::SetGeodataMode(false);
    // The old home folder is set before the reloads, so the readers no longer depend on the test
    // folder, which is deleted last.
    constant::Path().SetHomeDir(old_);
    mmdb::ReloadIP();
    mmdb::ReloadASN();
    std::filesystem::remove_all(dir_);
  }
  // Every test starts from the same databases: each one is written once per run (the
  // writer is slow to start) and copied into the test's home folder.
  void Mmdb(const std::string& name, const std::string& type, const std::string& shape,
            const std::vector<std::string>& records) {
    // The key holds everything that shapes the contents but not the file name, so equal records
    // wanted under another name reuse the same file.
    std::string key = type + "\n" + shape;
    for (const auto& r : records) key += "\n" + r;
    auto it = written_.find(key);
    if (it == written_.end()) {
      const auto cache = std::filesystem::temp_directory_path() / ("geo-rules-written-" + std::to_string(::getpid()));
      std::filesystem::create_directories(cache);
      // The map grows by one with each new key, which gives distinct names: 0.mmdb, 1.mmdb and so
      // on.
      const auto path = cache / (std::to_string(written_.size()) + ".mmdb");
      // On failure this leaves Mmdb() at once, so a file that was not written never enters
      // written_.
      ASSERT_TRUE(testsupport::WriteMmdbs(WRITE_MMDB, {{path.string(), type, shape, records}}));
      it = written_.emplace(key, path).first;
    }
    std::filesystem::copy_file(it->second, dir_ / name, std::filesystem::copy_options::overwrite_existing);
  }
  static void TearDownTestSuite() {
    // The cached files share one parent folder: the first removal deletes it, and the later ones
    // find nothing, which remove_all accepts.
    for (const auto& [key, path] : written_) std::filesystem::remove_all(path.parent_path());
    written_.clear();
  }
  // Static because the test framework creates a new fixture object for each test, and the cache
  // has to outlast them.
  static inline std::map<std::string, std::filesystem::path> written_;
  static std::shared_ptr<constant::Metadata> To(netip::Addr dst, std::string host = "") {
    auto m = std::make_shared<constant::Metadata>();
    m->DstIP = dst;
    m->Host = std::move(host);
    return m;
  }
  // The helper is left empty, so rules judge only the addresses already in the record.
  static bool Run(const RulePtr& r, const std::shared_ptr<constant::Metadata>& m) {
    constant::RuleMatchHelper h;
    return runtime::RunSync(r->Match(m, h)).matched;
  }
  // Takes the path of a real rule line, splitter first and rule parser second, so the parser's own
  // treatment of keyword and payload is tested too. Tests that expect an error call
  // rules::ParseRule directly, since this one would record a failure.
  static RulePtr Parse(const std::string& line) {
    auto p = ParseRulePayload(line, true);
    auto r = rules::ParseRule(p.keyword, p.payload, p.target, p.params, nullptr);
    EXPECT_TRUE(r) << line << ": " << r.error().Text();
    return r ? *r : nullptr;
  }
  std::filesystem::path dir_;
  std::string old_;
};

// kCN and kJP lie in the loopback range, so the data files give them a country while the LAN
// checks still see them as local. kPublic is in none of the files.
const netip::Addr kCN = netip::Addr::From4({127, 1, 0, 9});
const netip::Addr kJP = netip::Addr::From4({127, 2, 0, 9});
const netip::Addr kPublic = netip::Addr::From4({203, 0, 113, 1});

TEST_F(GeoRules, CountryDatabaseFillsTheListOnce) {
  auto cn = Parse("GEOIP,CN,P");
  EXPECT_EQ(cn->Payload(), "cn");
  auto m = To(kCN);
  EXPECT_TRUE(Run(cn, m));
  ASSERT_TRUE(m->DstGeoIP);
  EXPECT_EQ(*m->DstGeoIP, std::vector<std::string>{"cn"});
  // A second rule answers from the list, also when that list is empty.
  auto jp = Parse("GEOIP,jp,P");
  auto empty = To(kJP);
  empty->DstGeoIP = std::make_shared<const std::vector<std::string>>();
  // The database would answer jp for this address, as the next expectation shows, so false proves
  // that the list was used.
  EXPECT_FALSE(Run(jp, empty));
  EXPECT_TRUE(Run(jp, To(kJP)));
  // "!" is literal against the country database.
  EXPECT_FALSE(Run(Parse("GEOIP,!cn,P"), To(kJP)));
  auto src = Parse("SRC-GEOIP,cn,P");
  auto sm = To(kPublic);
  // The destination has no country in the data, so a match can come only from the source address.
  sm->SrcIP = kCN;
  EXPECT_TRUE(Run(src, sm));
  EXPECT_EQ(src->RuleType(), constant::SrcGEOIP);
}

TEST_F(GeoRules, GeodataModeAndNegation) {
  // Set before parsing, because NewGEOIP looks the code up in GeoIP.dat only in this mode.
  geodata::SetGeodataMode(true);
  auto cn = Parse("GEOIP,cn,P,no-resolve");
  auto m = To(kCN);
  EXPECT_TRUE(Run(cn, m));
  EXPECT_EQ(*m->DstGeoIP, std::vector<std::string>{"cn"});
  EXPECT_TRUE(Run(Parse("GEOIP,!cn,P"), To(kJP)));
  EXPECT_FALSE(Run(Parse("GEOIP,!cn,P"), To(kCN)));
  auto g = std::dynamic_pointer_cast<GEOIP>(cn);
  EXPECT_EQ(g->GetRecodeSize(), 1);
  auto ff = g->DnsFallbackFilter();
  // Outside the cn range and not local, so it goes to the fallback; the two addresses below are
  // refused as local before any country test.
  EXPECT_TRUE(ff->MatchIp(kPublic));
  EXPECT_FALSE(ff->MatchIp(netip::Addr::From4({10, 0, 0, 1})));
  EXPECT_FALSE(ff->MatchIp(kCN));  // loopback counts as LAN
  // GeoIP.dat has no jp entry, so the rule fails while it is built and not at its first match.
  auto jp = rules::ParseRule("GEOIP", "jp", "P", {}, nullptr);
  ASSERT_FALSE(jp);
  EXPECT_EQ(jp.error().Text().rfind("[GeoIP] failed to decode geodata file: GeoIP.dat", 0), 0u);
}

TEST_F(GeoRules, LanAndSites) {
  auto lan = Parse("GEOIP,LAN,P");
  // Covers private, loopback, link-local, multicast and unspecified addresses, with IPv6 forms for
  // two of them.
  for (auto a : {"10.1.2.3", "192.168.0.1", "127.0.0.1", "169.254.1.1", "224.0.0.1", "0.0.0.0", "fe80::1", "::1"}) {
    EXPECT_TRUE(Run(lan, To(*netip::ParseAddr(a)))) << a;
  }
  EXPECT_FALSE(Run(lan, To(kPublic)));
  auto site = Parse("GEOSITE,cn,P");
  // The RootDomain entry "cn.example" also covers names below it. The address stays unset, since
  // the site rule reads only the name.
  EXPECT_TRUE(Run(site, To({}, "www.cn.example")));
  EXPECT_FALSE(Run(site, To({}, "")));
  auto sniffed = To({}, "other.example");
  // Host alone would not match, so a hit shows that the sniffed name is preferred.
  sniffed->SniffHost = "cn.example";
  EXPECT_TRUE(Run(site, sniffed));
  EXPECT_EQ(std::dynamic_pointer_cast<GEOSITE>(site)->GetRecodeSize(), 1);
  auto missing = rules::ParseRule("GEOSITE", "jp", "P", {}, nullptr);
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().Text().find("load GeoSite data error, failed to decode geodata file"), std::string::npos);
}

TEST_F(GeoRules, AsnWritesItsLookup) {
  auto asn = Parse("IP-ASN,64500,P");
  auto m = To(kCN);
  EXPECT_TRUE(Run(asn, m));
  EXPECT_EQ(m->DstIPASN, "64500 Example Net");
  auto other = Parse("IP-ASN,1,P");
  // kJP has no entry in the ASN file. The number comes back as "0" with an empty name, and joining
  // them with a space leaves "0 ".
  auto miss = To(kJP);
  EXPECT_FALSE(Run(other, miss));
  EXPECT_EQ(miss->DstIPASN, "0 ");
  EXPECT_EQ(Parse("SRC-IP-ASN,64500,P")->RuleType(), constant::SrcIPASN);
}

TEST_F(GeoRules, MissingFilesWithoutAddressFail) {
  std::filesystem::remove(dir_ / "ASN.mmdb");
  // With neither a file nor a download address, preparing the ASN data must fail, and the rule is
  // not built.
  geodata::SetASNUrl("");
  auto r = rules::ParseRule("IP-ASN", "1", "P", {}, nullptr);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text().rfind("can't download ASN.mmdb: ", 0), 0u) << r.error().Text();
}

// Lookups on four threads while the databases and the GeoIP file are replaced and
// reloaded 50 times, as the updater does: every answer is one of the two files' answers.
TEST_F(GeoRules, LookupsDuringReloads) {
  // The same range under another number, so the stored text tells which file answered.
  Mmdb("ASN2.mmdb", "GeoLite2-ASN", "asn", {"127.1.0.0/16=64501:Other Net"});
  std::filesystem::copy_file(dir_ / "ASN.mmdb", dir_ / "ASN1.mmdb");
  geodata::SetGeodataMode(true);
  auto geo = Parse("GEOIP,cn,P,no-resolve");
  auto asn = Parse("IP-ASN,64500,P,no-resolve");
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      while (!stop.load()) {
        // Each lookup gets a fresh record; a reused one would answer from its DstGeoIP list
        // without asking the matcher.
        if (!Run(geo, To(kCN))) bad++;
        auto m = To(kCN);
        // The match result is ignored, since 64500 is right for only one of the two files; the
        // stored text is checked instead.
        Run(asn, m);
        if (m->DstIPASN != "64500 Example Net" && m->DstIPASN != "64501 Other Net" && !m->DstIPASN.empty()) bad++;
      }
    });
  }
  for (int i = 0; i < 50; ++i) {
    mmdb::ASNInstanceClose();
    // Written under a temporary name and then renamed over the real one, so that a reader opening
    // ASN.mmdb never finds it half copied. Round 0 installs ASN2, round 1 ASN1, and so on in turn.
    std::filesystem::copy_file(dir_ / (i % 2 ? "ASN1.mmdb" : "ASN2.mmdb"), dir_ / "ASN.tmp",
                               std::filesystem::copy_options::overwrite_existing);
    std::filesystem::rename(dir_ / "ASN.tmp", dir_ / "ASN.mmdb");
    mmdb::ReloadASN();
    geodata::ClearGeoIPCache();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  // The threads use stop, bad and the rules by reference, so they must be joined before the test
  // returns and before bad is read for the final check.
  stop.store(true);
  for (auto& t : threads) t.join();
  EXPECT_EQ(bad.load(), 0);
}

}  // namespace
}  // namespace core::rules::common
