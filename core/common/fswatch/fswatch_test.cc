#include "core/common/fswatch/fswatch.h"

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <vector>

#include <gtest/gtest.h>

namespace core::fswatch {
namespace {

namespace fs = std::filesystem;

// Collects the callback's paths; Wait gives up after a bound instead of sleeping.
struct Seen {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> paths;

  void Add(const std::string& p) {
    std::lock_guard lock(mu);
    paths.push_back(p);
    cv.notify_all();
  }
  bool WaitFor(const std::string& p) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(10),
                       [&] { return std::find(paths.begin(), paths.end(), p) != paths.end(); });
  }
  std::vector<std::string> Take() {
    std::lock_guard lock(mu);
    return std::exchange(paths, {});
  }
};

void Write(const fs::path& p, const std::string& s) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << s;
}

class FswatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("fswatch-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

TEST_F(FswatchTest, WrittenAndRenamedFilesAreReported) {
  const std::string a = (dir_ / "a.pem").string();
  const std::string b = (dir_ / "b.pem").string();
  Write(a, "1");
  Seen seen;
  auto w = Watcher::Start({a, b}, [&](const std::string& p) { seen.Add(p); });
  ASSERT_TRUE(w.ok()) << w.error().Text();

  Write(a, "2");
  EXPECT_TRUE(seen.WaitFor(a));

  // Replaced by rename, the way editors and certificate tools do it.
  Write(dir_ / "b.tmp", "new");
  seen.Take();
  fs::rename(dir_ / "b.tmp", b);
  EXPECT_TRUE(seen.WaitFor(b));
  for (const auto& p : seen.Take()) EXPECT_TRUE(p == a || p == b) << p;  // never b.tmp

  // Closed: later changes are not reported. A sentinel watcher on the same folder
  // proves the event was delivered by the time we look.
  (*w)->Close();
  Seen sentinel;
  const std::string c = (dir_ / "c.pem").string();
  auto w2 = Watcher::Start({a, c}, [&](const std::string& p) { sentinel.Add(p); });
  ASSERT_TRUE(w2.ok());
  Write(a, "3");
  Write(c, "x");
  EXPECT_TRUE(sentinel.WaitFor(c));
  EXPECT_TRUE(seen.Take().empty());
}

TEST_F(FswatchTest, MissingFolderFails) {
  auto w = Watcher::Start({(dir_ / "no" / "such.pem").string()}, [](const std::string&) {});
  ASSERT_FALSE(w.ok());
  EXPECT_NE(w.error().Text().find("no such file or directory"), std::string::npos) << w.error().Text();
}

}  // namespace
}  // namespace core::fswatch
