// The periodic geo task's early ends, the guard of the combined update and the texts
// of every single update.
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <optional>
#include <thread>

#include "core/common/httpserver/httpserver.h"
#include "core/common/runtime/runtime.h"
#include "core/component/geodata/geodata.h"
#include "core/component/geodata/messages.h"
#include "core/constant/path.h"
#include "core/hub/updater/geo.h"
#include "core/log/log.h"

namespace core::updater {
namespace {

namespace asio = boost::asio;

// Waits a bounded while for a log line holding text.
bool Logged(const log::Subscription& sub, const std::string& text) {
  // The bound is a count of lines, not of time. Lines that don't match are consumed, so calls must
  // ask for texts in the order they are logged.
  for (int i = 0; i < 50; ++i) {
    auto ev = runtime::RunSync(sub->Receive());
    if (!ev) return false;
    if (ev->Payload.find(text) != std::string::npos) return true;
  }
  return false;
}

TEST(GeoUpdater, PeriodicTaskEarlyEnds) {
  const std::string home = std::filesystem::temp_directory_path() / ("geo-upd-" + std::to_string(::getpid()));
  std::filesystem::create_directories(home);
  const std::string old = constant::Path().HomeDir();
  // The new home is empty, so LastUpdate finds no file and the task ends there.
  constant::Path().SetHomeDir(home);
  // Subscribed before the task starts, so that none of its lines is missed.
  auto sub = log::Subscribe();
  // Zero hours is refused before a task is spawned.
  SetGeoUpdateInterval(0);
  RegisterGeoUpdaterWithCancel();
  EXPECT_TRUE(Logged(sub, "[GEO] Invalid update interval: 0"));
  SetGeoUpdateInterval(24);
  RegisterGeoUpdaterWithCancel();
  EXPECT_TRUE(Logged(sub, "[GEO] Get GEO database update time error: "));
  StopGeoUpdater();
  // Nothing in use: the combined update has nothing to do and succeeds.
  EXPECT_FALSE(UpdateGeoDatabases());
  // This line is logged only past the gUpdating guard, so it shows the run was not refused.
  EXPECT_TRUE(Logged(sub, "[GEO] Updating GEO database"));
  EXPECT_FALSE(UpdateGeoKind("OTHER"));
  log::UnSubscribe(sub);
  constant::Path().SetHomeDir(old);
  std::filesystem::remove_all(home);
}


// A web server of the test's own: each path answers what `answers` holds (status and
// body); a path in `held` waits until the gate opens.
struct GeoWeb {
  GeoWeb() {
    // Keeps io.run() from returning while the server has nothing queued yet.
    work.emplace(asio::make_work_guard(io));
    thread = std::thread([this] { io.run(); });
    httpserver::Router router;
    router.Route("geo", [this](httpserver::Request r) -> asio::awaitable<httpserver::Response> {
      std::pair<int, std::string> a{404, "missing"};
      bool hold = false;
      {
        // Status, body and gate are read in one locked step, and the lock is gone before the
        // co_await below.
        std::lock_guard l(mu);
        if (auto it = answers.find(r.path); it != answers.end()) a = it->second;
        hold = r.path == held;
        requests++;
      }
      if (hold) {
        // The wait blocks its thread, so it runs on the pool; on the io thread it would stop the
        // whole server. Ten seconds bound it should the gate never open.
        auto wait = [this]() -> asio::awaitable<void> {
          std::unique_lock l(mu);
          // Lets a test know that the request has arrived and is being held.
          entered = true;
          cv.notify_all();
          cv.wait_for(l, std::chrono::seconds(10), [&] { return open; });
          co_return;
        };
        co_await asio::co_spawn(pool, wait, asio::use_awaitable);
      }
      co_return httpserver::Response::Text(a.first, a.second, "application/octet-stream");
    });
    server = httpserver::Server::Create(io.get_executor(), router.AsHandler());
    // Port 0 lets the system choose a free one, which Url reads back. An Error is true on failure,
    // hence EXPECT_FALSE for success.
    EXPECT_FALSE(server->Listen({asio::ip::make_address_v4("127.0.0.1"), 0}));
    asio::co_spawn(server->Executor(), server->Serve(), asio::detached);
  }
  // The gate opens first, or pool.join() would wait for a held request to time out. The io thread
  // is joined before the members it uses are destroyed.
  ~GeoWeb() {
    {
      std::lock_guard l(mu);
      open = true;
      cv.notify_all();
    }
    server->Abort();
    work.reset();
    io.stop();
    thread.join();
    pool.join();
  }
  std::string Url(const std::string& name) const {
    return "http://127.0.0.1:" + std::to_string(server->LocalEndpoint().port()) + "/geo/" + name;
  }
  // The key carries the /geo/ prefix because the handler looks up the full request path; held
  // needs the same form.
  void Answer(const std::string& name, int status, std::string body) {
    std::lock_guard l(mu);
    answers["/geo/" + name] = {status, std::move(body)};
  }
  // Declared first and so destroyed last, after the work guard and the server that were made from
  // its executor.
  asio::io_context io;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::thread thread;
  asio::thread_pool pool{2};
  std::shared_ptr<httpserver::Server> server;
  std::mutex mu;
  std::condition_variable cv;
  std::map<std::string, std::pair<int, std::string>> answers;
  std::string held;
  bool entered = false, open = false;
  int requests = 0;
};

// A country or ASN database written by the MaxMind writer (tests/support/write_mmdb.pl).
std::string MmdbBytes(const std::string& dir, const std::string& type, const std::string& shape,
                      const std::string& record) {
  const std::string out = dir + "/fixture.mmdb";
  // WRITE_MMDB is a string literal joined to its neighbours at compile time. A failed script gives
  // an empty string, which the test rules out before it serves the bytes.
  if (std::system(("perl '" WRITE_MMDB "' '" + out + "' '" + type + "' " + shape + " '" + record + "'").c_str()) != 0)
    return "";
  std::ifstream in(out, std::ios::binary);
  std::string bytes(std::istreambuf_iterator<char>(in), {});
  std::filesystem::remove(out);
  return bytes;
}

std::string SiteList(const std::string& code) {
  geodata::GeoSiteList l;
  l.entry.push_back({code, {geodata::Domain{geodata::Domain::Full, "a.example", {}}}});
  return geodata::Marshal(l);
}
std::string IPList(const std::string& code) {
  geodata::GeoIPList l;
  // The length 4 is given because the zero bytes would otherwise end the string after its first
  // byte.
  l.entry.push_back({code, {geodata::CIDR{std::string("\x7f\x00\x00\x00", 4), 8}}, false});
  return geodata::Marshal(l);
}

// Every single update's texts, kind by kind: what each answer of the server makes of
// the hook's end call and the update's error, and the old file staying. The target as
// a folder holding a file makes the last rename fail.
TEST(GeoUpdater, EveryKindsTexts) {
  GeoWeb web;
  const std::string home = std::filesystem::temp_directory_path() / ("geo-upd-texts-" + std::to_string(::getpid()));
  // A folder left by an earlier process with the same id would bring in old files.
  std::filesystem::remove_all(home);
  std::filesystem::create_directories(home);
  const std::string oldHome = constant::Path().HomeDir();
  constant::Path().SetHomeDir(home);
  std::vector<std::string> ends;
  std::mutex endsMu;
  // The hook refers to locals of this test, so it is taken out again before they go. Start calls
  // are ignored; an end call becomes text such as "GEOIP skipped".
  SetGeoUpdateHook([&](const std::string& kind, bool updating, bool skipped, const Error& err) {
    if (updating) return;
    std::lock_guard l(endsMu);
    ends.push_back(kind + (skipped ? " skipped" : "") + (err ? " " + std::string(err.Text()) : ""));
  });
  geodata::SetMmdbUrl(web.Url("Country.mmdb"));
  geodata::SetASNUrl(web.Url("ASN.mmdb"));
  geodata::SetGeoIpUrl(web.Url("GeoIP.dat"));
  geodata::SetGeoSiteUrl(web.Url("GeoSite.dat"));
  struct Kind {
    const char *kind, *file, *text;  // text: the name in the messages
    std::function<Error()> update;
    // An empty invalidText means the reader's own wording is not compared.
    std::string path, invalid, invalidText, valid;
  } kinds[] = {
      {"MMDB", "Country.mmdb", "MMDB", UpdateMMDB, constant::Path().MMDB(), "not a database", "",
       MmdbBytes(home, "GeoLite2-Country", "country", "127.2.0.0/16=JP")},
      {"ASN", "ASN.mmdb", "ASN", UpdateASN, constant::Path().ASN(), "not a database", "",
       MmdbBytes(home, "GeoLite2-ASN", "asn", "127.3.0.0/16=64500:Example Net")},
      {"GEOIP", "GeoIP.dat", "GeoIP", UpdateGeoIp, constant::Path().GeoIP(), IPList("us"), "country cn not found",
       IPList("cn")},
      {"GEOSITE", "GeoSite.dat", "GeoSite", UpdateGeoSite, constant::Path().GeoSite(), SiteList("us"),
       "list cn not found", SiteList("cn")},
  };
  for (const auto& k : kinds) {
    SCOPED_TRACE(k.kind);
    const std::string old = "the old file";
    std::ofstream(k.path, std::ios::binary) << old;
    const std::string pre = std::string(k.kind) + " ";
    const std::string name = std::string(k.text) + " database file";
    struct Case {
      int status;
      std::string body, want;  // want: the end call's text; a trailing "*" takes any rest
    } cases[] = {
        {404, "", pre + "can't download " + name + ": 404 Not Found"},
        {200, "", pre + "can't download " + name + ": no data"},
        {200, k.invalid, pre + "invalid " + name + ": " + (k.invalidText.empty() ? "*" : k.invalidText)},
        {200, old, pre + "skipped"},
    };
    // The last case sends the old file's own bytes: equal hashes skip the update before the check,
    // which is why a body that is no database still succeeds. The three before it fail and must
    // leave the file as it was.
    for (const auto& c : cases) {
      web.Answer(k.file, c.status, c.body);
      ends.clear();
      const Error err = k.update();
      ASSERT_EQ(ends.size(), 1u);
      const std::string& got = ends[0];
      // The part before the star must match, and something must follow it.
      if (c.want.back() == '*') {
        EXPECT_EQ(got.substr(0, c.want.size() - 1), c.want.substr(0, c.want.size() - 1));
        EXPECT_GT(got.size(), c.want.size() - 1) << got;
      } else {
        EXPECT_EQ(got, c.want);
      }
      // Among these cases, only a skipped update returns no error.
      EXPECT_EQ(got.substr(pre.size()) == "skipped", !err) << got;
      // The caller gets the same error the hook was given.
      if (err) EXPECT_EQ(pre + std::string(err.Text()), got);
      std::ifstream in(k.path, std::ios::binary);
      EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), old) << c.want;
    }
    // The rename over a folder fails: the save text, and the folder stays.
    std::filesystem::remove(k.path);
    std::filesystem::create_directories(k.path);
    std::ofstream(k.path + "/keep") << "x";
    // An empty body would end in the no-data error and never reach the rename.
    ASSERT_FALSE(k.valid.empty());
    web.Answer(k.file, 200, k.valid);
    {
      ends.clear();
      const Error err = k.update();
      ASSERT_EQ(ends.size(), 1u);
      EXPECT_EQ(ends[0], pre + "can't save " + name + ": rename " + k.path + ": is a directory");
      EXPECT_TRUE(err);
      EXPECT_TRUE(std::filesystem::exists(k.path + "/keep"));
    }
    std::filesystem::remove_all(k.path);
  }
  SetGeoUpdateHook(nullptr);
  constant::Path().SetHomeDir(oldHome);
  std::filesystem::remove_all(home);
}

