// The country and ASN readers over databases written by MaxMind::DB::Writer.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "core/common/runtime/runtime.h"
#include "core/component/mmdb/mmdb.h"
#include "core/constant/path.h"
#include "core/log/log.h"
#include "tests/support/mmdb_writer.h"

namespace core::mmdb {
namespace {

const std::string kWriter = WRITE_MMDB;

// The process id keeps test runs that go on at the same time from sharing files.
std::string Tmp(const std::string& name) {
  return (std::filesystem::temp_directory_path() / ("mmdb-test-" + std::to_string(::getpid()) + "-" + name)).string();
}

// Writes the database; false when the writer failed.
bool Write(const std::string& out, const std::string& type, const std::string& shape,
           const std::vector<std::string>& records) {
  return testsupport::WriteMmdbs(kWriter, {{out, type, shape, records}});
}

std::vector<uint8_t> V4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) { return {a, b, c, d}; }

// Each row checks the kind derived from the type text, the codes of a covered address, and two
// misses: an address outside the /16 and one of a wrong length.
TEST(Mmdb, CountryKinds) {
  struct Case {
    const char* type;
    const char* shape;
    std::vector<std::string> records;
    DatabaseType kind;
    std::vector<std::string> hit;  // for 127.0.0.1
  } cases[] = {
      {"GeoLite2-Country", "country", {"127.0.0.0/16=CN"}, DatabaseType::MaxmindDB, {"cn"}},
      {"GeoLite2-Country", "country", {"127.0.0.0/16="}, DatabaseType::MaxmindDB, {}},
      {"sing-geoip", "text", {"127.0.0.0/16=CN"}, DatabaseType::Sing, {"CN"}},
      {"Quorl-geoip0", "text", {"127.0.0.0/16="}, DatabaseType::MetaV0, {""}},
      {"Quorl-geoip0", "textarray", {"127.0.0.0/16=cn,US"}, DatabaseType::MetaV0, {"cn", "US"}},
  };
  std::vector<testsupport::MmdbSpec> dbs;
  // The size is read before the push, so the files are numbered from 0 in the order of the rows
  // and dbs[i] belongs to cases[i] below.
  for (const auto& c : cases) dbs.push_back({Tmp("country-" + std::to_string(dbs.size()) + ".mmdb"), c.type, c.shape, c.records});
  ASSERT_TRUE(testsupport::WriteMmdbs(kWriter, dbs));
  for (size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    const std::string& path = dbs[i].out;
    auto db = Database::Open(path);
    ASSERT_TRUE(db) << db.error().Text();
    IPReader r(*db);
    EXPECT_EQ(r.Kind(), c.kind) << c.type;
    EXPECT_EQ(r.LookupCode(V4(127, 0, 0, 1)), c.hit) << c.type << " " << c.shape;
    EXPECT_TRUE(r.LookupCode(V4(127, 9, 0, 1)).empty()) << c.type;
    // Three bytes are neither IPv4 nor IPv6; Find gives up before asking the library.
    EXPECT_TRUE(r.LookupCode({1, 2, 3}).empty());
    // The database is still mapped here; on POSIX systems the mapping outlives the file's name.
    std::filesystem::remove(path);
  }
}

// A miss depends on the layout: "0" for the two GeoLite2-style types, empty for ipinfo. The last
// row has a matching record, yet its unsupported type gives empty texts for both addresses.
TEST(Mmdb, AsnShapes) {
  struct Case {
    const char* type;
    const char* shape;
    const char* record;
    std::pair<std::string, std::string> hit, miss;
  } cases[] = {
      {"GeoLite2-ASN", "asn", "127.0.0.0/16=13335:Cloud Org", {"13335", "Cloud Org"}, {"0", ""}},
      {"DBIP-ASN-Lite (compat=GeoLite2-ASN)", "asn", "127.0.0.0/16=64500:Doc", {"64500", "Doc"}, {"0", ""}},
      {"ipinfo generic_asn_free.mmdb", "ipinfo", "127.0.0.0/16=AS64501:Info", {"64501", "Info"}, {"", ""}},
      {"Other-ASN", "asn", "127.0.0.0/16=1:x", {"", ""}, {"", ""}},
  };
  std::vector<testsupport::MmdbSpec> dbs;
  for (const auto& c : cases) dbs.push_back({Tmp("asn-" + std::to_string(dbs.size()) + ".mmdb"), c.type, c.shape, {c.record}});
  ASSERT_TRUE(testsupport::WriteMmdbs(kWriter, dbs));
  for (size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    auto db = Database::Open(dbs[i].out);
    ASSERT_TRUE(db);
    ASNReader r(*db);
    EXPECT_EQ(r.LookupASN(V4(127, 0, 1, 1)), c.hit) << c.type;
    EXPECT_EQ(r.LookupASN(V4(127, 5, 1, 1)), c.miss) << c.type;
    std::filesystem::remove(dbs[i].out);
  }
}

// The order matters: the failed open has to happen before the file is written, or the check that
// the empty reader is remembered would prove nothing.
TEST(Mmdb, InstanceReloadAndBrokenFiles) {
  const std::string home = Tmp("home");
  std::filesystem::create_directories(home);
  const std::string old = constant::Path().HomeDir();
  // The path object is shared by the whole process, so the old home is put back at the end.
  constant::Path().SetHomeDir(home);
  // Another test in this process may already have used the instance; this makes the next call look
  // in the new home.
  ReloadIP();
  // Missing: an empty reader, the process goes on.
  EXPECT_TRUE(IPInstance()->Empty());
  // The lookup returns at its check for a null database, so an empty reader can be called like a
  // full one.
  EXPECT_TRUE(IPInstance()->LookupCode(V4(127, 0, 0, 1)).empty());
  // The file name has to be the one that constant::Path().MMDB() gives for this home.
  ASSERT_TRUE(Write(home + "/Country.mmdb", "sing-geoip", "text", {"127.0.0.0/8=jp"}));
  EXPECT_TRUE(IPInstance()->Empty());  // remembered until a reload
  ReloadIP();
  auto reader = IPInstance();
  EXPECT_EQ(reader->LookupCode(V4(127, 0, 0, 1)), std::vector<std::string>{"jp"});
  // A lookup that holds its reader keeps working after the instance is closed.
  IPInstanceClose();
  EXPECT_EQ(reader->LookupCode(V4(127, 0, 0, 1)), std::vector<std::string>{"jp"});
  EXPECT_TRUE(Verify(home + "/Country.mmdb"));
  // The temporary stream is flushed and closed at the end of the statement, so Verify sees the
  // whole text.
  std::ofstream(home + "/broken.mmdb") << "not a database";
  EXPECT_FALSE(Verify(home + "/broken.mmdb"));
  EXPECT_FALSE(Verify(home + "/absent.mmdb"));
  constant::Path().SetHomeDir(old);
  ReloadIP();
  std::filesystem::remove_all(home);
}

}  // namespace
}  // namespace core::mmdb
