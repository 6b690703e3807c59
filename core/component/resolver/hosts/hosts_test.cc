/*
 * Runs the hosts cache on a temporary file under a fake clock. The fixture points the global path
 * at a file of its own and puts the old path back afterwards, so the cache carries over between
 * tests but its path does not. Time moves just through Advance, which makes the 5 s limit exact.
 */
#include "core/component/resolver/hosts/hosts.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "core/common/clock/clock.h"

namespace core::hosts {
namespace {
namespace fs = std::filesystem;

class HostsFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name keep tests that run at the same time out of each other's directory.
    dir_ = fs::temp_directory_path() / ("hosts_test." + std::to_string(::getpid()) + "." +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
    oldPath_ = Path();
    SetPath(File());
  }
  void TearDown() override {
    // The path is restored before the directory goes, so later lookups do not point into it.
    SetPath(oldPath_);
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  std::string File() const { return (dir_ / "hosts").string(); }
  void Write(const std::string& content) { std::ofstream(File(), std::ios::binary | std::ios::trunc) << content; }
  std::vector<std::string> Addrs(std::string_view host) {
    auto h = LookupStaticHost(host);
    return h ? h->addrs : std::vector<std::string>{};
  }

  // Declared before scoped_, which holds its address: members are destroyed in reverse order, so
  // the clock outlives its user.
  clock::FakeClock clk_;
  clock::ScopedClock scoped_{&clk_};
  fs::path dir_;
  std::string oldPath_;
};

// Covers carriage returns, tabs, leading blanks, trailing comments, zones, mapped addresses, and
// lines with one field or a bad address. A name on two lines collects both addresses in file
// order.
TEST_F(HostsFile, ParsesLinesWithCrlfCommentsAndBadFields) {
  Write(
      "# a comment line\r\n"
      "192.0.2.7 Host.Example alias # trailing comment\r\n"
      "  192.0.2.8\thost.example\r\n"
      "2001:db8::1 v6.example\n"
      "fe80::1%eth0 zoned.example\n"
      "::ffff:192.0.2.9 mapped.example\n"
      "lonely.example\n"
      "not-an-address bad.example\n"
      "192.0.2.10 last.example");  // no final line feed
  struct Case {
    std::string host;
    std::vector<std::string> addrs;
  } cases[] = {
      {"host.example", {"192.0.2.7", "192.0.2.8"}},
      {"HOST.example.", {"192.0.2.7", "192.0.2.8"}},
      {"alias", {"192.0.2.7"}},
      {"v6.example", {"2001:db8::1"}},
      {"zoned.example", {"fe80::1%eth0"}},
      {"mapped.example", {"::ffff:192.0.2.9"}},
      {"last.example", {"192.0.2.10"}},
      {"lonely.example", {}},
      {"bad.example", {}},
      {"comment", {}},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(Addrs(c.host), c.addrs) << c.host;
  auto h = LookupStaticHost("alias");
  ASSERT_TRUE(h);
  // The canonical name is the first name of the line, in lower case and with the final dot, not
  // the name asked for.
  EXPECT_EQ(h->canonicalName, "host.example.");
}

// The second line has 10 + 65536 + 8 = 65554 bytes before its line feed, more than the 65536 of
// the buffer, so reading stops there and the third line is never seen.
TEST_F(HostsFile, LineLongerThanTheBufferEndsReading) {
  std::string content = "192.0.2.1 before.example\n192.0.2.2 " + std::string(64 * 1024, 'x') +
                        ".example\n192.0.2.3 after.example\n";
  Write(content);
  EXPECT_EQ(Addrs("before.example"), std::vector<std::string>{"192.0.2.1"});
  EXPECT_TRUE(Addrs("after.example").empty());
  // A line that just fits is read whole.
  Write("192.0.2.4 " + std::string(60 * 1024, 'y') + ".example\n192.0.2.5 after.example\n");
  // Now the long line has 10 + 61440 + 8 = 61458 bytes and fits. The clock must pass 5 s, or the
  // old table would still answer.
  clk_.Advance(std::chrono::seconds(6));
  EXPECT_EQ(Addrs("after.example"), std::vector<std::string>{"192.0.2.5"});
}

TEST_F(HostsFile, RereadsAfterFiveSecondsOnlyWhenTheFileChanged) {
  Write("192.0.2.1 a.example\n");
  EXPECT_EQ(Addrs("a.example"), std::vector<std::string>{"192.0.2.1"});
  // One byte longer, so the change shows in the size even where the modification time is too
  // coarse.
  Write("192.0.2.22 a.example\n");  // another size
  // At 4 s the cached table answers without a look at the file; at 6 s the file is checked and
  // read again.
  clk_.Advance(std::chrono::seconds(4));
  EXPECT_EQ(Addrs("a.example"), std::vector<std::string>{"192.0.2.1"});
  clk_.Advance(std::chrono::seconds(2));
  EXPECT_EQ(Addrs("a.example"), std::vector<std::string>{"192.0.2.22"});
}

TEST_F(HostsFile, MissingFileIsEmptyAndOtherFailuresKeepTheLastTable) {
  fs::remove(File());
  // The missing file is read as an empty table, not as a failure.
  EXPECT_FALSE(LookupStaticHost("a.example"));
  // An empty table is looked at again on every lookup.
  Write("192.0.2.1 a.example\n");
  EXPECT_EQ(Addrs("a.example"), std::vector<std::string>{"192.0.2.1"});
  // A path that opens but cannot be read: the last good table answers.
  fs::create_directories(dir_ / "dir");
  // A directory can be opened for reading but read() fails on it, so ReadFile returns false and
  // the earlier table is kept.
  SetPath((dir_ / "dir").string());
  clk_.Advance(std::chrono::seconds(6));
  EXPECT_EQ(Addrs("a.example"), std::vector<std::string>{"192.0.2.1"});
}

}  // namespace
}  // namespace core::hosts