// A combined update asked for while one runs is refused with its text; the running
// one goes on and ends.
TEST(GeoUpdater, ASecondCombinedUpdateIsSkipped) {
  GeoWeb web;
  const std::string home = std::filesystem::temp_directory_path() / ("geo-upd-skip-" + std::to_string(::getpid()));
  std::filesystem::remove_all(home);
  std::filesystem::create_directories(home);
  const std::string oldHome = constant::Path().HomeDir();
  constant::Path().SetHomeDir(home);
  geodata::SetGeoSiteUrl(web.Url("GeoSite.dat"));
  web.Answer("GeoSite.dat", 200, SiteList("cn"));
  ASSERT_FALSE(geodata::InitGeoSite());  // downloads the file and puts it in use
  ASSERT_TRUE(geodata::GeoSiteEnable());
  // The new body differs from the file on disk, so the update isn't skipped, and it still has the
  // cn list that the check asks for.
  web.Answer("GeoSite.dat", 200, SiteList("cn") + SiteList("us"));
  {
    // Set only after InitGeoSite, whose own download would otherwise be held too.
    std::lock_guard l(web.mu);
    web.held = "/geo/GeoSite.dat";
  }
  auto first = std::async(std::launch::async, [] { return UpdateGeoDatabases(); });
  {
    std::unique_lock l(web.mu);
    // Once the request is held, the first run surely owns gUpdating; calling earlier could let the
    // second win it.
    ASSERT_TRUE(web.cv.wait_for(l, std::chrono::seconds(10), [&] { return web.entered; }));
  }
  // Returns without asking the server, since the guard comes before any download.
  const Error second = UpdateGeoDatabases();
  EXPECT_EQ(std::string(second.Text()), "GEO database is updating, skip");
  {
    std::lock_guard l(web.mu);
    web.open = true;
    web.cv.notify_all();
  }
  // get() waits for the first run, so the file is complete when its size is read.
  EXPECT_FALSE(first.get());
  EXPECT_EQ(std::filesystem::file_size(constant::Path().GeoSite()), (SiteList("cn") + SiteList("us")).size());
  constant::Path().SetHomeDir(oldHome);
  std::filesystem::remove_all(home);
}

}  // namespace
}  // namespace core::updater
