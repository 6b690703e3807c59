// The content fetcher with scripted vehicles on the fake clock (first load, forced
// refresh, the back-off table, unchanged and bad content), the file vehicle's watcher,
// and the HTTP vehicle against nginx (ETag revalidation, status errors, size limit).
#include "core/component/resource/fetcher.h"

#include <sys/stat.h>

#include <deque>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "core/common/runtime/runtime.h"
#include "tests/support/nginx.h"
#include "tests/support/wait.h"

namespace core::resource {
namespace {

namespace rt = core::runtime;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

using Lines = std::vector<std::string>;
// Content is a list of lines; "bad" anywhere makes it unparsable.
Result<Lines> ParseLines(std::span<const uint8_t> b) {
  std::string s(b.begin(), b.end());
  if (s.find("bad") != std::string::npos) return Error::New("parse error: bad content");
  Lines out;
  size_t start = 0;
  while (start < s.size()) {
    size_t end = s.find('\n', start);
    if (end == std::string::npos) end = s.size();
    out.push_back(s.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

std::vector<uint8_t> Bytes(std::string_view s) { return std::vector<uint8_t>(s.begin(), s.end()); }

// An HTTP-like vehicle whose reads are scripted: each Read takes the next answer.
class ScriptedVehicle final : public provider::Vehicle {
 public:
  explicit ScriptedVehicle(std::string path) : path_(std::move(path)) {}
  std::string Path() const override { return path_; }
  std::string Proxy() const override { return ""; }
  awaitable<Result<provider::VehicleContent>> Read(Context, utils::HashType) override {
    std::lock_guard lock(mu);
    ++reads;
    if (answers.empty()) co_return Error::New(std::string("503 Service Unavailable"));
    std::string a = answers.front();
    if (answers.size() > 1) answers.pop_front();
    if (a == "fail") co_return Error::New(std::string("503 Service Unavailable"));
    auto b = Bytes(a);
    const auto h = utils::MakeHash(b);
    co_return provider::VehicleContent{std::move(b), h};
  }
  provider::VehicleType Type() const override { return provider::HTTP; }
  std::string Url() const override { return "http://example.test/list"; }
  awaitable<Error> Write(std::vector<uint8_t> bytes) override {
    co_return safeWrite(path_, bytes);
  }
  int Reads() {
    std::lock_guard lock(mu);
    return reads;
  }
  std::mutex mu;
  std::deque<std::string> answers;
  int reads = 0;

 private:
  std::string path_;
};

class FetcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("fetcher-test-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override {
    if (fetcher_) fetcher_->Close();
    fs::remove_all(dir_);
  }
  std::string Path(const std::string& name) const { return (dir_ / name).string(); }
  void Make(provider::VehiclePtr v, clock::Duration interval) {
    fetcher_ = Fetcher<Lines>::New("prov", interval, std::move(v), nullptr, ParseLines, [this](const Lines& l) {
      std::lock_guard lock(mu_);
      updates_.push_back(l);
    });
  }
  size_t Updates() {
    std::lock_guard lock(mu_);
    return updates_.size();
  }
  // Waits (real time, bounded) until the vehicle has been read n times.
  static bool WaitReads(ScriptedVehicle& v, int n) {
    ::core::testsupport::WaitUntil([&]() -> bool { return v.Reads() >= n; },
                                   std::chrono::milliseconds(5000), std::chrono::milliseconds(10));
    return v.Reads() >= n;
  }
  fs::path dir_;
  std::shared_ptr<Fetcher<Lines>> fetcher_;
  std::mutex mu_;
  std::vector<Lines> updates_;
};

TEST_F(FetcherTest, FirstDownloadIsWrittenAndUnchangedContentIsNotParsedAgain) {
  auto v = std::make_shared<ScriptedVehicle>(Path("sub/list.txt"));
  v->answers = {"a\nb", "a\nb", "bad", "c"};
  Make(v, 0s);
  auto first = rt::RunSync(fetcher_->Initial());
  ASSERT_TRUE(first.ok()) << first.error().Text();
  EXPECT_EQ(*first, (Lines{"a", "b"}));
  EXPECT_EQ(Updates(), 1u);
  struct stat st {};
  ASSERT_EQ(::stat(Path("sub/list.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(Path("sub").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  auto same = rt::RunSync(fetcher_->Update());
  ASSERT_TRUE(same.ok());
  EXPECT_TRUE(same->same);
  auto bad = rt::RunSync(fetcher_->Update());
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Text(), "parse error: bad content");
  EXPECT_EQ(fetcher_->Attempts(), 1);
  std::ifstream in(Path("sub/list.txt"));
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "a\nb");  // not overwritten
  auto next = rt::RunSync(fetcher_->Update());
  ASSERT_TRUE(next.ok());
  EXPECT_EQ(next->value, Lines{"c"});
  EXPECT_EQ(fetcher_->Attempts(), 0);
  EXPECT_EQ(Updates(), 2u);
  // Handed in from outside: the same bytes again are "same" and touch nothing else.
  auto side = rt::RunSync(fetcher_->SideUpdate(Bytes("c")));
  ASSERT_TRUE(side.ok());
  EXPECT_TRUE(side->same);
}

TEST_F(FetcherTest, BackoffWaitsDoubleFromTwentySecondsAndResetOnSuccess) {
  clock::FakeClock fake;
  clock::ScopedClock scoped(&fake);
  auto v = std::make_shared<ScriptedVehicle>(Path("list.txt"));
  v->answers = {"fail", "fail", "fail", "x", "x"};
  Make(v, 3600s);
  auto r = rt::RunSync(fetcher_->Initial());  // no local copy: the first download fails
  ASSERT_FALSE(r.ok());
  // The first timed pull comes at once (nothing adopted yet), then the waits follow the back-off.
  // The failed first download and the failed pull at once make two failures: 40 s, then 80 s.
  const std::pair<clock::Duration, int> steps[] = {{0s, 2}, {40s, 3}, {80s, 4}};
  for (const auto& [wait, reads] : steps) {
    if (wait > 0s) {
      ASSERT_TRUE(fake.WaitForTimers(1));
      fake.Advance(wait - 1ms);
      EXPECT_EQ(v->Reads(), reads - 1) << "too early for read " << reads;
      fake.Advance(1ms);
    }
    ASSERT_TRUE(WaitReads(*v, reads)) << reads;
  }
  ::core::testsupport::WaitUntil([&]() -> bool { return Updates() >= 1; },
                                 std::chrono::milliseconds(5000), std::chrono::milliseconds(10));
  EXPECT_EQ(Updates(), 1u);  // the fourth read succeeded
  ASSERT_TRUE(fake.WaitForTimers(1));
  fake.Advance(3599s);
  EXPECT_EQ(v->Reads(), 4);  // back to the interval after the success
  fake.Advance(1s);
  ASSERT_TRUE(WaitReads(*v, 5));
}

TEST_F(FetcherTest, ShortIntervalsIgnoreTheBackoff) {
  clock::FakeClock fake;
  clock::ScopedClock scoped(&fake);
  auto v = std::make_shared<ScriptedVehicle>(Path("list.txt"));
  v->answers = {"fail"};
  Make(v, 5s);
  EXPECT_FALSE(rt::RunSync(fetcher_->Initial()).ok());
  ASSERT_TRUE(WaitReads(*v, 2));
  for (int reads = 3; reads <= 5; ++reads) {
    ASSERT_TRUE(fake.WaitForTimers(1));
    fake.Advance(5s);
    ASSERT_TRUE(WaitReads(*v, reads));
  }
}

TEST_F(FetcherTest, OldLocalCopyIsRefreshedAtOnceAndAFreshOneWaits) {
  clock::FakeClock fake(clock::WallTime(std::chrono::duration_cast<clock::Duration>(
      std::chrono::system_clock::now().time_since_epoch())));
  clock::ScopedClock scoped(&fake);
  {
    std::ofstream(Path("list.txt")) << "old";
    // 25 hours old.
    detail::Touch(Path("list.txt"), fake.Now() - 25h);
  }
  auto v = std::make_shared<ScriptedVehicle>(Path("list.txt"));
  v->answers = {"new"};
  Make(v, 24h);
  auto r = rt::RunSync(fetcher_->Initial());
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, Lines{"old"});
  // The forced refresh, and right after it one timed pull.
  ASSERT_TRUE(WaitReads(*v, 2));
  ::core::testsupport::WaitUntil([&]() -> bool { return Updates() >= 2; },
                                 std::chrono::milliseconds(5000), std::chrono::milliseconds(10));
  fetcher_->Close();

  std::ofstream(Path("fresh.txt")) << "fresh";
  detail::Touch(Path("fresh.txt"), fake.Now() - 1h);
  auto w = std::make_shared<ScriptedVehicle>(Path("fresh.txt"));
  w->answers = {"newer"};
  Make(w, 24h);
  ASSERT_TRUE(rt::RunSync(fetcher_->Initial()).ok());
  ASSERT_TRUE(fake.WaitForTimers(1));
  fake.Advance(23h - 1s);
  EXPECT_EQ(w->Reads(), 0);
  fake.Advance(1s);
  ASSERT_TRUE(WaitReads(*w, 1));
  // Let the pulled content be adopted before the folder goes away.
  // Old, forced "new" (the timed pull after it is unchanged), fresh, pulled "newer".
  ::core::testsupport::WaitUntil([&]() -> bool { return Updates() >= 4; },
                                 std::chrono::milliseconds(5000), std::chrono::milliseconds(10));
  EXPECT_EQ(Updates(), 4u);
}

TEST_F(FetcherTest, FileVehicleReloadsOnceAfterABurstOfWrites) {
  clock::FakeClock fake;
  clock::ScopedClock scoped(&fake);
  std::ofstream(Path("local.yaml")) << "one";
  Make(NewFileVehicle(Path("local.yaml")), 0s);
  auto r = rt::RunSync(fetcher_->Initial());
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(*r, Lines{"one"});
  // No time passes on the fake clock while the three are written: one burst.
  for (const char* text : {"two", "three", "four"}) std::ofstream(Path("local.yaml")) << text;
  ASSERT_TRUE(fake.WaitForTimers(1));  // the quiet-period timer of the first event
  // The watcher hands its events over on its own thread, and on a loaded machine the
  // burst's last ones can come while (or after) the clock moves: each starts the quiet
  // period again from the clock's time then. So the clock moves on, a quiet period at a
  // time, until the reload has come.
  for (int i = 0; i < 50 && Updates() < 2; ++i) {
    if (fake.WaitForTimers(1, 100ms)) fake.Advance(100ms);
    ::core::testsupport::WaitUntil([&]() -> bool { return Updates() >= 2; }, std::chrono::milliseconds(100),
                                   std::chrono::milliseconds(5));
  }
  // Only the burst's last content was taken: what it held on the way never was.
  ASSERT_EQ(Updates(), 2u);
  std::lock_guard lock(mu_);
  EXPECT_EQ(updates_.back(), Lines{"four"});
}

TEST_F(FetcherTest, FileVehicleForAFileNotThereYet) {
  Make(NewFileVehicle(Path("missing.yaml")), 0s);
  auto r = rt::RunSync(fetcher_->Initial());
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().Text().find("missing.yaml"), std::string_view::npos);
}

// An in-memory validator store.
class MemoryETags final : public ETagStore {
 public:
  EtagWithHash GetETagWithHash(const std::string& url) override {
    std::lock_guard lock(mu);
    return store[url];
  }
  void SetETagWithHash(const std::string& url, const EtagWithHash& v) override {
    std::lock_guard lock(mu);
    store[url] = v;
  }
  std::mutex mu;
  std::map<std::string, EtagWithHash> store;
};

class HTTPVehicleTest : public FetcherTest {
 protected:
  void SetUp() override {
    FetcherTest::SetUp();
    if (!testsupport::Nginx::Installed()) GTEST_SKIP() << "nginx is not installed (scripts/setup.sh installs it)";
    port_ = nginx_.NewPort();
    nginx_.WriteFile("html/list.txt", "p1\np2");
    nginx_.WriteFile("html/big.txt", std::string(4096, 'b'));
    ASSERT_TRUE(nginx_.Start(Sprintf("  server { listen 127.0.0.1:%d; root %s; }\n", port_, nginx_.Path("html")),
                             "$status $request_uri \"$http_if_none_match\""));
    etags_ = std::make_shared<MemoryETags>();
    SetETagStore(etags_);
  }
  void TearDown() override {
    SetETagStore(nullptr);
    SetETag(true);
    FetcherTest::TearDown();
  }
  std::string Url(std::string_view p) const { return Sprintf("http://127.0.0.1:%d%s", port_, p); }
  testsupport::Nginx nginx_;
  uint16_t port_ = 0;
  std::shared_ptr<MemoryETags> etags_;
};

TEST_F(HTTPVehicleTest, DownloadThenNotModified) {
  auto v = NewHTTPVehicle(Url("/list.txt"), Path("p/list.txt"), "", {}, 20s, 0);
  Make(v, 0s);
  auto first = rt::RunSync(fetcher_->Initial());
  ASSERT_TRUE(first.ok()) << first.error().Text();
  EXPECT_EQ(*first, (Lines{"p1", "p2"}));
  EXPECT_FALSE(etags_->GetETagWithHash(Url("/list.txt")).ETag.empty());
  auto again = rt::RunSync(fetcher_->Update());
  ASSERT_TRUE(again.ok()) << again.error().Text();
  EXPECT_TRUE(again->same);
  const auto log = nginx_.AccessLog(2);
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].rfind("200 /list.txt \"-\"", 0), 0u) << log[0];
  EXPECT_EQ(log[1].rfind("304 /list.txt \"\\x22", 0), 0u) << log[1];  // nginx escapes the quotes

