// The rule bundle: archives made with 7zz and bsdtar, found under another letter case,
// entries by path, both errors, encrypted archives refused at open, and a file
// provider whose local copy is missing that starts from the bundle and writes it back.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "core/common/runtime/runtime.h"
#include "core/constant/path.h"
#include "core/rules/bundle/bundle.h"
#include "core/rules/parser.h"
#include "core/rules/provider/provider.h"

namespace core::rules::provider {
namespace {

namespace fs = std::filesystem;

class BundleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::access("/usr/bin/7zz", X_OK) != 0 || ::access("/usr/bin/bsdtar", X_OK) != 0) {
      GTEST_SKIP() << "7zz or bsdtar is not installed (scripts/setup.sh installs them)";
    }
    home_ = fs::temp_directory_path() / ("rules-bundle-" + std::to_string(::getpid()));
    fs::remove_all(home_);
    fs::create_directories(home_ / "src" / "sets");
    std::ofstream(home_ / "src" / "sets" / "names.txt") << "+.b.c\nx.d\n";
    saved_ = constant::Path().HomeDir();
    constant::Path().SetHomeDir(home_.string());
  }
  void TearDown() override {
    if (home_.empty()) return;
    constant::Path().SetHomeDir(saved_);
    fs::remove_all(home_);
  }
  // Runs cmd in the source folder; the archive goes to the home folder as name.
  void Make(const std::string& cmd) {
    ASSERT_EQ(std::system(("cd " + (home_ / "src").string() + " && " + cmd + " >/dev/null 2>&1").c_str()), 0) << cmd;
  }
  fs::path home_;
  std::string saved_;
};

TEST_F(BundleTest, ArchivesOfBothWritersEntriesAndErrors) {
  auto missing = bundle::Open("sets/names.txt");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Text().rfind("open bundle file error: ", 0), 0u) << missing.error().Text();
  EXPECT_EQ(bundle::MakeBundleFile(""), nullptr);

  for (std::string cmd : {"7zz a ../bundlekvx.7z sets/names.txt", "bsdtar --format 7zip -cf ../BundleKVX.7z sets"}) {
    fs::remove(home_ / "bundlekvx.7z");
    fs::remove(home_ / "BundleKVX.7z");
    Make(cmd);
    auto entry = bundle::MakeBundleFile("sets/names.txt")();
    ASSERT_TRUE(entry.ok()) << cmd << ": " << entry.error().Text();
    EXPECT_EQ(std::string(entry->bytes.begin(), entry->bytes.end()), "+.b.c\nx.d\n") << cmd;
    EXPECT_GT(entry->modTime.time_since_epoch().count(), 0) << cmd;
    auto none = bundle::Open("sets/other.txt");
    ASSERT_FALSE(none.ok());
    EXPECT_EQ(none.error().Text().rfind("open path in bundle file error: ", 0), 0u) << none.error().Text();
  }

  // Encrypted contents (names listed) and encrypted headers both fail at open.
  for (std::string cmd : {"7zz a -psecret ../BundleKVX.7z sets/names.txt",
                                 "7zz a -psecret -mhe=on ../BundleKVX.7z sets/names.txt"}) {
    fs::remove(home_ / "bundlekvx.7z");
    fs::remove(home_ / "BundleKVX.7z");
    Make(cmd);
    auto enc = bundle::Open("sets/names.txt");
    ASSERT_FALSE(enc.ok()) << cmd;
    EXPECT_EQ(enc.error().Text().rfind("open bundle file error: ", 0), 0u) << cmd << ": " << enc.error().Text();
  }
}

TEST_F(BundleTest, AFileProviderStartsFromTheBundleAndWritesItBack) {
  Make("7zz a ../BUNDLEKVX.7z sets/names.txt");
  const fs::path local = home_ / "rules" / "names.txt";
  auto made = NewRuleSetProvider("names", cp::Domain, cp::TextRule, std::chrono::seconds(0),
                                 resource::NewFileVehicle(local.string()), bundle::MakeBundleFile("sets/names.txt"),
                                 rules::Parser(), {});
  ASSERT_TRUE(made.ok());
  Error e = runtime::RunSync((*made)->Initial());
  ASSERT_FALSE(e) << e.Text();
  EXPECT_EQ((*made)->Count(), 2);
  std::ifstream f(local);
  const std::string written((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  EXPECT_EQ(written, "+.b.c\nx.d\n");
}

}  // namespace
}  // namespace core::rules::provider