  // With the switch off no request is conditional.
  SetETag(false);
  auto plain = rt::RunSync(fetcher_->Update());
  ASSERT_TRUE(plain.ok());
  EXPECT_TRUE(plain->same);  // same digest
  EXPECT_EQ(nginx_.AccessLog(3).back().rfind("200 ", 0), 0u);
}

TEST_F(HTTPVehicleTest, StatusErrorsAndTheSizeLimit) {
  auto missing = NewHTTPVehicle(Url("/nothing.txt"), Path("n.txt"), "", {}, 20s, 0);
  auto r = rt::RunSync(missing->Read(Background(), {}));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text(), "404 Not Found");
  auto limited = NewHTTPVehicle(Url("/big.txt"), Path("b.txt"), "", {}, 20s, 1000);
  auto big = rt::RunSync(limited->Read(Background(), {}));
  ASSERT_FALSE(big.ok());
  EXPECT_TRUE(Is(big.error(), ErrSizeLimitExceeded)) << big.error().Text();
  EXPECT_FALSE(fs::exists(Path("b.txt")));
  auto roomy = NewHTTPVehicle(Url("/big.txt"), Path("b.txt"), "", {}, 20s, 4096);
  auto fits = rt::RunSync(roomy->Read(Background(), {}));
  ASSERT_TRUE(fits.ok()) << fits.error().Text();
  EXPECT_EQ(fits->bytes.size(), 4096u);
}

}  // namespace
}  // namespace core::resource
